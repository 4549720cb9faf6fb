#pragma once
// The staging module's cache audit and deletion commands around the cache
// area's filesystem work: the payload keys (read leniently), the target lock
// of the owned-repository deletions, the workload census before anything is
// touched, and after a removal the "removed" models event and a fresh status
// report. Replies of the three primary deletions: {"path","freedGb"}; of the
// origin deletion: {"deleted","origin"}.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "link/commands/module.hpp"
#include "link/commands/module_context.hpp"

namespace tlvn::staging {

[[nodiscard]] boost::asio::awaitable<link::Json> scan_model_caches(std::shared_ptr<const link::ModuleContext> ctx);
[[nodiscard]] boost::asio::awaitable<link::Json> list_unowned_models(std::shared_ptr<const link::ModuleContext> ctx);
[[nodiscard]] boost::asio::awaitable<link::ModuleResult> delete_unowned_model(
    std::shared_ptr<const link::ModuleContext> ctx, link::Json payload);
[[nodiscard]] boost::asio::awaitable<link::ModuleResult> delete_cached_model(
    std::shared_ptr<const link::ModuleContext> ctx, link::Json payload);
[[nodiscard]] boost::asio::awaitable<link::ModuleResult> delete_cached_model_files(
    std::shared_ptr<const link::ModuleContext> ctx, link::Json payload);
[[nodiscard]] boost::asio::awaitable<link::ModuleResult> delete_origin_model(
    std::shared_ptr<const link::ModuleContext> ctx, link::Json payload);

}  // namespace tlvn::staging
