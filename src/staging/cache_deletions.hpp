#pragma once
// The cache audit and deletions around the cache area's filesystem work: the
// target lock of the owned-repository deletions, the workload census before
// anything is touched, and after a removal the "removed" models event and a
// fresh status report.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>

#include "cache/cache_audit.hpp"
#include "link/commands/module.hpp"
#include "link/commands/module_context.hpp"

namespace tlvn::staging {

using PrimaryDeletion = std::expected<cache::RemovedModel, link::ModuleError>;

// A removal from the shared origin: whether the origin held the repository,
// and the origin's label.
struct OriginModelDeletion {
  bool deleted = false;
  std::string origin;
};

[[nodiscard]] boost::asio::awaitable<link::Json> scan_model_caches(std::shared_ptr<const link::ModuleContext> ctx);
[[nodiscard]] boost::asio::awaitable<link::Json> list_unowned_models(std::shared_ptr<const link::ModuleContext> ctx);
// `path` as the controller gave it (the audit's listing names it).
[[nodiscard]] boost::asio::awaitable<PrimaryDeletion> delete_unowned_model(
    std::shared_ptr<const link::ModuleContext> ctx, std::string path);
// A repository id that names another directory than its own is refused as a
// bad payload before anything is locked.
[[nodiscard]] boost::asio::awaitable<PrimaryDeletion> delete_cached_model(
    std::shared_ptr<const link::ModuleContext> ctx, std::string repo_id);
[[nodiscard]] boost::asio::awaitable<PrimaryDeletion> delete_cached_model_files(
    std::shared_ptr<const link::ModuleContext> ctx, std::string repo_id, std::string group_key);
[[nodiscard]] boost::asio::awaitable<std::expected<OriginModelDeletion, link::ModuleError>> delete_origin_model(
    std::shared_ptr<const link::ModuleContext> ctx, std::string repo_id);

}  // namespace tlvn::staging
