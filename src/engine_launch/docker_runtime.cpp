#include "engine_launch/docker_runtime.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <limits>

#include "docker/engine_host.hpp"
#include "engine_launch/engine_http.hpp"
#include "engine/engine_metrics.hpp"
#include "engine/inference_traffic_gate.hpp"
#include "engine_launch/earlier_engines.hpp"
#include "engine_launch/launch_custody.hpp"
#include "telemetry/gpu_reservations.hpp"
#include "core/log.hpp"
#include "util/env.hpp"
#include "util/text.hpp"

namespace tlvn::engine {

namespace {

using Json = nlohmann::ordered_json;
// Engine output kept for the failure text: Docker sends at most 200 lines,
// but a line may be long.
constexpr std::size_t kEngineLogTailCap = 1u << 20;
// Between two attempts at removing an abandoned container: Docker may be
// restarting, or busy; a container left behind keeps its GPUs.
constexpr std::chrono::seconds kRemovalRetryFirst{5};
constexpr std::chrono::seconds kRemovalRetryMost{300};

constexpr log::Logger kEngineContainerLog{"tolvane_worker::engine::docker"};

std::string gpu_list_text(const std::vector<std::int64_t>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out += ',';
    out += std::to_string(ids[i]);
  }
  return out;
}

// The ids a reservation can name: those that fit an unsigned 32-bit number.
std::vector<std::uint32_t> reservable_gpu_ids(const std::vector<std::int64_t>& ids) {
  std::vector<std::uint32_t> out;
  for (const auto id : ids)
    if (id >= 0 && id <= std::numeric_limits<std::uint32_t>::max()) out.push_back(static_cast<std::uint32_t>(id));
  return out;
}

bool is_port_conflict(const std::string& error_text) {
  const auto lower = util::to_lower_ascii(error_text);
  return lower.find("address already in use") != std::string::npos ||
         lower.find("port is already allocated") != std::string::npos;
}

docker::RemoveContainerOptions forced_removal() {
  docker::RemoveContainerOptions options;
  options.volumes = false;
  options.force = true;
  options.link = false;
  return options;
}

// Why the engine is not up yet, or nothing while it may still come up.
boost::asio::awaitable<std::optional<std::string>> engine_ended(docker::DockerClient client, std::string id) {
  auto inspect = client.inspect_container(std::move(id));
  auto inspected = co_await std::move(inspect);
  // A failed inspection leaves the verdict to the probe.
  if (!inspected) co_return std::nullopt;
  if (!inspected->has_state) co_return std::string("engine exited (code 0)");
  if (inspected->running) co_return std::nullopt;
  if (inspected->oom_killed) co_return std::string("engine OOM-killed");
  co_return fmt::format("engine exited (code {})", inspected->exit_code);
}

// Success, or why the engine did not come up. The probe always goes to the
// engine's host and port; the health path is only the request's target, so a
// path such as "@elsewhere/x" cannot send it to another host, and a path
// without its leading "/" never answers.
boost::asio::awaitable<std::optional<std::string>> wait_for_engine(docker::DockerClient client, std::string id,
                                                                   std::string host, std::uint16_t port,
                                                                   std::string health_path,
                                                                   std::chrono::nanoseconds timeout,
                                                                   ClockPtr clock) {
  const std::string url = fmt::format("http://{}:{}{}", host, port, health_path);
  const auto deadline = clock->steady_now() + timeout;
  for (;;) {
    auto watch = engine_ended(client, id);
    auto ended = co_await std::move(watch);
    if (ended) co_return ended;
    if (health_path.starts_with('/')) {
      auto probe = engine_http_get(host, port, health_path, kEngineProbeLimit);
      const auto answer = co_await std::move(probe);
      if (answer && answer->status >= 200 && answer->status <= 299) co_return std::nullopt;
    }
    if (clock->steady_now() >= deadline)
      co_return fmt::format("engine health check on {} timed out after {}s", url,
                            std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    co_await clock->sleep(kEngineHealthPollInterval);
  }
}

// The container's last 200 lines of output, both streams, read to the end.
boost::asio::awaitable<std::string> engine_log_tail(docker::DockerClient client, std::string id) {
  docker::ContainerLogsOptions options;
  options.follow = false;
  options.since = 0;
  options.timestamps = false;
  options.tail = "200";
  auto open = client.container_logs(std::move(id), std::move(options));
  auto stream = co_await std::move(open);
  if (!stream) co_return std::string();
  std::string bytes;
  for (;;) {
    auto next = stream->next_log_frame();
    auto frame = co_await std::move(next);
    // A broken stream keeps what came before it.
    if (!frame || !*frame) break;
    if (bytes.size() < kEngineLogTailCap) bytes.append((*frame)->bytes, 0, kEngineLogTailCap - bytes.size());
  }
  co_return util::lossy_utf8(bytes);
}

// The container is gone: removed now, or not there any more.
bool removal_done(const docker::DockerResult<void>& removed) {
  return removed || removed.error().status_code() == 404;
}

// `removed` says whether the container is gone; when it is not, the caller
// leaves it in custody, whose custodian tries again.
boost::asio::awaitable<LaunchOutcome> fail_engine_container(docker::DockerClient client, std::string id,
                                                            std::string message, bool& removed) {
  auto tail = engine_log_tail(client, id);
  const std::string logs = co_await std::move(tail);
  auto stop = client.stop_container(id, std::nullopt);
  (void)co_await std::move(stop);
  auto remove = client.remove_container(id, forced_removal());
  const auto removal = co_await std::move(remove);
  removed = removal_done(removal);
  const auto trimmed = util::trim(logs);
  if (trimmed.empty()) co_return std::unexpected(EngineLaunchError::failed(std::move(message)));
  co_return std::unexpected(EngineLaunchError::failed(fmt::format("{}{}{}", message, kEngineLogsSection, trimmed)));
}

// A container whose launch was cut short: nobody else would end it or free
// its GPUs. It never served, so it gets no grace: the forced removal kills it.
// Its GPUs are released only once it is gone: a removal that fails is logged
// and tried again, the reservation kept meanwhile.
boost::asio::awaitable<void> remove_abandoned_container(docker::DockerClient client, std::string id,
                                                       WorkloadRecords records, ClockPtr clock) {
  std::chrono::seconds pause = kRemovalRetryFirst;
  for (;;) {
    auto remove = client.remove_container(id, forced_removal());
    auto removed = co_await std::move(remove);
    if (removal_done(removed)) break;
    kEngineContainerLog.warn("cannot remove an abandoned engine container; its GPUs stay reserved",
                             {{"container_id", id},
                              {"error", removed.error().display()},
                              {"retry_in_s", static_cast<std::int64_t>(pause.count())}});
    co_await clock->sleep(pause);
    pause = std::min(pause * 2, kRemovalRetryMost);
  }
  records.reservations->stamp(id);
  records.gate->forget_workload(id);
  records.metrics->forget(id);
}

// The labels an engine container is created with (those of its create body).
docker::DockerLabels container_labels(const LaunchRequest& request) {
  return {{std::string(engine::kEngineMetricsEngineLabel), request.engine},
          {std::string(engine::kEngineMetricsImageLabel), request.engine_image},
          {std::string(engine::kEngineMetricsGpuIdsLabel), gpu_list_text(request.gpu_ids)},
          {std::string(engine::kEngineMetricsPortLabel), std::to_string(request.port)}};
}

// A create cut short where no note could be kept (no runtime folder): no task
// would check the container's labels, so nothing is removed by its name.
boost::asio::awaitable<void> warn_unnoted_create(std::string name) {
  kEngineContainerLog.warn("an engine create was cut short with no note of it; its container may remain",
                           {{"container_name", std::move(name)}});
  co_return;
}

// A create Docker may have carried out though the worker never learnt of it.
bool create_unanswered(const docker::DockerError& error) {
  using Kind = docker::DockerError::Kind;
  return error.kind() == Kind::Timeout || error.kind() == Kind::Transport || error.kind() == Kind::Json;
}

// A failed launch whose container is gone: nothing holds its GPUs any more,
// and a reservation left active would keep them from reintegration and
// burn-in until something else noticed the container's end.
void release_removed_container(LaunchCustody& custody, const WorkloadRecords& records, const std::string& id) {
  custody.settle();
  records.reservations->stamp(id);
}

}  // namespace

Json engine_container_body(const LaunchRequest& request, std::string_view bind_ip,
                           const std::optional<std::string>& network) {
  const std::string port_key = fmt::format("{}/tcp", request.port);
  Json body = Json::object();
  body["Image"] = request.image;
  body["Env"] = request.env;
  if (!request.args.empty()) body["Cmd"] = request.args;
  if (!request.command.empty()) body["Entrypoint"] = request.command;
  body["ExposedPorts"] = Json{{port_key, Json::object()}};
  body["Labels"] = Json{{engine::kEngineMetricsEngineLabel, request.engine},
                        {engine::kEngineMetricsImageLabel, request.engine_image},
                        {engine::kEngineMetricsGpuIdsLabel, gpu_list_text(request.gpu_ids)},
                        {engine::kEngineMetricsPortLabel, std::to_string(request.port)}};
  body["Healthcheck"] = Json{{"Test", Json::array({"NONE"})}};
  Json host = Json::object();
  if (network) host["NetworkMode"] = *network;
  host["IpcMode"] = "host";
  host["PortBindings"] =
      Json{{port_key, Json::array({Json{{"HostIp", bind_ip}, {"HostPort", std::to_string(request.port)}}})}};
  host["Binds"] = Json::array({request.cache_bind});
  if (!request.gpu_ids.empty()) {
    Json ids = Json::array();
    for (const auto id : request.gpu_ids) ids.push_back(std::to_string(id));
    host["DeviceRequests"] = Json::array({Json{{"Driver", ""},
                                               {"Count", 0},
                                               {"DeviceIDs", std::move(ids)},
                                               {"Capabilities", Json::array({Json::array({"gpu"})})},
                                               {"Options", Json::object()}}});
  }
  host["LogConfig"] = Json{{"Type", "json-file"}, {"Config", Json{{"max-size", "10m"}, {"max-file", "3"}}}};
  body["HostConfig"] = std::move(host);
  return body;
}

boost::asio::awaitable<LaunchOutcome> launch_engine_container(docker::DockerClient client, LaunchRequest request,
                                                              ClockPtr clock, WorkloadRecords records) {
  const std::string bind_ip = docker::engine_bind_ip();
  std::optional<std::string> network = util::env_var("BACKEND_DOCKER_NETWORK");
  const std::string body =
      engine_container_body(request, bind_ip, network).dump(-1, ' ', false, Json::error_handler_t::replace);
  // In custody by its name before Docker is asked: a worker killed, or a
  // launch cut short, while Docker answers would otherwise leave a container
  // whose id nobody ever learns. The note gives the labels the create puts
  // on the container, since a container of that name without them is not
  // this launch's. Cut short, the custody leaves the removal to the task
  // that removes the containers of unreported launches, which checks the
  // labels and waits for the container to appear: a removal by the name here
  // could come before Docker has carried the create out.
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  LaunchCustody creating(
      executor, [name = request.name]() { return warn_unnoted_create(name); }, "abandoned engine container create",
      CustodyNote{records.custody_notes, request.name, container_labels(request)});
  // Unnoted, a kill of this worker while Docker answers would leave a
  // container nobody knows of on its GPUs: no container is made.
  if (!creating.noted()) {
    creating.settle();
    co_return std::unexpected(
        EngineLaunchError::failed("cannot note the engine launch " + request.name + " in the runtime folder"));
  }
  auto create = client.create_container(request.name, body);
  auto created = co_await std::move(create);
  if (!created) {
    // Refused, it is no container of this launch: the name may be another's.
    // Unanswered (no reply in time, the connection broken, a reply that
    // cannot be read), Docker may have made it or make it yet.
    if (create_unanswered(created.error()))
      creating.give_up_create();
    else
      creating.settle();
    co_return std::unexpected(EngineLaunchError::failed("create_container: " + created.error().display()));
  }
  const std::string id = std::move(*created);
  // From its creation until the launch ends the container is in custody: a
  // launch cut short (its connection ended, say) would leave it running,
  // known to nobody, on its GPUs. Noted by its id before its name's note
  // goes, so one of them is noted throughout.
  LaunchCustody custody(
      executor, [client, id, records, clock]() { return remove_abandoned_container(client, id, records, clock); },
      "abandoned engine container launch", CustodyNote{records.custody_notes, id});
  if (!custody.noted()) {
    // The note by name is then the container's only one: it stays until the
    // container is gone (given up if it is not, for the task that removes
    // the containers of unreported launches), and the launch fails, since a
    // kill of this worker while the engine ran would leave it unnoted.
    auto remove = client.remove_container(id, forced_removal());
    const auto removed = co_await std::move(remove);
    if (removal_done(removed)) {
      custody.settle();
      creating.settle();
    }
    co_return std::unexpected(
        EngineLaunchError::failed("cannot note the engine container " + id + " in the runtime folder"));
  }
  creating.settle();
  if (!request.gpu_ids.empty()) records.reservations->reserve_container(id, reservable_gpu_ids(request.gpu_ids));

  auto start = client.start_container(id);
  auto started = co_await std::move(start);
  if (!started) {
    const std::string error = started.error().display();
    auto remove = client.remove_container(id, forced_removal());
    const auto removed = co_await std::move(remove);
    if (removal_done(removed)) release_removed_container(custody, records, id);
    if (is_port_conflict(error)) co_return std::unexpected(EngineLaunchError::port_conflict());
    co_return std::unexpected(EngineLaunchError::failed("start_container: " + error));
  }

  auto resolve = docker::resolve_engine_host(client, id);
  std::string host = co_await std::move(resolve);
  auto wait = wait_for_engine(client, id, host, request.port, request.health_path, request.health_timeout, clock);
  auto failure = co_await std::move(wait);
  if (!failure) {
    custody.settle();
    co_return LaunchResult{id, std::move(host)};
  }
  bool removed = false;
  auto fail = fail_engine_container(client, id, std::move(*failure), removed);
  auto failed = co_await std::move(fail);
  if (removed) release_removed_container(custody, records, id);
  co_return failed;
}

boost::asio::awaitable<LaunchOutcome> DockerRuntime::launch(LaunchRequest request,
                                                            std::shared_ptr<const link::ModuleContext> ctx) {
  ClockPtr clock = ctx ? ctx->clock : real_clock();
  clock_ = clock;
  records_ = WorkloadRecords::of(ctx ? *ctx->state : *std::make_shared<CommandState>());
  if (ctx) {
    // The engines an earlier worker left may still hold the GPUs or the name asked for.
    auto reclaimed = ctx->state->part<EarlierEngines>().wait_reclaimed(LaunchNeeds{request.name, request.gpu_ids});
    if (auto waited = co_await std::move(reclaimed); !waited)
      co_return std::unexpected(EngineLaunchError::failed(std::move(waited).error()));
  }
  ctx.reset();
  auto run = launch_engine_container(client_, std::move(request), std::move(clock), records_);
  co_return co_await std::move(run);
}

std::function<boost::asio::awaitable<void>()> DockerRuntime::discard(const std::string& workload_id) const {
  return [client = client_, id = workload_id, records = records_, clock = clock_ ? clock_ : real_clock()]() {
    return remove_abandoned_container(client, id, records, clock);
  };
}

}  // namespace tlvn::engine
