#pragma once
// Atomic file replacement: a sibling temporary file is created new (never
// following a link), written, synced, given its mode and renamed over the
// target; then the folder is synced. A failure removes the temporary file and
// leaves the target as it was.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/io_error.hpp"

namespace tlvn::util {

// The temporary file of an atomic write lies beside its target and begins
// with this: ".tlvn." + the target's name + "." + random hex + ".tmp".
inline constexpr std::string_view kAtomicTempPrefix = ".tlvn.";
// A fresh such name for the target `name`.
[[nodiscard]] std::string atomic_temp_name(std::string_view name);

struct AtomicWriteOptions {
  mode_t mode = 0644;
  // Name of the sibling temporary file; empty gives ".tlvn." + name + "." + random hex + ".tmp".
  std::string temp_name;
  bool sync_dir = true;
};

[[nodiscard]] std::expected<void, IoError> write_file_atomic(const std::filesystem::path& target, std::string_view data,
                                                             const AtomicWriteOptions& options = {});

// Reads a whole file; refuses a final symbolic link when nofollow is set.
[[nodiscard]] std::expected<std::string, IoError> read_file(const std::filesystem::path& path, bool nofollow = false);

// Writes all of `data` to `fd`, resuming after short writes and EINTR.
[[nodiscard]] std::expected<void, IoError> write_all(int fd, std::string_view data);

// fsync of a folder (after a rename or link inside it).
[[nodiscard]] std::expected<void, IoError> sync_dir(const std::filesystem::path& dir);

}  // namespace tlvn::util
