#pragma once
// The "docker" command module: container commands, each run under its
// own time limit; in the process runtime the "cmd:docker_" kinds are served
// by the host-process workloads instead. Its start operation runs the Docker
// watchdog of the connection and, with a client, the Docker events watcher.
#include <array>
#include <chrono>
#include <string_view>

#include "docker/docker_watchdog.hpp"
#include "link/commands/command_table.hpp"
#include "link/session/docker_module_state.hpp"
#include "modules/docker/container_logs.hpp"
#include "modules/docker/http_forward_commands.hpp"

namespace tlvn::modules {

class DockerModule final : public link::TableModule<DockerModule> {
 public:
  static constexpr std::string_view kName = "docker";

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
  [[nodiscard]] std::vector<link::TaskHandle> start(std::shared_ptr<const link::ModuleContext> ctx) override;
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;
  // A fixed text, or one read from memory and the environment.
  [[nodiscard]] bool status_is_immediate() const override { return true; }

  [[nodiscard]] const std::shared_ptr<LogStreamRegistry>& log_streams() const { return log_streams_; }
  [[nodiscard]] const std::vector<docker::HttpForwardAllowEntry>& forward_allowed_hosts() const {
    return forward_allowed_hosts_;
  }

 private:
  Reply docker_launch(link::CommandPayload payload, Context ctx);
  Reply docker_start(link::CommandPayload payload, Context ctx);
  Reply docker_restart(link::CommandPayload payload, Context ctx);
  Reply docker_stop(link::CommandPayload payload, Context ctx);
  Reply docker_remove(link::CommandPayload payload, Context ctx);
  Reply docker_inspect(link::CommandPayload payload, Context ctx);
  Reply docker_logs(link::CommandPayload payload, Context ctx);
  Reply docker_wait_exit(link::CommandPayload payload, Context ctx);
  Reply log_stream_start(link::CommandPayload payload, Context ctx);
  Reply log_stream_stop(link::CommandPayload payload, Context ctx);
  Reply health_check(link::CommandPayload payload, Context ctx);
  Reply http_forward(link::CommandPayload payload, Context ctx);

  // In the process runtime the "cmd:docker_" kinds go to the process workloads.
  Reply run(const Row& row, link::CommandPayload payload, Context ctx) override;
  double time_limit_scale() const override { return options_.time_limit_scale; }

 public:
  // Each kind runs under its own time limit.
  static constexpr auto kCommandTable = std::to_array<link::CommandRow<DockerModule>>({
      {"cmd:docker_launch", std::chrono::seconds(120), &DockerModule::docker_launch},
      {"cmd:docker_start", std::chrono::seconds(60), &DockerModule::docker_start},
      {"cmd:docker_restart", std::chrono::seconds(60), &DockerModule::docker_restart},
      {"cmd:docker_stop", std::chrono::seconds(60), &DockerModule::docker_stop},
      {"cmd:docker_remove", std::chrono::seconds(30), &DockerModule::docker_remove},
      {"cmd:docker_inspect", std::chrono::seconds(15), &DockerModule::docker_inspect},
      {"cmd:docker_logs", std::chrono::seconds(15), &DockerModule::docker_logs},
      {"cmd:docker_wait_exit", std::chrono::seconds(610), &DockerModule::docker_wait_exit},
      {"cmd:log_stream_start", std::chrono::seconds(15), &DockerModule::log_stream_start},
      {"cmd:log_stream_stop", std::chrono::seconds(15), &DockerModule::log_stream_stop},
      {"cmd:health_check", std::chrono::seconds(610), &DockerModule::health_check},
      {"cmd:http_forward", std::chrono::seconds(300), &DockerModule::http_forward},
  });

 private:
  link::DockerModuleState state_;
  Options options_{};
  std::shared_ptr<LogStreamRegistry> log_streams_ = std::make_shared<LogStreamRegistry>();
  std::vector<docker::HttpForwardAllowEntry> forward_allowed_hosts_;
};

}  // namespace tlvn::modules
