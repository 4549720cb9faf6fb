#pragma once
// Moving a byte range from one open file to another the way cp does: inside
// the kernel with copy_file_range (no trip through user memory, and a clone
// where the filesystem offers one). Between filesystems of different types
// (a model in /dev/shm imported to disk) the kernel refuses that, and
// sendfile still moves the bytes without a trip through user memory; where
// that is refused too (special files), reads and writes through one small
// buffer. The buffer is kept at cp's 128 KiB on purpose: it stays in the
// CPU cache between the read and the write, and the page cache takes each
// write into small folios. A write of 1 MiB or more asks the filesystem for
// large folios, which on a machine with fragmented memory means compaction
// on every write and ran at half cp's pace or worse.
//
//   util::FileCopier copier;
//   auto moved = copier.copy(in.get(), out.get(), offset, 8 << 20, {});
//   if (!moved) return moved.error().side == util::CopySide::Read ? "read ..." : "write ...";
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>

namespace tlvn::util {

enum class CopySide : std::uint8_t { Read, Write };

struct CopyFailure {
  CopySide side = CopySide::Read;
  int error = 0;  // errno
};

class FileCopier {
 public:
  // Sees every byte moved, in order, once.
  using Observer = std::function<void(std::span<const std::uint8_t>)>;

  // Reads and writes go through a buffer of `buffer_bytes`.
  explicit FileCopier(std::size_t buffer_bytes = kDefaultBufferBytes) : buffer_bytes_(buffer_bytes) {}

  // Copies up to `count` bytes of `in` at `offset` to `out` at the same
  // offset. The position of `in` is left alone; that of `out` is moved when
  // sendfile carries the bytes (it writes at the file's position), so the
  // caller addresses `out` by offset only. Returns the bytes copied: `count`,
  // or fewer only where `in` ended. With an observer, the bytes the kernel
  // copied are read back from `out` (from the page cache, so `out` must be
  // open for reading too) and shown to it; bytes that went through the
  // buffer are shown from there.
  [[nodiscard]] std::expected<std::size_t, CopyFailure> copy(int in, int out, off_t offset, std::size_t count,
                                                             const Observer& observe);

  // Whether copies still go through the kernel (false once both
  // copy_file_range and sendfile refused).
  [[nodiscard]] bool in_kernel() const { return way_ != Way::Buffered; }

  static constexpr std::size_t kDefaultBufferBytes = 128 << 10;

 private:
  enum class Way : std::uint8_t { CopyRange, SendFile, Buffered };

  // One kernel call of the current way: the bytes moved, 0 at the end of
  // `in`, or -1 with errno.
  ssize_t copy_in_kernel(int in, int out, off_t offset, std::size_t count);
  std::expected<std::size_t, CopyFailure> copy_buffered(int in, int out, off_t offset, std::size_t count,
                                                        const Observer& observe);
  std::expected<void, CopyFailure> show_copied(int out, off_t offset, std::size_t count, const Observer& observe);
  char* buffer();

  std::size_t buffer_bytes_;
  std::unique_ptr<char[]> buffer_;
  Way way_ = Way::CopyRange;
};

}  // namespace tlvn::util
