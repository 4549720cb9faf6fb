#include "benchmark/bench_leftover_engines.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <string_view>

#include "core/engine_runtime.hpp"
#include "core/handover_flags.hpp"
#include "core/log.hpp"
#include "docker/running_containers.hpp"

namespace tlvn::benchmark {
namespace asio = boost::asio;

namespace {

const log::Logger kLeftoverLog("bench.leftover");

constexpr std::string_view kBenchEnginePrefix = "bench-infer-";

asio::awaitable<void> remove_after_handover(docker::DockerClient client, std::vector<std::string> ids) {
  auto completed = wait_until_flag([] { return handover_completed(); });
  co_await std::move(completed);
  auto remove = remove_bench_engines(std::move(client), std::move(ids));
  co_await std::move(remove);
}

}  // namespace

asio::awaitable<std::vector<std::string>> list_bench_engines(docker::DockerClient client) {
  docker::ListContainersOptions options;
  options.all = true;
  auto listing = client.list_containers(options);
  auto listed = co_await std::move(listing);
  std::vector<std::string> ids;
  if (!listed) {
    kLeftoverLog.warn("cannot list leftover benchmark engines", {{"error", listed.error().display()}});
    co_return ids;
  }
  for (const auto& container : *listed) {
    if (!container.id || container.names.empty()) continue;
    if (docker::strip_leading_slashes(container.names.front()).starts_with(kBenchEnginePrefix))
      ids.push_back(*container.id);
  }
  co_return ids;
}

asio::awaitable<void> remove_bench_engines(docker::DockerClient client, std::vector<std::string> ids) {
  for (const auto& id : ids) {
    docker::RemoveContainerOptions options;
    options.force = true;
    auto remove = client.remove_container(id, options);
    if (auto removed = co_await std::move(remove); !removed) {
      // Gone already (its own worker's clean-up got there first) is no failure.
      if (removed.error().status_code() != 404)
        kLeftoverLog.warn("cannot remove leftover benchmark engine",
                          {{"container_id", id}, {"error", removed.error().display()}});
      continue;
    }
    kLeftoverLog.info("removed leftover benchmark engine", {{"container_id", id}});
  }
}

asio::awaitable<void> reclaim_leftover_bench_engines(bool handover_replacement) {
  if (is_process_runtime()) co_return;
  auto client = docker::connect_docker();
  if (!client) co_return;
  auto listing = list_bench_engines(*client);
  auto ids = co_await std::move(listing);
  if (ids.empty()) co_return;
  if (!handover_replacement) {
    auto remove = remove_bench_engines(*client, std::move(ids));
    co_await std::move(remove);
    co_return;
  }
  asio::co_spawn(co_await asio::this_coro::executor, remove_after_handover(*client, std::move(ids)), asio::detached);
}

}  // namespace tlvn::benchmark
