#pragma once
// The staging module's commands as payloads in and replies out, around the
// typed work of the staging area. Payload keys of the cache commands are read
// leniently (another JSON type counts as absent), as they always were.
//
// Replies (keys in this order):
//   cmd:stage_resources         {"staged": true}
//   cmd:cancel_stage_resources  {"acknowledged": true, "stopped": true, "found", "cleanup":
//                                "not_requested" | "absent" | "purged" | "blocked"}
//   cmd:list_stage_operations   {"operations": [{"operationId", "maxBytesPerSecond" (null: none),
//                                "maxConnections", "state": "running" | "abandoned"}]}  by id, byte order
//   cmd:update_stage_limits     {"operationId", "maxBytesPerSecond", "maxConnections", "updated"}
//   cmd:extend_stage_sources    {"operationId", "added"}
//   cmd:describe_model_files    the weights manifest of the revision
//   cmd:probe_origin            {"configured":false}  or
//                               {"configured":true,"ok","detail" (text|null),"origin","readMbps" (number|null),
//                                "repo" ({"present","revision"}|null)}
//   cmd:pull_inventory          one key per kind asked, in order of first mention:
//                                "models": {"models","digest","truncated"}
//                                "containers": {"containers":[{"dockerContainerId","name"}],"digest"}
//                                "cache": {"cacheStatus","cacheReady","cacheCritical","digest"}
//   the three primary deletions {"path","freedGb"};  cmd:delete_origin_model {"deleted","origin"}
//   cmd:evict_stale             {"removed": repositories + images, "freedBytes"}
//   cmd:seed_model_to_origin    {"seeded":true,"hfRepo":ID,"revision":REV|null,"originPath":LABEL}
//                               {"seeded":false,"reason":"already present in the shared origin","hfRepo":ID}
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "link/commands/module.hpp"
#include "link/commands/module_context.hpp"
#include "staging/seed_payload.hpp"
#include "staging/staging_payloads.hpp"

namespace tlvn::modules {

[[nodiscard]] boost::asio::awaitable<link::ModuleResult> stage_resources_command(
    std::shared_ptr<const link::ModuleContext> ctx, staging::StageResourcesPayload payload);
[[nodiscard]] boost::asio::awaitable<link::ModuleResult> cancel_stage_resources_command(
    std::shared_ptr<const link::ModuleContext> ctx, staging::StageControlCommand command);
[[nodiscard]] link::Json list_stage_operations_reply(CommandState& state);
[[nodiscard]] boost::asio::awaitable<link::ModuleResult> update_stage_limits_command(
    CommandStatePtr state, staging::StageOperationLimits limits);
[[nodiscard]] link::Json extend_stage_sources_reply(CommandState& state,
                                                    const staging::ExtendStageSourcesPayload& payload);

[[nodiscard]] boost::asio::awaitable<link::ModuleResult> describe_model_files_command(
    std::shared_ptr<const link::ModuleContext> ctx, staging::DescribeModelFilesPayload payload);
[[nodiscard]] boost::asio::awaitable<link::Json> probe_origin_command(std::shared_ptr<const link::ModuleContext> ctx,
                                                                      link::Json payload);
// Answers from what other work published; nothing is probed.
[[nodiscard]] link::ModuleResult pull_inventory_command(const link::Json& payload, const link::ModuleContext& ctx);

[[nodiscard]] boost::asio::awaitable<link::ModuleResult> delete_unowned_model_command(
    std::shared_ptr<const link::ModuleContext> ctx, link::Json payload);
[[nodiscard]] boost::asio::awaitable<link::ModuleResult> delete_cached_model_command(
    std::shared_ptr<const link::ModuleContext> ctx, link::Json payload);
[[nodiscard]] boost::asio::awaitable<link::ModuleResult> delete_cached_model_files_command(
    std::shared_ptr<const link::ModuleContext> ctx, link::Json payload);
[[nodiscard]] boost::asio::awaitable<link::ModuleResult> delete_origin_model_command(
    std::shared_ptr<const link::ModuleContext> ctx, link::Json payload);

// The day count of one key of cmd:evict_stale ({"modelsOlderThanDays",
// "imagesOlderThanDays"}): a non-negative JSON integer; another type, a
// negative count or 0 gives none (the sweep is skipped). Counts beyond
// 2^32 - 1 stand for 2^32 - 1 days, never for their low 32 bits.
[[nodiscard]] std::optional<std::uint32_t> stale_day_count(const link::Json& payload, std::string_view key);
[[nodiscard]] boost::asio::awaitable<link::ModuleResult> evict_stale_command(
    std::shared_ptr<const link::ModuleContext> ctx, link::Json payload);

[[nodiscard]] boost::asio::awaitable<link::ModuleResult> seed_model_to_origin_command(
    std::shared_ptr<const link::ModuleContext> ctx, staging::SeedModelPayload payload);

}  // namespace tlvn::modules
