#include "link/commands/module_registry.hpp"

#include <algorithm>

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

boost::asio::awaitable<void> disconnect_modules(std::shared_ptr<const ModuleRegistry> registry) {
  for (const auto& module : registry->modules()) {
    auto hook = module->on_disconnect();
    co_await std::move(hook);
  }
}

boost::asio::awaitable<void> abort_and_join(std::vector<TaskHandle> handles) {
  for (const auto& handle : handles) handle.abort();
  for (const auto& handle : handles) {
    auto ended = handle.join();
    co_await std::move(ended);
  }
}

}  // namespace tlvn::link
