#include "cache/purge.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <system_error>
#include <vector>

#include "cache/cache_names.hpp"
#include "cache/hub_layout.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/repo_state.hpp"
#include "cache/watch_suppression.hpp"
#include "core/runtime.hpp"
#include "util/confined_dir.hpp"
#include "util/dir_names.hpp"
#include "util/safe_root.hpp"
#include "util/text.hpp"

namespace tlvn::cache {

namespace fs = std::filesystem;

namespace {
// Removes the staging or repository directory `name` of `parent` with its
// ownership marker and adds its size to `freed`: the folder looked at, by its
// identity, through the parent's descriptor (remove_repository_at), so one a
// hub writer renames onto the name meanwhile keeps its content. False when
// there was no directory to remove.
std::expected<bool, std::string> remove_directory(const util::DirFd& parent, const std::string& name,
                                                  const FolderIdentity& planned, std::uint64_t& freed) {
  auto opened = open_repo_as(parent, name, planned);
  if (!opened) return false;
  freed += dir_size_bytes_at(*opened);
  if (auto removed = remove_repository_at(parent, name, planned); !removed) {
    if (removed.error().raw_os_error() == ENOENT) return false;
    return std::unexpected("purge_delete_failed: " + removed.error().code().message());
  }
  remove_ownership_marker_at(parent, name);
  return true;
}

std::expected<bool, std::string> remove_directory(const util::DirFd& parent, const std::string& name,
                                                  std::uint64_t& freed) {
  const auto st = parent.stat_at(name);
  if (!st || !S_ISDIR(st->st_mode)) return false;
  return remove_directory(parent, name, identity_of(*st), freed);
}
}  // namespace

double bytes_to_gb_2dp(std::uint64_t bytes) {
  const double gb = static_cast<double>(bytes) / static_cast<double>(1ull << 30);
  return std::round(gb * 100.0) / 100.0;  // std::round takes halves away from zero
}

std::expected<PurgeResult, std::string> purge_partial_state(CommandState& state, fs::path root, std::string repo_id) {
  if (util::trim(repo_id).empty()) return std::unexpected("purge_repo_required: a repo id is required");
  const std::string name = hf_repo_dir_name(repo_id);
  const fs::path hub = join_hub_dir(root);
  if (auto safe = util::check_safe_root(hub); !safe) return std::unexpected(safe.error().display());
  const auto suppression = cache_watch_suppress_repo(state, repo_id);

  std::uint64_t freed = 0;
  PurgeResult result;
  // The hub as every scan reaches it: through a hub that is a link nothing
  // is removed.
  auto hub_dir = open_hub_dir(hub);
  if (!hub_dir) return result;
  std::expected<bool, std::string> removed = false;
  if (auto planned = hub_dir->open_dir(kPlannedStagingDir)) {
    removed = remove_directory(*planned, name, freed);
    if (!removed) return std::unexpected(removed.error());
    result.staging_removed = *removed;
  }

  const std::string staging_prefix = name + std::string(kStagingSuffix);
  // Listed first, removed after: the hub is not changed under its own listing.
  std::vector<std::string> staging_dirs;
  for (auto& entry : util::dir_names_at(hub_dir->get()).value_or(std::vector<std::string>{}))
    if (util::lossy_utf8(entry).starts_with(staging_prefix)) staging_dirs.push_back(std::move(entry));
  for (const auto& dir : staging_dirs) {
    removed = remove_directory(*hub_dir, dir, freed);
    if (!removed) return std::unexpected(removed.error());
    result.staging_removed = result.staging_removed || *removed;
  }

  // One look decides, and the removal plans on the folder it saw.
  const RepoState repo = inspect_repository(*hub_dir, name);
  if (repo.directory && !repo.complete) {
    removed = remove_directory(*hub_dir, name, repo.identity, freed);
    if (!removed) return std::unexpected(removed.error());
    result.repo_removed = *removed;
  }
  result.freed_gb = bytes_to_gb_2dp(freed);
  return result;
}

asio::awaitable<std::expected<PurgeResult, std::string>> purge_partial_state_task(CommandStatePtr state, fs::path root,
                                                                                  std::string repo_id) {
  auto job = [state = std::move(state), root = std::move(root), repo_id = std::move(repo_id)]() mutable {
    return purge_partial_state(*state, std::move(root), std::move(repo_id));
  };
  co_return co_await spawn_blocking(std::move(job));
}

}  // namespace tlvn::cache
