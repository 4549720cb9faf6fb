/*
 * Lists the model repositories of a hub folder, turns them into eviction candidates and removes
 * evicted ones. A scan records each entry's size, age and folder identity. Collecting candidates
 * reads revision and ownership from disk again, and a removal is held to the recorded identity, so
 * a folder renamed into place after the scan is neither reported as owned nor deleted.
 */
#include "cache/cache_repositories.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "cache/cache_names.hpp"
#include "cache/directory_size.hpp"
#include "cache/hub_layout.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/weights_verification.hpp"
#include "util/confined_dir.hpp"
#include "util/dir_names.hpp"
#include "util/safe_root.hpp"
#include "util/text.hpp"

namespace tlvn::cache {

namespace {

namespace fs = std::filesystem;
// 2^30, so 1610612736 bytes are offered as 1.5.
constexpr double kBytesPerGib = 1073741824.0;

}  // namespace

std::vector<CacheRepoEntry> scan_cache_repositories(const fs::path& hub) {
  // The hub and each entry are reached without following a link: an entry
  // that is a link is no repository of the cache, so neither its size nor
  // anything below it is read.
  const auto opened = open_hub_dir(hub);
  if (!opened) return {};
  return scan_cache_repositories_at(*opened, hub);
}

std::vector<CacheRepoEntry> scan_cache_repositories_at(const util::DirFd& hub, const fs::path& hub_path) {
  std::vector<CacheRepoEntry> out;
  const util::DirFd* opened = &hub;
  auto names = util::dir_names_at(opened->get());
  if (!names) return out;
  for (const auto& raw : *names) {
    // Only the prefix test and the entry's name use the replaced text; system calls and the path
    // keep the raw bytes, or a name with invalid UTF-8 would not be found again.
    std::string name = util::lossy_utf8(raw);
    if (!name.starts_with(kRepoDirPrefix)) continue;
    struct stat st {};
    if (::fstatat(opened->get(), raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) continue;
    std::uint64_t size = 0;
    // A plain file, or a folder that cannot be opened, keeps size 0 and is still listed.
    if (S_ISDIR(st.st_mode))
      if (const auto entry = opened->open_dir(raw)) size = directory_size_bytes(entry->fd_path());
    out.push_back({std::move(name), hub_path / raw, size, static_cast<std::int64_t>(st.st_mtime), identity_of(st)});
  }
  return out;
}

std::vector<EvictionCandidate> collect_eviction_candidates(
    const std::vector<std::reference_wrapper<const CacheRepoEntry>>& entries) {
  std::vector<EvictionCandidate> out;
  for (const CacheRepoEntry& entry : entries) {
    // Counts accepted candidates, so skipped names use up none of the limit.
    if (out.size() >= kMaxEvictionCandidates) break;
    auto repo = hf_cache_dir_to_repo_id(entry.name);
    if (!repo) continue;
    out.push_back({std::move(*repo), read_repo_revision(entry.path),
                   static_cast<double>(entry.size_bytes) / kBytesPerGib, entry.modified, repo_owned_by_node(entry)});
  }
  return out;
}

bool repo_owned_by_node(const fs::path& repo_dir) { return inspect_repository(repo_dir).owned; }

bool repo_owned_by_node(const CacheRepoEntry& entry) {
  const RepoState state = inspect_repository(entry.path);
  return state.owned && state.directory && state.identity == entry.identity;
}

std::optional<std::string> remove_evicted_repository(const CacheRepoEntry& victim) {
  if (auto safe = util::check_safe_root(victim.path.parent_path()); !safe) return safe.error().display();
  // The folder and both markers are removed through this one parent descriptor, so they all
  // concern the same hub even if its path changes meanwhile.
  auto hub = util::open_entry_parent(victim.path);
  if (!hub) return hub.error().code().message();
  if (auto removed = remove_repository_at(hub->parent, hub->name, victim.identity); !removed) {
    if (removed.error().raw_os_error() == ESTALE)
      return std::string("the folder at its name is no longer the one offered");
    // A folder already gone counts as removed, so the markers left beside it are still cleared.
    if (removed.error().raw_os_error() != ENOENT) return removed.error().code().message();
  }
  remove_ownership_marker_at(hub->parent, hub->name);
  (void)hub->parent.unlink_file(hub->name + std::string(kVerificationMarkerSuffix));
  return std::nullopt;
}

}  // namespace tlvn::cache
