#pragma once
// The ordered, immutable list of a connection's sixteen command modules.
// Position 0 is consulted first by the router. The table itself (which
// modules, in which order) is built above this area, in
// modules/module_table.cpp; the connection receives it as a
// ModuleRegistryFactory so that the link does not depend on the modules.
//
// How the connection uses it:
//   auto registry = factory(std::move(docker_state));          // step: build
//   auto start_handles = start_modules(*registry, ctx);        // step: start
//   ... teardown, after every command task has ended ...
//   co_await disconnect_modules(*registry);                    // on_disconnect in order
//   co_await abort_and_join(start_handles, bound, keep);       // ended, or joined beside
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "link/session/docker_module_state.hpp"
#include "link/commands/module.hpp"
#include "link/commands/task_handle.hpp"

namespace tlvn::link {

class ModuleRegistry {
 public:
  explicit ModuleRegistry(std::vector<std::shared_ptr<Module>> modules) : modules_(std::move(modules)) {}

  [[nodiscard]] const std::vector<std::shared_ptr<Module>>& modules() const { return modules_; }
  // The first module, in order, whose list holds `kind` exactly; null when none.
  [[nodiscard]] std::shared_ptr<Module> find(std::string_view kind) const;

 private:
  std::vector<std::shared_ptr<Module>> modules_;
};

using ModuleRegistryFactory = std::function<std::shared_ptr<const ModuleRegistry>(DockerModuleState)>;

// Module::start of each module in order, each with its own share of the
// context; the handles in registry order, then in the order each returned them.
[[nodiscard]] std::vector<TaskHandle> start_modules(const ModuleRegistry& registry,
                                                    const std::shared_ptr<const ModuleContext>& ctx);
// Module::on_disconnect of each module in order, each awaited before the next.
[[nodiscard]] boost::asio::awaitable<void> disconnect_modules(std::shared_ptr<const ModuleRegistry> registry);
// Aborts every handle, then waits until each task has ended: a task left
// waiting could outlive the executor it runs on, and be destroyed with
// whatever it waits on after that executor's context is gone.
[[nodiscard]] boost::asio::awaitable<void> abort_and_join(std::vector<TaskHandle> handles);
// The same, but waits at most `bound`: an aborted task stops only at its next
// wait, and one in a blocking job that hangs (a driver call) reaches none
// until the job returns, which must not keep a connection from ending. The
// tasks not ended by then are joined beside, on the caller's executor, and
// `keep` (what they may use: the modules, the connection's context) is held
// until the last has ended, so none of them touches what the caller frees.
[[nodiscard]] boost::asio::awaitable<void> abort_and_join(std::vector<TaskHandle> handles,
                                                          std::chrono::milliseconds bound,
                                                          std::shared_ptr<const void> keep);

}  // namespace tlvn::link
