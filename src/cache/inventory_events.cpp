/*
 * Rebuilds the cache inventory, reports what changed and keeps the latest status report. Where the
 * roots are not passed in, a blocking task loads them before the build lock is taken. Each rebuild
 * runs under that lock; send_models_event also takes a snapshot on either side of it and compares
 * the two by entry key once the lock is released. The status report goes its own way, through a
 * mutex-guarded slot that hands out copies.
 */
#include "cache/inventory_events.hpp"

#include <mutex>
#include <unordered_map>

#include "cache/cache_inventory.hpp"
#include "core/runtime.hpp"
#include "link/session/ws_message.hpp"
#include "telemetry/error_reports.hpp"
#include "util/digest.hpp"

namespace tlvn::cache {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kModelsEventKind = "worker:models_event";

// Entries by key; a later entry with the same key stands for both.
std::unordered_map<std::string, const Json*> index_by_key(const std::vector<Json>& entries) {
  // The pointers lead into `entries`, so the vector must outlive the map unchanged. An entry
  // without a key is skipped and so never appears in a difference.
  std::unordered_map<std::string, const Json*> out;
  for (const auto& e : entries)
    if (auto key = inventory_entry_key(e)) out[*key] = &e;
  return out;
}

Json removed_entry(const Json& entry) {
  Json out;
  // at() throws when hfRepo is missing, whereas revision and disk are merely left out unless they
  // are strings.
  out["hfRepo"] = entry.at("hfRepo");
  for (const char* key : {"revision", "disk"})
    if (const auto it = entry.find(key); it != entry.end() && it->is_string()) out[key] = *it;
  return out;
}

}  // namespace

boost::asio::awaitable<void> poll_cache_inventory(CacheRoots roots, std::shared_ptr<const link::ModuleContext> ctx) {
  auto lock_op = ctx->state->part<CacheInventoryState>().lock_build();
  const auto lock = co_await std::move(lock_op);
  auto build = build_cache_inventory(std::move(roots), std::move(ctx));
  co_await std::move(build);
}

boost::asio::awaitable<void> connection_inventory_baseline(std::shared_ptr<const link::ModuleContext> ctx) {
  // The closure holds its own copy of the path, so the blocking task does not depend on ctx.
  auto resolve = [manifest = ctx->manifest_path] { return load_cache_roots(manifest); };
  auto load = spawn_blocking(std::move(resolve));
  CacheRoots roots = co_await std::move(load);
  auto poll = poll_cache_inventory(std::move(roots), std::move(ctx));
  co_await std::move(poll);
}

boost::asio::awaitable<void> send_models_event(std::shared_ptr<const link::ModuleContext> ctx, std::string reason) {
  auto resolve = [manifest = ctx->manifest_path] { return load_cache_roots(manifest); };
  auto load = spawn_blocking(std::move(resolve));
  CacheRoots roots = co_await std::move(load);
  CacheInventorySnapshot before;
  CacheInventorySnapshot after;
  {
    auto& inventory = ctx->state->part<CacheInventoryState>();
    auto lock_op = inventory.lock_build();
    const auto lock = co_await std::move(lock_op);
    // Both snapshots belong to one hold of the lock, so the difference is this rebuild's alone.
    // What an earlier silent rebuild picked up is already in `before` and is not announced here.
    before = inventory.snapshot();
    auto build = build_cache_inventory(std::move(roots), ctx);
    co_await std::move(build);
    after = inventory.snapshot();
  }
  const auto old_index = index_by_key(before.entries);
  const auto new_index = index_by_key(after.entries);
  Json added = Json::array();
  Json removed = Json::array();
  // Keys {a, b} before and {b, c} after give added c and removed a; b is in neither list, even if
  // its content changed.
  for (const auto& [key, entry] : new_index)
    if (!old_index.contains(key)) added.push_back(*entry);
  for (const auto& [key, entry] : old_index)
    if (!new_index.contains(key)) removed.push_back(removed_entry(*entry));
  if (added.empty() && removed.empty() && before.truncated == after.truncated) co_return;
  // A change of `truncated` alone gets here too: "external" then goes out as "removed" with
  // neither list.
  if (reason == kModelsExternal && added.empty()) reason = kModelsRemoved;
  Json payload;
  payload["nodeId"] = ctx->node_id;
  if (!added.empty()) payload["added"] = std::move(added);
  if (!removed.empty()) payload["removed"] = std::move(removed);
  payload["reason"] = reason;
  payload["truncated"] = after.truncated;
  ctx->outbound.emit_event(link::outbound_message(std::string(kModelsEventKind), std::move(payload)));
}

void CacheReportSlot::replace(CacheReport report) {
  std::lock_guard lock(mutex_);
  report_ = std::move(report);
}

std::optional<CacheReport> CacheReportSlot::snapshot() const {
  std::lock_guard lock(mutex_);
  return report_;
}

void publish_cache_status_report(CommandState& state, Json status, Json ready) {
  Json both;
  // Copies, since both values are moved into the slot below. The digest depends on member order,
  // which ordered_json keeps as inserted.
  both["status"] = status;
  both["ready"] = ready;
  std::string digest = util::fnv1a64_hex(both.dump());
  telemetry::publish_model_inventory_digest(digest);
  state.part<CacheReportSlot>().replace(CacheReport{std::move(status), std::move(digest), std::move(ready)});
}

std::optional<CacheReport> cache_report_snapshot(CommandState& state) { return state.part<CacheReportSlot>().snapshot(); }

}  // namespace tlvn::cache
