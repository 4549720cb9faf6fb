#include "modules/staging/staging_module.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/cache_roots.hpp"
#include "link/commands/module_context.hpp"
#include "modules/common/unbuilt_module.hpp"

namespace tlvn::modules {

namespace {

// The reap of workloads a previous worker left in the process runtime, then
// the cache watcher; both arrive with the cache watcher's code.
boost::asio::awaitable<void> reap_then_watch_task(std::shared_ptr<const link::ModuleContext>) { co_return; }

// One cache status pass at once, then one every 1800 seconds; arrives with
// the cache status report.
boost::asio::awaitable<void> cache_status_task(std::shared_ptr<const link::ModuleContext>) { co_return; }

}  // namespace

boost::asio::awaitable<link::ModuleResult> StagingModule::handle(std::string kind, link::Json,
                                                                 std::shared_ptr<const link::ModuleContext>) {
  if (std::find(kCommands.begin(), kCommands.end(), kind) == kCommands.end())
    co_return std::unexpected(link::ModuleError::capability_unavailable("staging owns no command " + kind));
  co_return std::unexpected(link::ModuleError::other(not_built_yet_text(kind)));
}

std::vector<link::TaskHandle> StagingModule::start(std::shared_ptr<const link::ModuleContext> ctx) {
  std::vector<link::TaskHandle> tasks;
  tasks.push_back(link::TaskHandle::spawn(ctx->executor, reap_then_watch_task(ctx), "staging cache watch"));
  tasks.push_back(link::TaskHandle::spawn(ctx->executor, cache_status_task(ctx), "staging cache status"));
  return tasks;
}

link::ModuleStatus StagingModule::status(const link::ModuleContext& ctx) const {
  const std::string primary = load_cache_roots(ctx.manifest_path).primary.host_path;
  std::error_code ec;
  if (!std::filesystem::exists(primary, ec)) return {kName, true, "primary cache dir missing: " + primary};
  std::filesystem::directory_iterator listing(primary, ec);
  if (ec) return {kName, true, "primary cache dir not readable: " + primary};
  return {kName, true, "cache ready: " + primary};
}

}  // namespace tlvn::modules
