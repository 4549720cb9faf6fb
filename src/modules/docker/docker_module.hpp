#pragma once
#include <array>
#include <string_view>
#include "link/session/docker_module_state.hpp"
#include "modules/common/unbuilt_module.hpp"

namespace tlvn::modules {

class DockerModule final : public UnbuiltModule {
 public:
  static constexpr std::string_view kName = "docker";
  static constexpr std::array<std::string_view, 12> kCommands = {
      "cmd:docker_launch",
      "cmd:docker_start",
      "cmd:docker_restart",
      "cmd:docker_stop",
      "cmd:docker_remove",
      "cmd:docker_inspect",
      "cmd:docker_logs",
      "cmd:docker_wait_exit",
      "cmd:log_stream_start",
      "cmd:log_stream_stop",
      "cmd:health_check",
      "cmd:http_forward",
  };
  explicit DockerModule(link::DockerModuleState state) : state_(std::move(state)) {}

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] std::span<const std::string_view> commands() const override { return kCommands; }
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;

 private:
  link::DockerModuleState state_;
};

}  // namespace tlvn::modules
