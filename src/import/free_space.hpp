#pragma once
// Free space as an unprivileged writer sees it.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace tlvn::import {

// f_bavail times f_frsize (f_bsize when f_frsize is 0), saturating at 2^64-1,
// of the filesystem holding the nearest existing ancestor of `path` (a folder
// about to be created counts on the space of the one it goes into). Nothing
// when the path holds a NUL byte, no ancestor exists or statvfs fails.
[[nodiscard]] std::optional<std::uint64_t> statvfs_available_bytes(const std::filesystem::path& path);

}  // namespace tlvn::import
