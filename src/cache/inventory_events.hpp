#pragma once
// How the controller's picture of the cache stays current: a rebuild of the
// inventory reported as its difference (worker:models_event), a silent
// rebuild, and the latest cache status report kept in one slot per process
// (a part of the command state) that the inventory pull reads whole; its
// digest goes to the heartbeat.
//
// worker:models_event payload (members in this order):
//   {"nodeId", "added": [whole entries] (only when any), "removed":
//    [{"hfRepo","revision"?,"disk"?}] (only when any), "reason", "truncated"}
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/cache_roots.hpp"
#include "core/command_state.hpp"
#include "link/commands/module_context.hpp"

namespace tlvn::cache {

// The reasons callers give.
inline constexpr std::string_view kModelsImported = "imported";
inline constexpr std::string_view kModelsEvicted = "evicted";
inline constexpr std::string_view kModelsRemoved = "removed";
inline constexpr std::string_view kModelsExternal = "external";

// Rebuilds the inventory under the build lock and sends what changed since
// the previous one; nothing when nothing changed. "external" with nothing
// added is sent as "removed".
[[nodiscard]] boost::asio::awaitable<void> send_models_event(std::shared_ptr<const link::ModuleContext> ctx,
                                                             std::string reason);

// Rebuilds the inventory under the build lock; sends nothing.
[[nodiscard]] boost::asio::awaitable<void> poll_cache_inventory(CacheRoots roots,
                                                                std::shared_ptr<const link::ModuleContext> ctx);

// The inventory baseline of a new controller connection: the roots of the
// context's manifest, rebuilt silently.
[[nodiscard]] boost::asio::awaitable<void> connection_inventory_baseline(
    std::shared_ptr<const link::ModuleContext> ctx);

struct CacheReport {
  nlohmann::ordered_json status;  // the storage-root objects
  std::string digest;             // FNV-1a of the compact {"status","ready"} text
  nlohmann::ordered_json ready;   // the readiness report
};

// The command state's part that keeps the latest report.
class CacheReportSlot {
 public:
  void replace(CacheReport report);
  // None before the first.
  [[nodiscard]] std::optional<CacheReport> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::optional<CacheReport> report_;  // under mutex_
};

// Replaces the report in the slot of `state` and hands its digest to the heartbeat.
void publish_cache_status_report(CommandState& state, nlohmann::ordered_json status, nlohmann::ordered_json ready);
// The latest report of `state`; none before the first.
[[nodiscard]] std::optional<CacheReport> cache_report_snapshot(CommandState& state);

}  // namespace tlvn::cache
