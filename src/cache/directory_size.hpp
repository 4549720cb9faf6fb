#pragma once
// The bytes a folder tree holds on disk.
#include <cstdint>
#include <filesystem>

namespace tlvn::cache {

// Total size of the regular files below `dir`. Symbolic links are followed
// only when they resolve inside the tree (a hub's snapshot links to its blobs),
// and each file (device, inode) counts once, so a repository's blobs are not
// counted again under their snapshot names and a link to "/" walks nothing.
// Unreadable entries count 0. Never fails.
[[nodiscard]] std::uint64_t directory_size_bytes(const std::filesystem::path& dir);

}  // namespace tlvn::cache
