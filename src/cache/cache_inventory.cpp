/*
 * Walks the local cache roots for complete model repositories, adds the rows of a shared origin,
 * and keeps the result as the process's inventory. The directory walk runs as a blocking job,
 * while the coroutine that awaits it merges the shared rows and computes the digest. The finished
 * snapshot then replaces the stored one in a single step, so readers see the old inventory until a
 * build ends. The mutex guards only that stored value; keeping two builds apart is the task of the
 * separate build lock, which the caller takes first. Digest and comparison key come from one
 * rendering of an entry, so they agree on what counts as a change.
 */
#include "cache/cache_inventory.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <mutex>

#include "cache/gguf_groups.hpp"
#include "cache/hub_layout.hpp"
#include "cache/origin/shared_origin.hpp"
#include "cache/share_rule.hpp"
#include "cache/storage_status.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "util/digest.hpp"

namespace tlvn::cache {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr log::Logger kInventoryLog{"tolvane_worker::cache::inventory"};

// A null, missing or non-string value gives "", so a null revision renders like an absent one.
std::string text_or_empty(const Json& entry, const char* key) {
  const auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The five fields of an entry as the digest line and the key render them.
std::string entry_fields(const Json& entry, char separator) {
  // Sizes are not rendered, so an entry whose size alone changed keeps its digest line and key.
  // With '@', org/m with a null revision on the primary disk, without quants or metadata, gives
  // "org/m@@primary@@".
  std::string line = text_or_empty(entry, "hfRepo");
  line += separator;
  line += text_or_empty(entry, "revision");
  line += separator;
  const auto disk = entry.find("disk");
  line += disk != entry.end() && disk->is_string() ? disk->get<std::string>() : std::string("primary");
  line += separator;
  // Labels keep their array order, so the same groups listed in another order count as a change.
  if (const auto quants = entry.find("quants"); quants != entry.end() && quants->is_array()) {
    bool first = true;
    for (const auto& q : *quants) {
      if (!q.is_string()) continue;
      if (!first) line += ',';
      line += q.get<std::string>();
      first = false;
    }
  }
  line += separator;
  if (const auto meta = entry.find("privateMetadata"); meta != entry.end()) line += meta->dump();
  return line;
}

Json inventory_entry(const std::string& repo, const std::optional<std::string>& revision, std::uint64_t size,
                     std::string_view disk, const std::optional<Json>& private_metadata) {
  Json entry;
  entry["hfRepo"] = repo;
  entry["revision"] = revision ? Json(*revision) : Json(nullptr);
  const double gb = bytes_to_gb_2dp(size);
  // JSON has no number for infinity or NaN, hence the null.
  entry["sizeGb"] = std::isfinite(gb) ? Json(gb) : Json(nullptr);
  entry["sizeBytes"] = size;
  entry["disk"] = disk;
  if (private_metadata) entry["privateMetadata"] = *private_metadata;
  return entry;
}

struct LocalInventory {
  std::vector<Json> entries;
  bool truncated = false;
};

// The primary root, then the extra roots; stops the whole build at the limit.
LocalInventory local_inventory(const CacheRoots& roots) {
  LocalInventory out;
  // The order decides what the limit cuts: primary repositories come first. A repository present
  // in two roots gets an entry for each.
  std::vector<std::pair<std::string_view, fs::path>> origins{{"primary", roots.primary.host_path}};
  for (const auto& extra : roots.extra_roots) origins.emplace_back("extra", extra);
  for (const auto& [disk, origin] : origins) {
    const fs::path hub = join_hub_dir(origin);
    const auto hub_dir = open_hub_dir(hub);
    if (!hub_dir) continue;
    auto names = list_hub_repo_dirs(hub);
    // Sorting makes both the entry order and the cut at the limit independent of the order in
    // which the file system lists names.
    std::stable_sort(names.begin(), names.end());
    for (const auto& name : names) {
      // Everything of the repository is read through the folder opened here,
      // never through a link in its place.
      const auto repo = hub_dir->open_dir(name);
      if (!repo || !repo_snapshot_complete_at(*repo)) continue;
      // A user's model that not every local user may read is theirs alone.
      if (!repo_shared(*hub_dir, name, *repo)) continue;
      // Tested before adding, so exactly 512 entries with no further candidate stay untruncated.
      // The return also skips the roots not yet walked.
      if (out.entries.size() >= kInventoryMaxEntries) {
        out.truncated = true;
        return out;
      }
      const auto id = hf_cache_dir_to_repo_id(name);
      // A staging folder left complete by an interrupted copy is not a model.
      if (!id || !check_repo_id(*id, "hfRepo")) continue;
      const auto revision = read_repo_revision_at(*repo);
      std::optional<Json> metadata;
      // Elsewhere a missing revision becomes null, but here the metadata is looked up by revision,
      // so an entry lacking either is left out.
      if (id->starts_with("tlvn/")) {
        if (!revision) continue;
        metadata = origin_private_metadata_entry(repo->fd_path(), *id, *revision);
        if (!metadata) continue;
      }
      Json entry = inventory_entry(*id, revision, dir_size_bytes_at(*repo), disk, metadata);
      const auto groups = list_gguf_quant_groups(repo->fd_path());
      if (!groups.empty()) {
        Json quants = Json::array();
        Json selections = Json::array();
        // The two arrays run in parallel: quants[i] is the label of quantSelections[i].
        for (const auto& g : groups) {
          quants.push_back(g.label);
          selections.push_back(gguf_quant_group_json(g));
        }
        entry["quants"] = std::move(quants);
        entry["quantSelections"] = std::move(selections);
      }
      out.entries.push_back(std::move(entry));
    }
  }
  return out;
}

}  // namespace

boost::asio::awaitable<InventoryBuildLock> CacheInventoryState::lock_build() {
  auto acquire = acquire_model_target_lock_async(build_lock_);
  auto held = co_await std::move(acquire);
  if (!held) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return std::move(*held);
}

CacheInventorySnapshot CacheInventoryState::snapshot() const {
  std::lock_guard lock(mutex_);
  return stored_.value_or(CacheInventorySnapshot{});
}

void CacheInventoryState::replace(CacheInventorySnapshot built) {
  std::lock_guard lock(mutex_);
  stored_ = std::move(built);
}

// Sorting the lines makes the digest independent of entry order. An empty inventory hashes the
// empty text and gives cbf29ce484222325, which differs from the "" held before the first build.
std::string cache_inventory_digest(const std::vector<Json>& entries) {
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (const auto& e : entries) lines.push_back(entry_fields(e, '@'));
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) text += '\n';
    text += lines[i];
  }
  return util::fnv1a64_hex(text);
}

std::optional<std::string> inventory_entry_key(const Json& entry) {
  const auto repo = entry.find("hfRepo");
  if (repo == entry.end() || !repo->is_string()) return std::nullopt;
  return entry_fields(entry, '\0');
}

boost::asio::awaitable<void> build_cache_inventory(CacheRoots roots, std::shared_ptr<const link::ModuleContext> ctx) {
  auto walk = [roots] { return local_inventory(roots); };
  auto local_job = spawn_blocking(std::move(walk));
  LocalInventory inventory = co_await std::move(local_job);
  if (!inventory.truncated && roots.shared_origin && roots.shared_origin_inventory) {
    const SharedOrigin origin = *roots.shared_origin;
    // One row more than still fits, so that an overflow shows. With 500 local entries the
    // allowance is 13, and a 13th row finds 512 entries and sets the flag. The min keeps the
    // unsigned subtraction from wrapping.
    const std::size_t allowance = kInventoryMaxEntries - std::min(kInventoryMaxEntries, inventory.entries.size()) + 1;
    const std::string label = shared_origin_display_label(origin);
    auto& listings = ctx->state->part<SharedListingCache>();
    auto rows = listings.lookup(label, allowance, ctx->clock->steady_now());
    if (!rows) {
      auto scanning = scan_shared_origin_inventory(origin, allowance, ctx->clock);
      auto listed = co_await std::move(scanning);
      if (listed) {
        listings.store(label, allowance, *listed, ctx->clock->steady_now());
        rows = std::move(*listed);
      } else {
        // A failed scan does not fail the build: it goes on with the local entries, and as nothing
        // was stored in the listing cache, a later build can scan again.
        kInventoryLog.warn("shared origin inventory unavailable", {{"error", listed.error()}, {"origin", label}});
      }
    }
    for (const auto& row : rows.value_or(std::vector<OriginInventoryRow>{})) {
      if (inventory.entries.size() >= kInventoryMaxEntries) {
        inventory.truncated = true;
        break;
      }
      if (row.hf_repo.starts_with("tlvn/") && !row.private_metadata) continue;
      inventory.entries.push_back(
          inventory_entry(row.hf_repo, row.revision, row.size_bytes, "shared", row.private_metadata));
    }
  }
  CacheInventorySnapshot built{std::move(inventory.entries), {}, inventory.truncated};
  // Taken from built.entries, since the inventory's own vector has been moved from. An exception
  // before the replacement leaves the previous inventory in place.
  built.digest = cache_inventory_digest(built.entries);
  ctx->state->part<CacheInventoryState>().replace(std::move(built));
}

// Starts no build; it returns a copy of whatever the last finished one stored.
CacheInventorySnapshot build_cache_inventory_snapshot(CommandState& state) {
  return state.part<CacheInventoryState>().snapshot();
}

}  // namespace tlvn::cache
