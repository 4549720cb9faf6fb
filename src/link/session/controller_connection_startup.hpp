#pragma once
// The start-up reconciliation of every controller connection: before the
// modules start, re-read what Docker offers and which of the node's
// containers exist, and rebuild the process-wide views the controller relies
// on after a reconnect. Nothing here can stop the connection; a failure only
// leaves its view empty or unchanged.
//
// Steps, in order: Docker probe (the docker module's state), containerd
// image-store check, census of managed containers (stopped ones included),
// engine endpoints and engine-metrics targets, publication of the census, and
// the model inventory baseline.
//
// A hung Docker (one that accepts and never answers) must not keep the node
// from its controller: the Docker steps, and the image list that follows the
// registration, share one short deadline. A ping not answered by then has
// failed, and the steps after it go on without Docker; a later step cut by
// it leaves its view as a failed listing would (the census empty, the engine
// endpoints and metrics targets as they were, no image list) until the
// connection does the cut census and engine refresh again beside the link
// (finish_cut_startup_steps): a slow Docker that answers in the end must not
// leave running engines without a route until the next reconnect.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <vector>

#include "docker/docker_client.hpp"
#include "docker/running_containers.hpp"
#include "link/commands/module_context.hpp"
#include "link/session/docker_module_state.hpp"

namespace tlvn::link {

inline constexpr std::string_view kDockerReachable = "docker socket reachable";
inline constexpr std::string_view kProcessRuntimeDocker = "process runtime compatibility commands available";

// How long the Docker steps of a connection's start may take together.
inline constexpr std::chrono::seconds kStartupDockerLimit{5};

// The Docker steps the start's deadline cut.
struct CutStartupSteps {
  bool census = false;
  bool engines = false;  // the engine endpoints and metrics targets
};

struct StartupReconciliation {
  DockerModuleState docker;
  std::chrono::steady_clock::time_point docker_deadline;  // of the Docker steps
  bool has_docker = false;              // a client answered /_ping
  bool containerd_image_store = false;  // the LAN image registry can serve from containerd
  std::vector<docker::ManagedContainer> census;
  CutStartupSteps cut;
};

// Rebuilds the process-wide model inventory for a connection, silently.
using InventoryBaseline = std::function<boost::asio::awaitable<void>(std::shared_ptr<const ModuleContext>)>;
// Whether the LAN image registry could serve from containerd (the gateway
// lies above the link, so it is handed in); none counts as not.
using LanRegistryCheck = std::function<boost::asio::awaitable<bool>()>;

// Runs the steps; logs only "engine still bound to 0.0.0.0 — relaunch to
// secure (F18)" (warning, once per such published port). The census becomes
// the running containers of the context's command state, and the engine
// endpoints and metrics targets its gate and registry. The inventory
// baseline runs last, when one is given.
[[nodiscard]] boost::asio::awaitable<StartupReconciliation> reconcile_connection_startup(
    std::shared_ptr<const ModuleContext> ctx = nullptr, InventoryBaseline inventory_baseline = {},
    LanRegistryCheck lan_registry_check = {}, std::chrono::milliseconds docker_limit = kStartupDockerLimit);

// The steps in `cut` done again, with no deadline but each Docker request's
// own limit, once the link runs: the census is published as the running
// containers of `state`, and the engine endpoints and metrics targets replace
// its tables whole (or, when Docker fails, keep them). Nothing without a client.
[[nodiscard]] boost::asio::awaitable<void> finish_cut_startup_steps(std::optional<docker::DockerClient> client,
                                                                    CutStartupSteps cut, CommandStatePtr state);

// The node's images for the event that follows the registration, asked of
// the start's Docker client by the start's deadline; none without a client,
// when the listing fails or when the deadline has passed.
[[nodiscard]] boost::asio::awaitable<std::optional<std::vector<docker::ImageSummary>>> startup_images(
    std::optional<docker::DockerClient> client, std::chrono::steady_clock::time_point deadline);

// A managed workload container started again (its stop or death forgot
// them): its engine endpoints and metrics target as the connection start
// would register them, in `state`. Nothing when Docker cannot list it.
[[nodiscard]] boost::asio::awaitable<void> register_started_engine_container(docker::DockerClient client,
                                                                             std::string container_id,
                                                                             CommandStatePtr state);

}  // namespace tlvn::link
