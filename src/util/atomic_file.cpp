/*
 * Replaces files so that readers of the target find either the old content or the whole new one,
 * and reads files whole. The data goes to a temporary file in the target's own folder, is synced,
 * and takes the target's name by a rename; syncing the folder then makes the rename itself
 * durable. Errors travel as IoError values taken from errno, so each is captured before any
 * cleanup call can overwrite it.
 */
#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/random.hpp"
#include "util/state_write.hpp"

namespace tlvn::util {

std::expected<void, IoError> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    // A short write leaves the rest for the next round: 10 bytes with 4 written continue at the
    // fifth.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, IoError> sync_dir(const std::filesystem::path& dir) {
  // A bare file name has an empty parent path, which stands for the working directory.
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last());
  const int rc = ::fsync(fd);
  const auto err = IoError::last();
  ::close(fd);
  if (rc != 0) return std::unexpected(err);
  return {};
}

std::string atomic_temp_name(std::string_view name) {
  return std::string(kAtomicTempPrefix) + std::string(name) + "." + random_hex(8) + ".tmp";
}

std::expected<void, IoError> write_file_atomic(const std::filesystem::path& target, std::string_view data,
                                               const AtomicWriteOptions& options) {
  const StateWriteGuard in_flight;
  const auto dir = target.parent_path();
  const std::string tmp_name =
      options.temp_name.empty() ? atomic_temp_name(target.filename().string()) : options.temp_name;
  const auto tmp = dir / tmp_name;
  // O_EXCL fails when the name is taken, and that return comes before any cleanup, so a file
  // already there is not removed.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
  if (fd < 0) return std::unexpected(IoError::last());
  auto fail = [&](IoError err) -> std::expected<void, IoError> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  };
  // The umask may have narrowed the creation mode; set it exactly.
  if (::fchmod(fd, options.mode) != 0) return fail(IoError::last());
  if (auto r = write_all(fd, data); !r) return fail(r.error());
  if (::fsync(fd) != 0) return fail(IoError::last());
  if (::close(fd) != 0) {
    // The descriptor is given up even when close fails, so fail(), which would close it again, is
    // not used from here on.
    const auto err = IoError::last();
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const auto err = IoError::last();
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  if (options.sync_dir) {
    // An error here comes after the rename: the target already holds the new data.
    if (auto r = sync_dir(dir); !r) return std::unexpected(r.error());
  }
  return {};
}

std::expected<std::string, IoError> read_file(const std::filesystem::path& path, bool nofollow) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0));
  if (fd < 0) return std::unexpected(IoError::last());
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto err = IoError::last();
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace tlvn::util
