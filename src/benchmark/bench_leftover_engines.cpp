#include "benchmark/bench_leftover_engines.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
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

// Until every engine of the list is removed or gone, for the life of the
// process: the list is the start's, so nothing of this worker's own is on it.
asio::awaitable<void> keep_removing(docker::DockerClient client, std::vector<std::string> ids, ClockPtr clock,
                                   RemovedEngine removed) {
  std::chrono::seconds pause = kLeftoverRemovalRetryFirst;
  while (!ids.empty()) {
    kLeftoverLog.warn("leftover benchmark engines remain; trying again",
                      {{"count", ids.size()}, {"retry_in_s", static_cast<std::int64_t>(pause.count())}});
    auto sleep = clock->sleep(pause);
    co_await std::move(sleep);
    pause = std::min(pause * 2, kLeftoverRemovalRetryMost);
    auto remove = remove_bench_engines(client, std::move(ids), removed);
    ids = co_await std::move(remove);
  }
}

asio::awaitable<void> remove_after_handover(docker::DockerClient client, std::vector<std::string> ids, ClockPtr clock,
                                           RemovedEngine removed) {
  auto completed = wait_until_flag([] { return handover_completed(); });
  co_await std::move(completed);
  auto remove = remove_bench_engines(client, std::move(ids), removed);
  auto failed = co_await std::move(remove);
  auto retry = keep_removing(std::move(client), std::move(failed), std::move(clock), std::move(removed));
  co_await std::move(retry);
}

}  // namespace

namespace {

using FirstPass = std::shared_ptr<engine::EarlierEngines>;

std::vector<std::string> bench_engine_ids(const std::vector<docker::ContainerSummary>& listed,
                                          std::int64_t created_until) {
  std::vector<std::string> ids;
  for (const auto& container : listed) {
    if (!container.id || container.names.empty() || container.created > created_until) continue;
    if (docker::strip_leading_slashes(container.names.front()).starts_with(kBenchEnginePrefix))
      ids.push_back(*container.id);
  }
  return ids;
}

// Every container, in any state; none when Docker cannot list them or, in
// the first pass, has not by its deadline.
asio::awaitable<std::optional<std::vector<docker::ContainerSummary>>> list_every_container(docker::DockerClient client,
                                                                                          const FirstPass& first_pass) {
  docker::ListContainersOptions options;
  options.all = true;
  auto listing = engine::within_first_pass(first_pass, client.list_containers(options));
  auto listed = co_await std::move(listing);
  if (!listed) {
    kLeftoverLog.warn("cannot list leftover benchmark engines",
                      {{"error", "Docker did not answer within the start's limit"}});
    co_return std::nullopt;
  }
  if (!*listed) {
    kLeftoverLog.warn("cannot list leftover benchmark engines", {{"error", listed->error().display()}});
    if (first_pass) first_pass->unlisted();
    co_return std::nullopt;
  }
  co_return std::move(**listed);
}

// One forced removal: true once Docker has removed the engine or finds it
// gone. In the first pass, cut at its deadline (and not told as answered);
// the pass is told a refusal apart from a removal.
asio::awaitable<bool> remove_bench_engine(docker::DockerClient client, std::string id, RemovedEngine removed,
                                          FirstPass first_pass) {
  docker::RemoveContainerOptions options;
  options.force = true;
  auto remove = engine::within_first_pass(first_pass, client.remove_container(id, options));
  auto done = co_await std::move(remove);
  if (!done) {
    kLeftoverLog.warn("cannot remove leftover benchmark engine",
                      {{"container_id", id}, {"error", "Docker did not answer within the start's limit"}});
    co_return false;
  }
  // Gone already (its own worker's clean-up got there first) is no failure.
  const bool gone = *done || done->error().status_code() == 404;
  if (gone && removed) removed(id);
  // Refused, it still stands on its GPUs.
  if (first_pass && gone) first_pass->answered(id);
  if (first_pass && !gone) first_pass->refused(id);
  if (!gone) {
    kLeftoverLog.warn("cannot remove leftover benchmark engine",
                      {{"container_id", id}, {"error", done->error().display()}});
  } else if (*done) {
    kLeftoverLog.info("removed leftover benchmark engine", {{"container_id", id}});
  }
  co_return gone;
}

// Every removal asked for at once: a Docker slow to remove one keeps no
// other waiting.
asio::awaitable<std::vector<std::string>> remove_engines_at_once(docker::DockerClient client,
                                                                 std::vector<std::string> ids, RemovedEngine removed,
                                                                 FirstPass first_pass) {
  if (ids.empty()) co_return ids;
  const auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, remove_bench_engine(client, {}, removed, first_pass), asio::deferred));
  std::vector<Op> removals;
  removals.reserve(ids.size());
  for (const auto& id : ids)
    removals.push_back(asio::co_spawn(executor, remove_bench_engine(client, id, removed, first_pass), asio::deferred));
  auto all = asio::experimental::make_parallel_group(std::move(removals))
                 .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  auto [order, errors, gone] = co_await std::move(all);
  std::vector<std::string> failed;
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (errors[i] || !gone[i]) failed.push_back(std::move(ids[i]));
  co_return failed;
}

}  // namespace

asio::awaitable<std::optional<std::vector<std::string>>> list_bench_engines(docker::DockerClient client,
                                                                            std::int64_t created_until) {
  auto listing = list_every_container(std::move(client), nullptr);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::nullopt;
  co_return bench_engine_ids(*listed, created_until);
}

asio::awaitable<std::vector<std::string>> remove_bench_engines(docker::DockerClient client,
                                                               std::vector<std::string> ids, RemovedEngine removed) {
  auto removing = remove_engines_at_once(std::move(client), std::move(ids), std::move(removed), nullptr);
  co_return co_await std::move(removing);
}

namespace {

struct Leftovers {
  docker::DockerClient client;
  std::vector<std::string> ids;
};

// Docker's list of the leftovers; none when Docker cannot be reached (its
// socket not there yet, say) or cannot list them.
asio::awaitable<std::optional<Leftovers>> take_list(std::int64_t created_until, bool handover_replacement = false,
                                                   FirstPass first_pass = nullptr) {
  auto client = docker::connect_docker();
  if (!client) {
    kLeftoverLog.warn("cannot list leftover benchmark engines", {{"error", client.error()}});
    if (first_pass) first_pass->unlisted();
    co_return std::nullopt;
  }
  auto listing = list_every_container(*client, first_pass);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::nullopt;
  auto ids = bench_engine_ids(*listed, created_until);
  // A replacement removes nothing before its handover is complete: no
  // launch of its own waits for the old process's engines.
  if (first_pass) first_pass->listed(*listed, handover_replacement ? std::vector<std::string>{} : ids);
  co_return Leftovers{std::move(*client), std::move(ids)};
}

asio::awaitable<void> act_on(Leftovers leftovers, bool handover_replacement, ClockPtr clock, RemovedEngine removed,
                             FirstPass first_pass = nullptr) {
  if (leftovers.ids.empty()) co_return;
  const auto executor = co_await asio::this_coro::executor;
  if (!handover_replacement) {
    auto remove = remove_engines_at_once(leftovers.client, std::move(leftovers.ids), removed, std::move(first_pass));
    auto failed = co_await std::move(remove);
    if (!failed.empty())
      asio::co_spawn(executor, keep_removing(leftovers.client, std::move(failed), std::move(clock), std::move(removed)),
                     asio::detached);
    co_return;
  }
  asio::co_spawn(executor,
                 remove_after_handover(leftovers.client, std::move(leftovers.ids), std::move(clock), std::move(removed)),
                 asio::detached);
}

// Until one listing succeeds, 5 s doubling to 300 s: a leftover never listed
// would keep its GPUs for the process's life. A listing this late may show
// this worker's own benchmark engines, made since its start: only those
// created by then are leftovers.
asio::awaitable<void> list_until_listed(bool handover_replacement, ClockPtr clock, std::int64_t started,
                                       RemovedEngine removed) {
  std::chrono::seconds pause = kLeftoverRemovalRetryFirst;
  for (;;) {
    kLeftoverLog.warn("trying again to list leftover benchmark engines",
                      {{"retry_in_s", static_cast<std::int64_t>(pause.count())}});
    auto sleep = clock->sleep(pause);
    co_await std::move(sleep);
    pause = std::min(pause * 2, kLeftoverRemovalRetryMost);
    auto take = take_list(started);
    auto listed = co_await std::move(take);
    if (!listed) continue;
    auto act = act_on(std::move(*listed), handover_replacement, clock, std::move(removed));
    co_await std::move(act);
    co_return;
  }
}

}  // namespace

asio::awaitable<void> reclaim_leftover_bench_engines(bool handover_replacement, ClockPtr clock, RemovedEngine removed,
                                                     std::shared_ptr<engine::EarlierEngines> first_pass) {
  if (is_process_runtime()) co_return;
  if (!clock) clock = real_clock();
  if (first_pass && !first_pass->deadline()) first_pass.reset();
  const std::int64_t started = clock->unix_millis() / 1000;
  auto take = take_list(started, handover_replacement, first_pass);
  auto listed = co_await std::move(take);
  if (!listed) {
    asio::co_spawn(co_await asio::this_coro::executor,
                   list_until_listed(handover_replacement, clock, started, std::move(removed)), asio::detached);
    co_return;
  }
  auto act = act_on(std::move(*listed), handover_replacement, std::move(clock), std::move(removed),
                    std::move(first_pass));
  co_await std::move(act);
}

}  // namespace tlvn::benchmark
