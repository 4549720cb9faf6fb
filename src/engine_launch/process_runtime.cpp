/*
 * Runs engines as host processes by handing the launch request to launch_process_engine and
 * translating its result into the runtime's own outcome. A launch also remembers the workload
 * table of its context, which discard later needs to stop that workload. The image digest check
 * stands apart and compares the request with the environment.
 */
#include "engine_launch/process_runtime.hpp"

#include <fmt/format.h>

#include "engine_launch/process_workloads.hpp"
#include "util/env.hpp"

namespace tlvn::engine {

boost::asio::awaitable<LaunchOutcome> ProcessRuntime::launch(LaunchRequest request,
                                                             std::shared_ptr<const link::ModuleContext> ctx) {
  ProcessLaunch launch;
  launch.engine_command = engine_command_;
  launch.name = std::move(request.name);
  launch.engine = std::move(request.engine);
  launch.engine_image = std::move(request.engine_image);
  launch.image = std::move(request.image);
  launch.gpu_ids = std::move(request.gpu_ids);
  launch.env = std::move(request.env);
  launch.args = std::move(request.args);
  launch.health_path = std::move(request.health_path);
  launch.health_timeout = request.health_timeout;
  launch.port = request.port;
  // Must come before the next line, which moves ctx away. It is also set before the launch is
  // awaited, so it stays set when the launch fails.
  table_ = process_workloads(*ctx);
  auto run = launch_process_engine(std::move(launch), std::move(ctx));
  auto launched = co_await std::move(run);
  if (!launched) co_return std::unexpected(EngineLaunchError::failed(std::move(launched).error()));
  co_return LaunchResult{std::move(launched->workload_id), std::move(launched->host)};
}

std::function<boost::asio::awaitable<void>()> ProcessRuntime::discard(const std::string& workload_id) const {
  // Table and id are captured by value, so the callable does not depend on this object's lifetime
  // or on a later launch replacing table_. Before the first launch the captured table is null.
  return [table = table_, workload_id]() { return stop_process_workload(table, workload_id, false); };
}

std::expected<void, std::string> require_engine_image_digest(std::string_view image) {
  const auto baked = util::env_var_nonempty("TLVN_ENGINE_IMAGE_DIGEST");
  if (!baked) return std::unexpected(std::string("TLVN_ENGINE_IMAGE_DIGEST is required for process runtime"));
  if (*baked != image) return std::unexpected(fmt::format("engine mismatch: baked={}, requested={}", *baked, image));
  return {};
}

}  // namespace tlvn::engine
