#pragma once
// Everything below one directory of the origin, for a caller that copies the
// whole tree: regular files with handle and size, symbolic links with their
// targets, subdirectories; pre-order, in the server's order, one call at a
// time. Names and link targets come from whatever answers on the origin's
// address, so the listing refuses names that are not one path component and
// links that lead outside the listed directory.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "nfs/nfs_session.hpp"

namespace tlvn::nfs {

inline constexpr std::uint32_t kRepoTreeMaxDepth = 16;

struct OriginTreeFile {
  std::string path;
  FileHandle handle;
  std::uint64_t size = 0;
  bool operator==(const OriginTreeFile&) const = default;
};
struct OriginTreeLink {
  std::string path;
  std::string target;  // the server's bytes as UTF-8, invalid sequences as U+FFFD
  bool operator==(const OriginTreeLink&) const = default;
};
struct OriginRepoTree {
  std::vector<std::string> dirs;
  std::vector<OriginTreeFile> files;
  std::vector<OriginTreeLink> links;
};

// Lists the directory `dir` at relative path `path` (empty for the top) and
// depth `depth` (0 for the top) into `tree`. On failure `tree` keeps what was
// appended before it; the session stays open.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> list_origin_repo_tree(
    NfsOriginSession& session, FileHandle dir, std::string path, OriginRepoTree* tree, std::uint32_t depth);

// Follows every listed link's target through the listed tree as the kernel
// would once the tree is recreated (listed links expanded, at most
// kRepoTreeMaxLinkExpansions of them; a name the tree lacks taken as a plain
// directory): the failure text for the first link, in listing order, whose
// target is absolute, climbs above the listed directory at any step, or
// goes through too many links. A check of each target's text alone passes
// a link whose target climbs through another link.
inline constexpr std::uint32_t kRepoTreeMaxLinkExpansions = 8;
[[nodiscard]] std::optional<std::string> listed_link_escape(const OriginRepoTree& tree);

}  // namespace tlvn::nfs
