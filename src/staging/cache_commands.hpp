#pragma once
// The read-mostly cache commands of the staging module: the status refresh,
// the file description of one cached revision, the shared-origin probe and
// the inventory pull. None of them changes a model.
//
// cmd:probe_origin reply (keys in this order):
//   {"configured":false}  or
//   {"configured":true,"ok","detail" (text|null),"origin","readMbps" (number|null),
//    "repo" ({"present","revision"}|null)}
// cmd:pull_inventory reply: one key per kind asked, in order of first mention:
//   "models": {"models","digest","truncated"}
//   "containers": {"containers":[{"dockerContainerId","name"}],"digest"}
//   "cache": {"cacheStatus","cacheReady","cacheCritical","digest"}
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "link/commands/module.hpp"
#include "link/commands/module_context.hpp"
#include "staging/staging_payloads.hpp"

namespace tlvn::staging {

// Probes every storage root afresh, publishes the report, refreshes the
// inventory silently; the storage-root objects as an array. Never fails.
[[nodiscard]] boost::asio::awaitable<link::Json> refresh_cache_status(std::shared_ptr<const link::ModuleContext> ctx);

// Probes the storage roots and publishes the report (the status refresh
// after a removal).
[[nodiscard]] boost::asio::awaitable<void> publish_fresh_cache_status(std::shared_ptr<const link::ModuleContext> ctx);

// The weights manifest of the revision in the primary cache, under the
// repository's target lock. The payload was read and checked.
[[nodiscard]] boost::asio::awaitable<link::ModuleResult> describe_model_files(
    std::shared_ptr<const link::ModuleContext> ctx, DescribeModelFilesPayload payload);

// Never fails: failures become ok false, readMbps null or repo null.
[[nodiscard]] boost::asio::awaitable<link::Json> probe_origin(std::shared_ptr<const link::ModuleContext> ctx,
                                                              link::Json payload);

// Answers from what other work published; nothing is probed.
[[nodiscard]] link::ModuleResult pull_inventory(const link::Json& payload);

// The first storage-root object whose "critical" is true.
[[nodiscard]] const link::Json* first_critical_root(const link::Json& roots);

}  // namespace tlvn::staging
