/*
 * Asks the controller which cached models may go, then takes the hold under which one of them can
 * be removed. The request side files a reply slot under a fresh id in the shared link state, emits
 * the event and races the slot against the context's clock. The claim side takes the repository's
 * target lock first and repeats the workload, identity and modification time checks under it.
 * Nothing is deleted here: the caller removes the folder while it keeps the returned guard.
 */
#include "cache/eviction_advice.hpp"
#include "core/race.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cmath>

#include "cache/cache_audit.hpp"
#include "cache/hub_layout.hpp"
#include "cache/repo_state.hpp"
#include "link/session/inbound_handler.hpp"
#include "link/session/ws_message.hpp"
#include "util/confined_dir.hpp"

namespace tlvn::cache {

namespace {

using Json = nlohmann::ordered_json;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::string_view kEvictionRequestKind = "worker:eviction_advice_request";

// Shared by all requests of the process, so two made in the same millisecond still get different
// ids. The first one is numbered 1, since fetch_add returns the value before the addition.
std::atomic<std::uint64_t> g_eviction_request_sequence{0};

// JSON has no NaN or infinity, so such a size goes out as an explicit null.
Json finite_number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

}  // namespace

Json eviction_advice_request_payload(const std::string& request_id, const std::string& disk_id, double needed_gb,
                                     const std::vector<EvictionCandidate>& candidates) {
  Json list = Json::array();
  for (const auto& c : candidates) {
    Json item;
    item["hfRepo"] = c.hf_repo;
    if (c.revision) item["revision"] = *c.revision;
    item["sizeGb"] = finite_number(c.size_gb);
    item["lastUsedAt"] = c.last_used_at;
    item["owned"] = c.owned;
    list.push_back(std::move(item));
  }
  Json payload;
  payload["requestId"] = request_id;
  payload["diskId"] = disk_id;
  payload["neededGb"] = finite_number(needed_gb);
  payload["candidates"] = std::move(list);
  return payload;
}

boost::asio::awaitable<std::vector<link::EvictionAllowedModel>> request_eviction_advice(
    std::shared_ptr<const link::ModuleContext> ctx, std::string disk_id, std::vector<EvictionCandidate> candidates,
    std::chrono::milliseconds limit, double needed_gb) {
  const std::uint64_t sequence = g_eviction_request_sequence.fetch_add(1) + 1;
  const std::string request_id = fmt::format("{}-{}-{}", ctx->node_id, ctx->clock->unix_millis(), sequence);
  auto slot = std::make_shared<link::ReplySlot<std::vector<link::EvictionAllowedModel>>>(
      co_await boost::asio::this_coro::executor);
  // The slot is filed before the event is emitted, so even an immediate answer finds its entry.
  // The reference outlives the suspension below because the coroutine holds `ctx` by value.
  auto& pending = ctx->state->part<link::LinkState>().eviction_advice;
  pending.insert(request_id, slot);

  auto message = link::outbound_message(std::string(kEvictionRequestKind),
                                        eviction_advice_request_payload(request_id, disk_id, needed_gb, candidates));
  message.timestamp = ctx->clock->unix_millis();
  // A full channel is logged by the sender; the call still waits its limit.
  ctx->outbound.emit_event(std::move(message));

  auto answer = slot->wait();
  auto expiry = ctx->clock->sleep(limit);
  auto race = tlvn::race(std::move(answer), std::move(expiry));
  auto outcome = co_await std::move(race);
  // Reached after an answer and after the time limit alike, so an expired request leaves no entry
  // behind for a late answer to complete.
  pending.remove(request_id);
  slot->give_up();
  // Index 0 is the slot, index 1 the clock. A slot that ends without a value falls through to the
  // empty list, which allows no deletion, just as a timeout does.
  if (outcome.index() == 0) {
    if (auto& allowed = std::get<0>(outcome)) co_return std::move(*allowed);
  }
  co_return std::vector<link::EvictionAllowedModel>{};
}

std::expected<ModelTargetGuard, std::string_view> claim_eviction_victim(const ModelTargetLockRegistry& locks,
                                                                        const CacheRepoEntry& victim,
                                                                        const std::vector<std::string>& census) {
  const auto id = hf_cache_dir_to_repo_id(victim.name);
  if (!id) return std::unexpected("its directory names no repository");
  // Taken before the checks below, so that no staging can start between a check and the removal. A
  // refusal further down lets go of the lock as `guard` leaves scope.
  auto guard = try_acquire_model_target_lock(locks.lock({*id, ModelTargetKind::Primary}));
  if (!guard) return std::unexpected("another staging, import or deletion holds it");
  if (repo_in_use_by_workloads(victim.name, census)) return std::unexpected("a running workload uses it");
  // Looked at without following a link, from the hub's descriptor: the
  // folder at the name must be the one offered, not one renamed onto it.
  auto hub = util::open_entry_parent(victim.path);
  if (!hub) return std::unexpected("it was used or changed since it was offered");
  const auto st = hub->parent.stat_at(hub->name);
  if (!st || !S_ISDIR(st->st_mode) || identity_of(*st) != victim.identity)
    return std::unexpected("the folder at its name is no longer the one offered");
  // Whole seconds are compared; the nanosecond part of the time plays no role.
  if (static_cast<std::int64_t>(st->st_mtim.tv_sec) != victim.modified)
    return std::unexpected("it was used or changed since it was offered");
  // The earlier census check went by the repository's name; this one goes by the identity of the
  // folder.
  if (folder_named_by_census(hub->parent, victim.identity, census))
    return std::unexpected("a running workload uses it");
  return std::move(*guard);
}

}  // namespace tlvn::cache
