/*
 * Finds the module for a command kind and takes a connection's modules through start, disconnect
 * and the end of their background tasks. start_modules yields the handles that abort_and_join
 * later takes; its bounded form hands tasks that outlast the wait to a detached coroutine instead
 * of holding up the caller.
 */
#include "link/commands/module_registry.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/race.hpp"

#include "link/commands/module_context.hpp"

namespace tlvn::link {

std::shared_ptr<Module> ModuleRegistry::find(std::string_view kind) const {
  for (const auto& module : modules_) {
    const auto kinds = module->commands();
    if (std::find(kinds.begin(), kinds.end(), kind) != kinds.end()) return module;
  }
  return nullptr;
}

std::vector<TaskHandle> start_modules(const ModuleRegistry& registry, const std::shared_ptr<const ModuleContext>& ctx) {
  std::vector<TaskHandle> handles;
  for (const auto& module : registry.modules()) {
    auto started = module->start(ctx);
    handles.insert(handles.end(), std::make_move_iterator(started.begin()), std::make_move_iterator(started.end()));
  }
  return handles;
}

// The coroutine owns a share of the registry, so the modules stay alive across each wait.
boost::asio::awaitable<void> disconnect_modules(std::shared_ptr<const ModuleRegistry> registry) {
  for (const auto& module : registry->modules()) {
    auto hook = module->on_disconnect();
    co_await std::move(hook);
  }
}

namespace {

constexpr log::Logger kModuleTasksLog{"tolvane_worker::tasks"};

boost::asio::awaitable<void> join_all(std::vector<TaskHandle> handles) {
  for (const auto& handle : handles) {
    auto ended = handle.join();
    co_await std::move(ended);
  }
}

boost::asio::awaitable<void> join_beside(std::vector<TaskHandle> handles, std::shared_ptr<const void> keep) {
  auto joined = join_all(std::move(handles));
  co_await std::move(joined);
  kModuleTasksLog.info("the tasks an ended connection left have ended");
  keep.reset();
}

}  // namespace

boost::asio::awaitable<void> abort_and_join(std::vector<TaskHandle> handles) {
  // Every task is asked to stop before the first join, so they wind down side by side rather than
  // one after another.
  for (const auto& handle : handles) handle.abort();
  auto joined = join_all(std::move(handles));
  co_await std::move(joined);
}

boost::asio::awaitable<void> abort_and_join(std::vector<TaskHandle> handles, std::chrono::milliseconds bound,
                                            std::shared_ptr<const void> keep) {
  for (const auto& handle : handles) handle.abort();
  const auto executor = co_await boost::asio::this_coro::executor;
  // The join gets a copy, since `handles` is still needed if the bound expires first.
  auto joined = join_all(handles);
  auto expiry = real_clock()->sleep(bound);
  auto first = co_await tlvn::race(std::move(joined), std::move(expiry));
  // Index 0 is the join: all tasks ended in time, so nothing is left to hold `keep` for.
  if (first.index() == 0) co_return;
  // Some may have ended during the wait: of five handles with three finished, two are counted and
  // joined beside.
  std::erase_if(handles, [](const TaskHandle& handle) { return handle.finished(); });
  kModuleTasksLog.warn("tasks of an ended connection have not stopped; they end beside the next connection",
                       {{"count", handles.size()}, {"waited_ms", static_cast<std::int64_t>(bound.count())}});
  boost::asio::co_spawn(executor, join_beside(std::move(handles), std::move(keep)), boost::asio::detached);
}

}  // namespace tlvn::link
