/*
 * Launch is handled first because it alone needs no containerId. The other kinds must be in a
 * fixed list and carry that id, and are then told apart by name. Whatever no branch has taken by
 * the end runs as the wait for exit, so a kind added to the list without a branch of its own would
 * become a wait. Calls that can take time are awaited, while the running state and the logs are
 * read directly, and each branch shapes its own JSON reply.
 */
#include "modules/docker/process_commands.hpp"

#include <limits>

#include "engine_launch/process_workloads.hpp"

namespace tlvn::modules {

namespace {

namespace asio = boost::asio;
using link::Json;
using link::ModuleError;
using link::ModuleResult;

// Ten minutes, used when timeoutMs is missing or is not an unsigned number, such as -5 or a
// string.
constexpr std::chrono::milliseconds kProcessWaitDefault{600'000};

// The result points into the payload, so it is valid only while that payload lives unchanged.
const Json* process_payload_key(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  const auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

std::optional<std::string> process_payload_text(const Json& payload, std::string_view key) {
  const Json* value = process_payload_key(payload, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Negative numbers and floats count as absent: 5 is read, while -5 and 5.0 give nothing.
std::optional<std::uint64_t> process_payload_unsigned(const Json& payload, std::string_view key) {
  const Json* value = process_payload_key(payload, key);
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

// Only a missing or non-string image fails the launch. Other members of the wrong type are dropped
// without an error, down to single env entries and GPU ids. A port of 65616 is kept as 80.
std::expected<engine::ProcessContainerLaunch, ModuleError> read_process_launch(const Json& payload) {
  engine::ProcessContainerLaunch launch;
  auto image = process_payload_text(payload, "image");
  if (!image) return std::unexpected(ModuleError::bad_payload("image is required"));
  launch.image = std::move(*image);
  launch.command = process_payload_text(payload, "command");
  if (const Json* env = process_payload_key(payload, "env"); env != nullptr && env->is_object())
    for (const auto& [key, value] : env->items())
      if (value.is_string()) launch.env.emplace_back(key, value.get<std::string>());
  if (const Json* ids = process_payload_key(payload, "gpuIds"); ids != nullptr && ids->is_array())
    for (const auto& id : *ids) {
      // An id of 2^63 or more would turn negative in the signed conversion below, so it is
      // skipped; ids sent as negative numbers do pass.
      if (id.is_number_unsigned() && id.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) continue;
      if (id.is_number_integer()) launch.gpu_ids.push_back(id.get<std::int64_t>());
    }
  if (auto name = process_payload_text(payload, "name")) launch.name = std::move(*name);
  // Kept as its low 16 bits.
  if (auto port = process_payload_unsigned(payload, "port")) launch.port = static_cast<std::uint16_t>(*port & 0xffffu);
  return launch;
}

}  // namespace

asio::awaitable<ModuleResult> process_runtime_docker_command(std::string kind, Json payload,
                                                             std::shared_ptr<const link::ModuleContext> ctx) {
  if (kind == "cmd:docker_launch") {
    auto launch = read_process_launch(payload);
    if (!launch) co_return std::unexpected(std::move(launch).error());
    // The context is given away here, which works only because this branch always returns before
    // the later uses of ctx.
    auto run = engine::launch_process_container(std::move(*launch), std::move(ctx));
    auto launched = co_await std::move(run);
    if (!launched) co_return std::unexpected(std::move(launched).error());
    co_return Json(std::move(*launched));
  }
  static constexpr std::string_view kKinds[] = {"cmd:docker_start",    "cmd:docker_restart", "cmd:docker_stop",
                                                "cmd:docker_remove",   "cmd:docker_inspect", "cmd:docker_logs",
                                                "cmd:docker_wait_exit"};
  // This comes before the id check, so an unknown kind is reported as unavailable even when
  // containerId is missing too.
  if (std::find(std::begin(kKinds), std::end(kKinds), kind) == std::end(kKinds))
    co_return std::unexpected(ModuleError::capability_unavailable("process runtime has no equivalent for " + kind));
  auto id = process_payload_text(payload, "containerId");
  if (!id) co_return std::unexpected(ModuleError::bad_payload("containerId is required"));
  const auto workloads = engine::process_workloads(*ctx);

  // Restart does the same stop as cmd:docker_stop and then falls through to the start below;
  // remove differs from both by passing false as the last argument.
  if (kind == "cmd:docker_stop" || kind == "cmd:docker_remove" || kind == "cmd:docker_restart") {
    auto stop = engine::stop_process_workload(workloads, *id, kind != "cmd:docker_remove");
    co_await std::move(stop);
    if (kind != "cmd:docker_restart") co_return Json(nullptr);
  }
  if (kind == "cmd:docker_start" || kind == "cmd:docker_restart") {
    auto start = engine::start_process_workload(workloads, *id);
    auto started = co_await std::move(start);
    if (!started) co_return std::unexpected(ModuleError::other(std::move(started).error()));
    co_return Json(nullptr);
  }
  if (kind == "cmd:docker_inspect") {
    Json reply = Json::object();
    reply["id"] = *id;
    reply["state"] = Json{{"running", engine::process_workload_running(*workloads, *id)}};
    co_return reply;
  }
  if (kind == "cmd:docker_logs") co_return Json(engine::process_workload_logs(*workloads, *id));

  // A timeoutMs of 5000 waits five seconds and 0 is passed on as 0. 10000000000 is cut to
  // 2147483647, nearly 25 days; without the cut, huge values could turn negative in the signed
  // count.
  std::chrono::milliseconds timeout = kProcessWaitDefault;
  // Beyond what a wait can mean the deadline is far enough.
  if (auto ms = process_payload_unsigned(payload, "timeoutMs"))
    timeout = std::chrono::milliseconds(std::min<std::uint64_t>(*ms, std::numeric_limits<std::int32_t>::max()));
  auto wait = engine::wait_process_workload_exit(workloads, *id, timeout, ctx->clock);
  auto waited = co_await std::move(wait);
  if (!waited) co_return std::unexpected(ModuleError::other(std::move(waited).error()));
  Json status_code(nullptr);
  // The outer value tells whether the wait succeeded, the inner one whether there is an exit code.
  // Without a code, statusCode stays null.
  if (*waited) status_code = **waited;
  co_return Json{{"statusCode", std::move(status_code)}};
}

}  // namespace tlvn::modules
