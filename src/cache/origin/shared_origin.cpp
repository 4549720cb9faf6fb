/*
 * Answers questions about a shared origin: its label, whether it can be used, and which
 * repositories it offers. The label, probe and scan entry points hand the work to the object
 * open_model_origin returns, while the path functions do the blocking reads of a mounted folder.
 * SharedListingCache stands apart: the scans here neither consult nor fill it, so a caller looks
 * up first and stores what it scanned, passing the same steady clock to both.
 */
#include "cache/origin/shared_origin.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <system_error>

#include "cache/cache_scans.hpp"
#include "cache/hub_layout.hpp"
#include "cache/origin/model_origin.hpp"
#include "cache/private_model_metadata.hpp"
#include "cache/share_rule.hpp"
#include "core/runtime.hpp"

namespace tlvn::cache {

namespace {

namespace fs = std::filesystem;

}  // namespace

std::string shared_origin_display_label(const SharedOrigin& origin) { return open_model_origin(origin)->label(); }

// An error while checking existence also reads as not mounted, since fs::exists then returns
// false. Opening a listing is the real test: it fails for a plain file or a folder this process
// may not read, which existence alone would let through.
std::optional<std::string> resolve_path_origin(const PathOrigin& origin) {
  std::error_code ec;
  if (!fs::exists(origin.host_path, ec)) return fmt::format("shared origin not mounted at {}", origin.host_path);
  fs::directory_iterator listing(origin.host_path, ec);
  if (ec) return fmt::format("shared origin not readable: {} ({})", origin.host_path, ec.message());
  return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>> resolve_shared_origin(SharedOrigin origin,
                                                                         ClockPtr clock) {
  // Held in this coroutine's frame so that the origin object outlives the probe it started,
  // however often that suspends.
  const ModelOriginPtr opened = open_model_origin(origin);
  auto probing = opened->resolve(std::move(clock));
  co_return co_await std::move(probing);
}

std::vector<std::string> list_hub_repo_dirs(const fs::path& hub) {
  std::vector<std::string> names;
  auto listing = hf_cache_repo_dir_name(hub);
  // The node's markers and staging directories share the "models--" prefix;
  // a staging directory that a crash left may even look complete.
  while (auto name = listing.next())
    if (!repo_dir_of_node_name(*name)) names.push_back(std::move(*name));
  return names;
}

std::optional<nlohmann::ordered_json> origin_private_metadata_entry(const fs::path& repo_dir,
                                                                    const std::string& repo_id,
                                                                    const std::string& revision) {
  const auto metadata = load_private_model_metadata(repo_dir, repo_id, revision);
  if (!metadata) return std::nullopt;
  return serialize_private_model_metadata(*metadata);
}

std::vector<OriginInventoryRow> scan_path_origin_inventory(const fs::path& host_path, std::size_t limit) {
  std::vector<OriginInventoryRow> rows;
  const fs::path hub = join_hub_dir(host_path);
  const auto hub_dir = open_hub_dir(hub);
  if (!hub_dir) return rows;
  auto names = list_hub_repo_dirs(hub);
  // Directory order is up to the filesystem; sorting before the cut at `limit` keeps the choice of
  // repositories the same from scan to scan.
  std::stable_sort(names.begin(), names.end());
  for (const auto& name : names) {
    // Counts rows accepted, not names tried, so skipped repositories use up none of the limit; a
    // limit of 0 gives no rows.
    if (rows.size() >= limit) break;
    // Read through the folder opened here, never through a link in its place.
    const auto repo = hub_dir->open_dir(name);
    if (!repo || !repo_snapshot_complete_at(*repo)) continue;
    // A user's private model is not offered to the controller.
    if (!repo_shared(*hub_dir, name, *repo)) continue;
    auto id = hf_cache_dir_to_repo_id(name);
    if (!id || !check_repo_id(*id, "hfRepo")) continue;
    OriginInventoryRow row{*id, read_repo_revision_at(*repo), std::nullopt, 0};
    // Ids under "tlvn/" need both a revision and metadata that loads for it, or the row is
    // dropped; other repositories are listed even without a revision.
    if (id->starts_with("tlvn/")) {
      if (!row.revision) continue;
      row.private_metadata = origin_private_metadata_entry(repo->fd_path(), *id, *row.revision);
      if (!row.private_metadata) continue;
    }
    // Measured last, so that no folder tree is sized for a repository that is then dropped.
    row.size_bytes = dir_size_bytes_at(*repo);
    rows.push_back(std::move(row));
  }
  return rows;
}

boost::asio::awaitable<std::expected<std::vector<OriginInventoryRow>, std::string>> scan_shared_origin_inventory(
    SharedOrigin origin, std::size_t limit, ClockPtr clock) {
  const ModelOriginPtr opened = open_model_origin(origin);
  auto scanning = opened->scan_inventory(limit, std::move(clock));
  co_return co_await std::move(scanning);
}

std::optional<std::vector<OriginInventoryRow>> SharedListingCache::lookup(
    const std::string& label, std::size_t limit, std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(mutex_);
  if (label_ != label || now - stored_at_ > kSharedListingMaxAge) return std::nullopt;
  // A listing that filled its own limit may have been cut short, so it can't answer a larger
  // request. Stored with limit 50 and 50 rows, it misses for 100; with 50 and 30 rows it held
  // everything, and serves those 30.
  if (limit_ < limit && rows_.size() >= limit_) return std::nullopt;
  std::vector<OriginInventoryRow> rows(rows_.begin(),
                                       rows_.begin() + static_cast<std::ptrdiff_t>(std::min(limit, rows_.size())));
  return rows;
}

void SharedListingCache::store(const std::string& label, std::size_t limit, std::vector<OriginInventoryRow> rows,
                               std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  label_ = label;
  limit_ = limit;
  rows_ = std::move(rows);
  stored_at_ = now;
}

void SharedListingCache::clear() {
  std::lock_guard lock(mutex_);
  // An empty label equals no string, so every lookup misses until the next store; the limit and
  // time left behind are never reached.
  label_.reset();
  rows_.clear();
}

}  // namespace tlvn::cache
