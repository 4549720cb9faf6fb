#pragma once
// What the connection's Docker probe (start-up reconciliation) hands to the
// `docker` module of the new registry. Built by the connection, read by the
// module table; the module keeps its own tables beside it.
#include <optional>
#include <string>
#include <vector>

#include "docker/docker_client.hpp"
#include "link/session/registration_limits.hpp"

namespace tlvn::link {

struct DockerModuleState {
  std::optional<docker::DockerClient> client;                // when Docker answered
  bool available = false;                                    // the docker module's availability
  std::string detail;                                        // its status detail
  std::vector<ForwardHostEntry> http_forward_allowed_hosts;  // TLVN_HTTP_FORWARD_ALLOWED_HOSTS, as written
  bool process_runtime = false;                              // TLVN_ENGINE_RUNTIME is "process"
};

}  // namespace tlvn::link
