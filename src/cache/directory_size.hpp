#pragma once
// The bytes a folder tree holds on disk.
#include <cstdint>
#include <filesystem>

#include "util/confined_dir.hpp"

namespace tlvn::cache {

// Total size of the regular files below `dir`. A symbolic link counts only
// when it resolves inside the tree (a hub's snapshot links to its blobs), and
// each file (device, inode) counts once, so a repository's blobs are not
// counted again under their snapshot names and a link to "/" walks nothing.
// One walk through directory descriptors, no link followed below `dir`: what
// an inner link names is reached (and counted) by its own path in the tree.
// Unreadable entries count 0. Never fails.
[[nodiscard]] std::uint64_t directory_size_bytes(const std::filesystem::path& dir);
// The same for a folder already open.
[[nodiscard]] std::uint64_t directory_size_bytes_at(const util::DirFd& dir);
// The same for a repository entry of a hub, opened as open_repo_dir opens it:
// an entry that is a link counts 0 and nothing below it is read.
[[nodiscard]] std::uint64_t repo_directory_size_bytes(const std::filesystem::path& repo_dir);
// The same for a hub, opened as open_hub_dir opens it.
[[nodiscard]] std::uint64_t hub_directory_size_bytes(const std::filesystem::path& hub);

}  // namespace tlvn::cache
