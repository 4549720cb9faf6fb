#include "util/file_copy.hpp"

#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tlvn::util {

namespace {

// Errors of copy_file_range that say the destination is full or too large:
// the same write would fail the same way.
bool is_write_refusal(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

}  // namespace

char* FileCopier::buffer() {
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(buffer_bytes_);
  return buffer_.get();
}

ssize_t FileCopier::copy_in_kernel(int in, int out, off_t offset, std::size_t count) {
  if (way_ == Way::CopyRange) {
    loff_t in_at = offset;
    loff_t out_at = offset;
    return ::copy_file_range(in, &in_at, out, &out_at, count, 0);
  }
  // sendfile writes at the destination's own position.
  if (::lseek(out, offset, SEEK_SET) < 0) return -1;
  off_t in_at = offset;
  return ::sendfile(out, in, &in_at, count);
}

std::expected<std::size_t, CopyFailure> FileCopier::copy(int in, int out, off_t offset, std::size_t count,
                                                         const Observer& observe) {
  std::size_t done = 0;
  bool kernel_copied_nothing = false;
  while (way_ != Way::Buffered && done < count) {
    const ssize_t n = copy_in_kernel(in, out, offset + static_cast<off_t>(done), count - done);
    if (n > 0) {
      if (observe) {
        if (auto shown = show_copied(out, offset + static_cast<off_t>(done), static_cast<std::size_t>(n), observe);
            !shown) {
          return std::unexpected(shown.error());
        }
      }
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && is_write_refusal(errno)) return std::unexpected(CopyFailure{CopySide::Write, errno});
    // 0 is the end of the source, or a filesystem that copies nothing
    // (some pseudo filesystems): a read tells which. Any other refusal
    // (another filesystem type, no support, an I/O error) moves on to the
    // next way, and past the kernel to the reads and writes, which report a
    // lasting error from the side it is on.
    if (n < 0) {
      way_ = way_ == Way::CopyRange ? Way::SendFile : Way::Buffered;
      continue;
    }
    kernel_copied_nothing = true;
    break;
  }
  if (done == count) return done;
  auto rest = copy_buffered(in, out, offset + static_cast<off_t>(done), count - done, observe);
  if (!rest) return rest;
  if (kernel_copied_nothing && *rest > 0) way_ = Way::Buffered;
  return done + *rest;
}

std::expected<std::size_t, CopyFailure> FileCopier::copy_buffered(int in, int out, off_t offset, std::size_t count,
                                                                  const Observer& observe) {
  char* buf = buffer();
  std::size_t done = 0;
  while (done < count) {
    const std::size_t want = std::min(buffer_bytes_, count - done);
    const off_t at = offset + static_cast<off_t>(done);
    const ssize_t got = ::pread(in, buf, want, at);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(CopyFailure{CopySide::Read, errno});
    }
    if (got == 0) break;
    for (std::size_t written = 0; written < static_cast<std::size_t>(got);) {
      const ssize_t w = ::pwrite(out, buf + written, static_cast<std::size_t>(got) - written,
                                 at + static_cast<off_t>(written));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(CopyFailure{CopySide::Write, errno});
      }
      if (w == 0) return std::unexpected(CopyFailure{CopySide::Write, EIO});
      written += static_cast<std::size_t>(w);
    }
    if (observe) observe(std::span(reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(got)));
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::expected<void, CopyFailure> FileCopier::show_copied(int out, off_t offset, std::size_t count,
                                                         const Observer& observe) {
  char* buf = buffer();
  for (std::size_t done = 0; done < count;) {
    const ssize_t got = ::pread(out, buf, std::min(buffer_bytes_, count - done), offset + static_cast<off_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(CopyFailure{CopySide::Write, errno});
    }
    // The copy just wrote these bytes: a shorter file means someone cut it.
    if (got == 0) return std::unexpected(CopyFailure{CopySide::Write, EIO});
    observe(std::span(reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(got)));
    done += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace tlvn::util
