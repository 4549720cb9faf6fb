#include "cache/purge.hpp"

#include <cmath>
#include <system_error>
#include <vector>

#include "cache/cache_names.hpp"
#include "cache/hub_layout.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/watch_suppression.hpp"
#include "core/runtime.hpp"
#include "util/confined_dir.hpp"
#include "util/text.hpp"

namespace tlvn::cache {

namespace fs = std::filesystem;

namespace {
// Removes one staging or repository directory with its ownership marker and
// adds its size to `freed`. False when there was no directory to remove.
std::expected<bool, std::string> remove_directory(const fs::path& dir, std::uint64_t& freed) {
  std::error_code ec;
  const auto status = fs::symlink_status(dir, ec);
  if (ec || !fs::is_directory(status)) return false;
  freed += dir_size_bytes(dir);
  if (auto removed = util::remove_entry_confined(dir); !removed)
    return std::unexpected("purge_delete_failed: " + removed.error().code().message());
  remove_ownership_marker(dir);
  return true;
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
  const auto suppression = cache_watch_suppress_repo(state, repo_id);

  std::uint64_t freed = 0;
  PurgeResult result;
  auto removed = remove_directory(hub / kPlannedStagingDir / name, freed);
  if (!removed) return std::unexpected(removed.error());
  result.staging_removed = *removed;

  const std::string staging_prefix = name + std::string(kStagingSuffix);
  // Listed first, removed after: the hub is not changed under its own listing.
  std::vector<fs::path> staging_dirs;
  std::error_code ec;
  fs::directory_iterator it(hub, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    if (util::lossy_utf8(it->path().filename().string()).starts_with(staging_prefix))
      staging_dirs.push_back(it->path());
  for (const auto& dir : staging_dirs) {
    removed = remove_directory(dir, freed);
    if (!removed) return std::unexpected(removed.error());
    result.staging_removed = result.staging_removed || *removed;
  }

  const fs::path repo = hub / name;
  if (!repo_snapshot_complete(repo)) {
    removed = remove_directory(repo, freed);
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
