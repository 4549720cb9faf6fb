#pragma once
// The node's own copies of repositories that, in a shared hub, another user
// keeps (or others may write): a hub layout of their own inside the hub
// (HUB/.tlvn-own-copies/hub), made through the gate by the staging, which
// engines are given. They are the node's repositories like those of the hub
// itself: counted in the cache's size and budget, offered for eviction and
// evicted by the same rules, removed with their model, and the partial copy
// a killed staging leaves there is swept.
//
// Everything here reaches them from the hub's descriptor, one name at a time
// without following a link, through folders of the node's own uid only: a
// user's entry at the name (a link, a folder of theirs) is no copy of the
// node's, and nothing is read or removed through it.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache_repositories.hpp"
#include "util/confined_dir.hpp"
#include "util/io_error.hpp"

namespace tlvn::cache {

// HUB/.tlvn-own-copies/hub, as a path.
[[nodiscard]] std::filesystem::path own_copies_hub(const std::filesystem::path& hub);

// The hub of the node's own copies inside `hub` (opened as open_hub_dir
// opens it): each of its two folders opened without following a link and
// owned by the node's uid (open_own_folder); ENOENT when there are none.
[[nodiscard]] std::expected<util::DirFd, util::IoError> open_own_copies_hub(const std::filesystem::path& hub);

// The repositories of the node's cache in `hub`: scan_cache_repositories of
// the hub, then the entries of the node's own copies' hub (none when it
// cannot be opened as open_own_copies_hub opens it).
[[nodiscard]] std::vector<CacheRepoEntry> scan_node_repositories(const std::filesystem::path& hub);

// Whether the entry still is, at its name, the repository folder scanned
// (not a marker file, a staging folder's sibling or a link): looked at from
// its hub's descriptor without following a link.
[[nodiscard]] bool is_scanned_repository_folder(const CacheRepoEntry& entry);

// A copy into the node's own copies' hub starts afresh every time, so the
// staging folder (REPO.staging-tmp, or the removal name it is made and marked
// under before it takes that name) a killed or failed copy leaves there is of
// no use to anyone. Removes each that the node proves its own and no copy
// holds (copy_into_cache holds its staging folder with a shared flock from
// its making to the end; the sweep takes an exclusive one without waiting).
// Its own is a folder with its bound identity file, or, when the own copies'
// hub is the node's and nobody else may write it, a private folder of the
// node's uid without one (a copy stopped before it wrote the identity). A
// copy into the hub itself leaves its folder under a removal name there too:
// those go by the same rule. The names removed. Blocking; never fails (what cannot be removed stays for the
// next pass).
[[nodiscard]] std::vector<std::string> sweep_own_copy_stagings(const std::filesystem::path& root);

// A test's seam: called by sweep_own_copy_stagings once it holds a partial
// copy's folder and before it removes it, the moment a new copy of the same
// repository would have to clear the name and begin. Never set in the node.
inline void (*g_after_own_copy_staging_held)(const util::DirFd& hub, std::string_view name) = nullptr;

}  // namespace tlvn::cache
