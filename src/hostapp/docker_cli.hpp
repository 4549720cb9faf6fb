#pragma once
// The application container is driven through the `docker` command line, one
// blocking run per step, without a time limit: call these on the blocking pool.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tlvn::hostapp {

// One completed run; both outputs read as UTF-8 with invalid sequences
// replaced by U+FFFD.
struct DockerCliOutput {
  std::string out;
  std::string err;
  bool success = false;  // exit status 0
};

// Variables given to one run on top of the worker's own environment, so that
// their values never appear on a command line.
using DockerCliEnv = std::vector<std::pair<std::string, std::string>>;

// Runs "docker" from the search path with exactly `args`, no standard input,
// and the worker's environment less its TLVN_HANDOVER_ variables (a docker
// run must never look like a handover replacement) plus `extra_env`. Fails
// only when the program cannot be started: "failed to exec docker: <error>".
[[nodiscard]] std::expected<DockerCliOutput, std::string> run_docker_cli(const std::vector<std::string>& args,
                                                                         const DockerCliEnv& extra_env = {});

// "docker pull failed: <trimmed standard error>", or the runner's text.
[[nodiscard]] std::expected<void, std::string> pull_app_image(std::string_view image);

struct ContainerInspection {
  bool exists = false;
  bool running = false;
  std::string status;
  std::optional<std::string> health;
  std::optional<std::string> image;
  std::string ip;
};

// Never fails: a container that cannot be inspected is not found.
[[nodiscard]] ContainerInspection inspect_app_container(std::string_view name);
// The last 40 lines of both outputs, trimmed; empty when docker cannot start.
[[nodiscard]] std::string docker_logs_tail(std::string_view name);

}  // namespace tlvn::hostapp
