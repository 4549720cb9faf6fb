/*
 * Watches Docker for one controller connection and keeps the GPU reservations in line with the
 * running managed containers. The watchdog coroutine ticks at a fixed period and works in one of
 * two modes, set by whether it was given a client. With one, it publishes the managed containers
 * and reconciles the reservations; without one, it probes the daemon until it answers, asks for a
 * reconnect and ends. The listing and reconciling coroutines share no state of their own and can
 * be called alone.
 */
#include "docker/docker_watchdog.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <limits>

#include "core/log.hpp"
#include "core/race.hpp"
#include "core/use_tuple.hpp"

namespace tlvn::docker {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr log::Logger kDockerWatchdogLog{"tolvane_worker::docker"};

// Running containers only; the managed names are picked out afterwards.
ListContainersOptions running_only() {
  ListContainersOptions o;
  o.all = false;
  o.filters["status"] = {"running"};
  return o;
}

asio::awaitable<bool> probe_daemon(DockerClientSettings settings, std::chrono::milliseconds limit) {
  // The client's own request limit is lowered too: 30 s against a probe limit of 2 s becomes 2 s.
  // A shorter request limit is kept.
  settings.request_timeout = std::min(settings.request_timeout, limit);
  auto client = DockerClient::create(std::move(settings));
  if (!client) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await tlvn::race(client->ping(), timer.async_wait(use_tuple));
  // Index 0 means the ping ended before the timer; it must also have succeeded. A timer that ends
  // first counts as no answer.
  co_return outcome.index() == 0 && std::get<0>(outcome).has_value();
}

}  // namespace

asio::awaitable<std::vector<ManagedContainer>> list_managed_containers(DockerClient client) {
  auto listing = try_list_managed_containers(std::move(client));
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::vector<ManagedContainer>{};
  co_return std::move(*listed);
}

asio::awaitable<std::optional<std::vector<ManagedContainer>>> try_list_managed_containers(DockerClient client) {
  ListContainersOptions options;
  options.all = true;
  auto listed = co_await client.list_containers(std::move(options));
  std::vector<ManagedContainer> out;
  if (!listed) co_return std::nullopt;
  for (auto& c : *listed) {
    if (c.names.empty()) continue;
    // The name is a view into c.names, so it is copied into the result while c still exists;
    // moving c.id does not touch it.
    std::string_view name = strip_leading_slashes(c.names.front());
    if (!is_managed_container_name(name) || !c.id) continue;
    out.push_back({std::move(*c.id), std::string(name)});
  }
  co_return out;
}

std::optional<std::uint32_t> parse_gpu_index(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Checking for digits first refuses "", "+", "++3", "-1" and GPU UUIDs. What is left for
  // from_chars to refuse is overflow: "+3" gives 3, while "4294967296" is one too large and gives
  // nothing.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

asio::awaitable<void> reconcile_gpu_reservations(DockerClient client, std::shared_ptr<GpuReservations> reservations) {
  if (!reservations) co_return;
  auto listed = co_await client.list_containers(running_only());
  // A failed listing must end here. Going on with an empty list would tell the registry that no
  // container runs, and it would mark every container reservation as released.
  if (!listed) co_return;

  std::vector<std::string> running;
  for (auto& c : *listed) {
    if (c.names.empty() || !c.id) continue;
    if (!is_managed_container_name(strip_leading_slashes(c.names.front()))) continue;
    running.push_back(std::move(*c.id));
  }
  // Each id is kept once, so that a container listed twice is not passed on twice: b, a, b becomes
  // a, b.
  std::sort(running.begin(), running.end());
  running.erase(std::unique(running.begin(), running.end()), running.end());

  // The registry's lock is held inside this call only, never across the
  // inspections below.
  const auto fresh = reservations->release_stopped_containers(running);

  for (const auto& id : fresh) {
    auto inspected = co_await client.inspect_container(id);
    // The container may have gone since the listing. It gets no entry, so if it still runs at the
    // next pass the registry returns it again and it is inspected again.
    if (!inspected) continue;
    std::vector<std::uint32_t> gpus;
    for (const auto& request : inspected->device_requests) {
      for (const auto& device : request.device_ids) {
        if (auto index = parse_gpu_index(device)) gpus.push_back(*index);
      }
    }
    // A container without numeric device ids gets no entry either, and so is inspected at each
    // pass while it runs.
    if (!gpus.empty()) reservations->reserve_container(id, std::move(gpus));
  }
}

// The mode is fixed for the life of the task, as client is not assigned again: after a recovery,
// it is the reconnect that has to lead to a task with a client. With a client, running must not be
// null.
asio::awaitable<void> docker_watchdog(std::optional<DockerClient> client, std::function<void()> reconnect,
                                      std::shared_ptr<GpuReservations> reservations,
                                      std::shared_ptr<RunningContainers> running, DockerWatchdogOptions options) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  const auto probe_settings = options.probe_settings ? *options.probe_settings : DockerClientSettings::from_env();

  // An interval whose first tick is immediate; ticks missed during a long
  // pass follow one another at once, as the deadlines below lie in the past.
  auto next_tick = std::chrono::steady_clock::now();
  bool first = true;
  for (;;) {
    timer.expires_at(next_tick);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return;  // the connection aborted the task
    // Counted from the planned tick, not from now. With a period of 60 s and a first pass of 150
    // s, the ticks due at 60 and 120 follow at once and the one at 180 is on time again.
    next_tick += options.period;

    if (client) {
      if (!first) running->publish(co_await list_managed_containers(*client));
      co_await reconcile_gpu_reservations(*client, reservations);
    } else if (!first) {
      if (co_await probe_daemon(probe_settings, options.probe_limit)) {
        kDockerWatchdogLog.warn("docker recovered — reconnecting to refresh worker capabilities");
        if (reconnect) reconnect();
        co_return;
      }
    }
    first = false;
  }
}

}  // namespace tlvn::docker
