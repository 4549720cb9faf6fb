#include "util/file_copy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "support/private_tmpfs.hpp"
#include "support/test_support.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::util {
namespace {

namespace fs = std::filesystem;

std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return s;
}

// Copies `source` to `dest` in steps from `start`, as the import resumes a
// partial file; returns what the observer saw, then a report line.
std::string copy_in_steps(const fs::path& source, const fs::path& dest, std::size_t start, std::size_t step,
                          std::size_t ask_total, std::string& seen, int out_flags = 0) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd out(::open(dest.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | out_flags, 0644));
  if (!in || !out) return "open failed";
  FileCopier copier(64 << 10);
  std::size_t at = start;
  while (at < ask_total) {
    auto moved = copier.copy(in.get(), out.get(), static_cast<off_t>(at), std::min(step, ask_total - at),
                             [&](std::span<const std::uint8_t> b) { seen.append(reinterpret_cast<const char*>(b.data()), b.size()); });
    if (!moved) return "failed " + std::to_string(moved.error().error);
    if (*moved == 0) break;
    at += *moved;
  }
  return "copied to " + std::to_string(at) + (copier.in_kernel() ? " in kernel" : " buffered");
}

// The same outcome whether the kernel copies or the buffer does: every byte
// in place, the observer sees each once in order, a short source stops at
// its end.
TEST(FileCopier, CopiesRangesInTheKernelOrThroughTheBufferAlike) {
  testing::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const std::string content = pattern((3 << 20) + 4321);
  testing::write_text(base / "source.bin", content);
  testing::write_text(base / "dest.bin", content.substr(0, 100'000));  // a partial copy to resume

  std::string seen;
  EXPECT_EQ(copy_in_steps(base / "source.bin", base / "dest.bin", 100'000, 1 << 20, content.size() + 5000, seen),
            "copied to " + std::to_string(content.size()) + " in kernel");
  EXPECT_EQ(testing::read_text(base / "dest.bin"), content);
  EXPECT_TRUE(seen == content.substr(100'000)) << seen.size();

  // Between two filesystems of different types copy_file_range is refused
  // and sendfile carries the bytes, still inside the kernel; a destination
  // that the kernel will not write to at all (open for appending) has them
  // carried by the buffer.
  auto out = testing::run_with_private_tmpfs(base / "shm", 16 << 20, [&]() -> std::string {
    testing::write_text(base / "shm" / "source.bin", content);
    std::string report;
    for (const int flags : {0, O_APPEND}) {
      std::string seen_across;
      const fs::path dest = base / (flags == 0 ? "across.bin" : "appended.bin");
      report += copy_in_steps(base / "shm" / "source.bin", dest, 0, 1 << 20, content.size(), seen_across, flags);
      report += seen_across == content ? " seen;" : " not seen;";
    }
    return report;
  });
  ASSERT_TRUE(out) << out.error();
  const std::string all = "copied to " + std::to_string(content.size());
  EXPECT_EQ(*out, all + " in kernel seen;" + all + " buffered seen;");
  EXPECT_EQ(testing::read_text(base / "across.bin"), content);
  EXPECT_EQ(testing::read_text(base / "appended.bin"), content);
}

}  // namespace
}  // namespace tlvn::util
