#pragma once
// The removal of one revision of a repository in a cache: its snapshot and
// the blobs no other snapshot links to; the whole repository when no other
// snapshot is left. Whatever it decides rests on listings (the snapshots
// folder, the links of every other snapshot), and every one of them must
// succeed: on a failure nothing is removed and the error is returned, so an
// I/O error never takes a revision, or a blob, that another revision (which
// an engine may serve) still uses. The caller has checked the workloads.
#include <expected>
#include <filesystem>
#include <string_view>

#include "util/io_error.hpp"

namespace tlvn::cache {

// Blocking. A text that is not a revision removes nothing.
[[nodiscard]] std::expected<void, util::IoError> remove_repo_revision(const std::filesystem::path& repo_dir,
                                                                      std::string_view revision);

}  // namespace tlvn::cache
