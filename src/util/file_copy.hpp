#pragma once
// Moving a byte range from one open file to another the way cp does: inside
// the kernel with copy_file_range (no trip through user memory, and a clone
// where the filesystem offers one), falling back to reads and writes through
// one large buffer where the kernel cannot copy between the two files (other
// filesystem types, a filesystem without support, special files).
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
  // offset; the files' own positions are left alone. Returns the bytes
  // copied: `count`, or fewer only where `in` ended. With an observer, the
  // bytes the kernel copied are read back from `out` (from the page cache,
  // so `out` must be open for reading too) and shown to it; bytes that went
  // through the buffer are shown from there.
  [[nodiscard]] std::expected<std::size_t, CopyFailure> copy(int in, int out, off_t offset, std::size_t count,
                                                             const Observer& observe);

  // Whether copies still go through the kernel (false once it refused).
  [[nodiscard]] bool in_kernel() const { return kernel_; }

  static constexpr std::size_t kDefaultBufferBytes = 1 << 20;

 private:
  std::expected<std::size_t, CopyFailure> copy_buffered(int in, int out, off_t offset, std::size_t count,
                                                        const Observer& observe);
  std::expected<void, CopyFailure> show_copied(int out, off_t offset, std::size_t count, const Observer& observe);
  char* buffer();

  std::size_t buffer_bytes_;
  std::unique_ptr<char[]> buffer_;
  bool kernel_ = true;
};

}  // namespace tlvn::util
