#pragma once
// A tmpfs of a chosen size that only one piece of test code sees: `body` runs
// in a forked child that has a private mount namespace with the tmpfs mounted
// at `mount_point` (created when missing). The host's view of the folder never
// changes, the mount ends with the child, and parallel tests don't collide.
// Needs root. A test process has threads, and a process with threads cannot
// change its own mount namespace: hence the child.
//
//   auto out = run_with_private_tmpfs(dir / "small", 64 << 20, [&] {
//     return std::to_string(statvfs_available_bytes(dir / "small"));
//   });
//   ASSERT_TRUE(out) << out.error();
//
// `body` reports through the text it returns (a GoogleTest check inside the
// child would not reach the parent); an exception it throws becomes the error.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace tlvn::testing {

[[nodiscard]] std::expected<std::string, std::string> run_with_private_tmpfs(
    const std::filesystem::path& mount_point, std::uint64_t size_bytes, const std::function<std::string()>& body);

}  // namespace tlvn::testing
