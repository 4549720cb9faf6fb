#pragma once
// The "docker" command module: twelve container commands, each run under its
// own time limit; in the process runtime the "cmd:docker_" kinds are served
// by the host-process workloads instead. Its start operation runs the Docker
// watchdog of the connection and, with a client, the Docker events watcher.
#include <array>
#include <chrono>
#include <string_view>

#include "docker/docker_watchdog.hpp"
#include "link/commands/module.hpp"
#include "link/session/docker_module_state.hpp"
#include "modules/docker/container_logs.hpp"
#include "modules/docker/http_forward_commands.hpp"

namespace tlvn::modules {

class DockerModule final : public link::Module {
 public:
  static constexpr std::string_view kName = "docker";
  static constexpr std::array<std::string_view, 12> kCommands = {
      "cmd:docker_launch",    "cmd:docker_start",    "cmd:docker_restart", "cmd:docker_stop",
      "cmd:docker_remove",    "cmd:docker_inspect",  "cmd:docker_logs",    "cmd:docker_wait_exit",
      "cmd:log_stream_start", "cmd:log_stream_stop", "cmd:health_check",   "cmd:http_forward",
  };
  // The time limit of each kind, in the order of kCommands.
  static constexpr std::array<std::chrono::milliseconds, 12> kTimeLimits = {
      std::chrono::seconds(120), std::chrono::seconds(60), std::chrono::seconds(60),  std::chrono::seconds(60),
      std::chrono::seconds(30),  std::chrono::seconds(15), std::chrono::seconds(15),  std::chrono::seconds(610),
      std::chrono::seconds(15),  std::chrono::seconds(15), std::chrono::seconds(610), std::chrono::seconds(300),
  };

  // Tests shorten the watchdog's period and the real length of the time
  // limits (their texts keep the full figures), and give names of their own
  // to the forwarding's resolver.
  struct Options {
    docker::DockerWatchdogOptions watchdog{};
    double time_limit_scale = 1.0;
    docker::HostResolver resolve = docker::system_host_resolver();
  };

  explicit DockerModule(link::DockerModuleState state) : DockerModule(std::move(state), Options{}) {}
  DockerModule(link::DockerModuleState state, Options options)
      : state_(std::move(state)),
        options_(std::move(options)),
        forward_allowed_hosts_(forward_allow_list(state_.http_forward_allowed_hosts)) {
    docker::prepare_http_client();
  }

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] std::span<const std::string_view> commands() const override { return kCommands; }
  [[nodiscard]] boost::asio::awaitable<link::ModuleResult> handle(
      std::string kind, link::Json payload, std::shared_ptr<const link::ModuleContext> ctx) override;
  [[nodiscard]] boost::asio::awaitable<link::ModuleResult> handle_payload(
      std::string kind, link::CommandPayload payload, std::shared_ptr<const link::ModuleContext> ctx) override;
  [[nodiscard]] std::vector<link::TaskHandle> start(std::shared_ptr<const link::ModuleContext> ctx) override;
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;
  // A fixed text, or one read from memory and the environment.
  [[nodiscard]] bool status_is_immediate() const override { return true; }

  [[nodiscard]] const std::shared_ptr<LogStreamRegistry>& log_streams() const { return log_streams_; }
  [[nodiscard]] const std::vector<docker::HttpForwardAllowEntry>& forward_allowed_hosts() const {
    return forward_allowed_hosts_;
  }

 private:
  boost::asio::awaitable<link::ModuleResult> dispatch(std::size_t index, link::CommandPayload payload,
                                                      std::shared_ptr<const link::ModuleContext> ctx) const;

  link::DockerModuleState state_;
  Options options_{};
  std::shared_ptr<LogStreamRegistry> log_streams_ = std::make_shared<LogStreamRegistry>();
  std::vector<docker::HttpForwardAllowEntry> forward_allowed_hosts_;
};

}  // namespace tlvn::modules
