/*
 * Carries out the launch, start, restart, stop and remove commands for containers. Each one reads
 * its payload, then obtains the client, then awaits one Docker operation, and the first step that
 * fails supplies the error. Launch does more: it checks the GPU indices and passes along a
 * callback that records them in the reservation registry under the container's id. Launch replies
 * with the operation's result, the other four with null. Start and restart call the client
 * directly, while the rest go through functions of the docker namespace.
 */
#include "modules/docker/container_lifecycle.hpp"

#include <cstdint>
#include <limits>

#include "link/commands/command_payload.hpp"
#include "modules/docker/container_inspection.hpp"
#include "telemetry/gpu_reservations.hpp"

namespace tlvn::modules {

namespace {

namespace p = docker::payloads;
using link::Json;
using link::ModuleError;
using link::ModuleResult;

// For errors that come straight from the client: the request's name is added so that the reply
// tells which call failed. Launch, stop and remove get a finished text from their operation and do
// not need this.
ModuleError docker_failed(std::string_view request, const docker::DockerError& e) {
  return ModuleError::other(std::string(request) + ": " + e.display());
}

// GPU indices as the registry and DeviceIDs name them; a value that does not
// fit 32 bits would reserve another GPU than the one the container gets.
std::expected<std::vector<std::uint32_t>, ModuleError> gpu_indices(const std::vector<std::uint64_t>& ids) {
  // One index that is too large rejects the whole list. Narrowed unchecked, 4294967296 would
  // become 0 and stand for GPU 0.
  std::vector<std::uint32_t> out;
  out.reserve(ids.size());
  for (const auto id : ids) {
    if (id > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(ModuleError::bad_payload("gpuIds must be at most 4294967295"));
    }
    out.push_back(static_cast<std::uint32_t>(id));
  }
  return out;
}

}  // namespace

boost::asio::awaitable<ModuleResult> launch_container(
    std::optional<docker::DockerClient> client, link::CommandPayload payload,
    std::shared_ptr<telemetry::GpuReservationRegistry> reservations) {
  auto request = link::read_payload<p::LaunchPayload>(payload);
  if (!request) co_return std::unexpected(std::move(request).error());
  auto docker = docker_client_or_unavailable(client);
  if (!docker) co_return std::unexpected(std::move(docker).error());
  std::vector<std::uint32_t> gpus;
  // Absent and empty gpuIds end the same way, with an empty list and no reservation. The indices
  // are checked before anything is asked of Docker, so a bad one leaves no container behind.
  if (request->gpu_ids) {
    auto indices = gpu_indices(*request->gpu_ids);
    if (!indices) co_return std::unexpected(std::move(indices).error());
    gpus = std::move(*indices);
  }
  // gpus is copied into the spec here, because the callback below takes the original. Moving it at
  // this point would leave the callback an empty list, and the container's GPUs would go
  // unrecorded.
  docker::ContainerLaunchSpec spec{std::move(request->image), std::move(request->name), gpus,
                                   std::move(request->ports),   std::move(request->env),  std::move(request->command),
                                   std::move(request->network_mode)};
  // Kept even when the start fails: the watchdog and the events watcher
  // release reservations as containers come and go.
  auto reserve = [gpus = std::move(gpus), reservations](const std::string& id) mutable {
    // The list is given away, so the callback is good for one call. The registry pointer is used
    // only when there are GPUs to reserve, and must not be null then.
    if (!gpus.empty()) reservations->put(id, std::move(gpus), false);
  };
  auto launch = docker::launch_plain_container(std::move(*docker), std::move(spec), std::move(reserve));
  auto launched = co_await std::move(launch);
  if (!launched) co_return std::unexpected(ModuleError::other(std::move(launched).error()));
  // The operation's result is the whole reply, not wrapped in an object.
  co_return Json(std::move(*launched));
}

boost::asio::awaitable<ModuleResult> start_container(std::optional<docker::DockerClient> client,
                                                     link::CommandPayload payload) {
  auto request = link::read_payload<p::ContainerRefPayload>(payload);
  if (!request) co_return std::unexpected(std::move(request).error());
  auto docker = docker_client_or_unavailable(client);
  if (!docker) co_return std::unexpected(std::move(docker).error());
  auto done = co_await docker->start_container(std::move(request->container_id));
  if (!done) co_return std::unexpected(docker_failed("start_container", done.error()));
  // Success carries no data: the reply is JSON null.
  co_return Json(nullptr);
}

boost::asio::awaitable<ModuleResult> restart_container(std::optional<docker::DockerClient> client,
                                                       link::CommandPayload payload) {
  auto request = link::read_payload<p::ContainerRefPayload>(payload);
  if (!request) co_return std::unexpected(std::move(request).error());
  auto docker = docker_client_or_unavailable(client);
  if (!docker) co_return std::unexpected(std::move(docker).error());
  // The grace period is the fixed docker::kStopGraceSeconds; the payload read here is the one
  // start_container uses.
  auto done = co_await docker->restart_container(std::move(request->container_id), docker::kStopGraceSeconds);
  if (!done) co_return std::unexpected(docker_failed("restart_container", done.error()));
  co_return Json(nullptr);
}

boost::asio::awaitable<ModuleResult> stop_container(std::optional<docker::DockerClient> client,
                                                    link::CommandPayload payload) {
  auto request = link::read_payload<p::StopPayload>(payload);
  if (!request) co_return std::unexpected(std::move(request).error());
  auto docker = docker_client_or_unavailable(client);
  if (!docker) co_return std::unexpected(std::move(docker).error());
  // A payload without force means false.
  auto stop = docker::stop_plain_container(std::move(*docker), std::move(request->container_id),
                                           request->force.value_or(false));
  auto stopped = co_await std::move(stop);
  if (!stopped) co_return std::unexpected(ModuleError::other(std::move(stopped).error()));
  co_return Json(nullptr);
}

boost::asio::awaitable<ModuleResult> remove_container(std::optional<docker::DockerClient> client,
                                                      link::CommandPayload payload) {
  auto request = link::read_payload<p::RemovePayload>(payload);
  if (!request) co_return std::unexpected(std::move(request).error());
  auto docker = docker_client_or_unavailable(client);
  if (!docker) co_return std::unexpected(std::move(docker).error());
  // Here force is passed on as it was read, without the default that stop_container applies.
  auto remove = docker::remove_plain_container(std::move(*docker), std::move(request->container_id), request->force);
  auto removed = co_await std::move(remove);
  if (!removed) co_return std::unexpected(ModuleError::other(std::move(removed).error()));
  co_return Json(nullptr);
}

}  // namespace tlvn::modules
