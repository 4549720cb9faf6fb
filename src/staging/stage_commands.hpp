#pragma once
// The five commands that create and steer stage operations. The module reads
// and checks their payloads; these run them.
//
// Replies (keys in this order):
//   cmd:stage_resources         {"staged": true}
//   cmd:cancel_stage_resources  {"acknowledged": true, "stopped": true, "found", "cleanup":
//                                "not_requested" | "absent" | "purged" | "blocked"}
//   cmd:list_stage_operations   {"operations": [{"operationId", "maxBytesPerSecond" (null: none),
//                                "maxConnections", "state": "running" | "abandoned"}]}  by id, byte order
//   cmd:update_stage_limits     {"operationId", "maxBytesPerSecond", "maxConnections", "updated"}
//   cmd:extend_stage_sources    {"operationId", "added"}
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "link/commands/module.hpp"
#include "link/commands/module_context.hpp"
#include "staging/staging_payloads.hpp"

namespace tlvn::staging {

inline constexpr std::string_view kCleanupNotRequested = "not_requested";
inline constexpr std::string_view kCleanupAbsent = "absent";
inline constexpr std::string_view kCleanupPurged = "purged";
inline constexpr std::string_view kCleanupBlocked = "blocked";

// One staging run: registration, the target lock raced against a cancel, the
// model, the inventory, the engine image, then the operation's end. A run
// whose task is dropped before it ends leaves through the operation's guard.
[[nodiscard]] boost::asio::awaitable<link::ModuleResult> run_stage_resources(
    std::shared_ptr<const link::ModuleContext> ctx, StageResourcesPayload payload);

// Cancels the operation (waiting until it has ended) and, when asked, purges
// what a staging of the target left unfinished.
[[nodiscard]] boost::asio::awaitable<link::ModuleResult> cancel_stage_resources(
    std::shared_ptr<const link::ModuleContext> ctx, StageControlCommand command);

[[nodiscard]] link::Json list_stage_operations();

// The payload was checked (no zero).
[[nodiscard]] boost::asio::awaitable<link::Json> update_stage_limits(StageOperationLimits limits);

[[nodiscard]] link::Json extend_stage_sources(const ExtendStageSourcesPayload& payload);

[[nodiscard]] link::Json serialize_stage_control_reply(bool acknowledged, bool stopped, bool found,
                                                       std::string_view cleanup);

}  // namespace tlvn::staging
