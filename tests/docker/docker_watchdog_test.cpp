// The managed-container listing, GPU reservation reconciliation and the
// watchdog, against the fake engine. Periods are scaled down to milliseconds.
#include "docker/docker_watchdog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "fake_docker/fake_docker_server.hpp"
#include "run_coroutine.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace tlvn::docker {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::FakeContainer;
using testing::FakeDockerServer;
using testing::FakeReply;
using testing::LogCapture;
using testing::RecordedRequest;
using testing::run_coroutine;
using testing::TempDir;

// A model of the GPU reservation registry's container rules, recording calls.
class ModelReservations : public GpuReservations {
 public:
  // A process entry belongs to no container, so the release pass leaves it alone. Released entries
  // stay in the map with the flag set, which lets a test tell "released" from "never reserved".
  struct Entry {
    std::vector<std::uint32_t> gpus;
    bool process = false;
    bool released = false;
  };

  // Answers with the running ids that have no entry yet, in the order given, and marks as released
  // each container entry whose id is not in `running`. An empty `running` would therefore release
  // every container entry, which is why a failed listing must not reach this call.
  std::vector<std::string> release_stopped_containers(const std::vector<std::string>& running) override {
    std::lock_guard lock(mu);
    release_calls.push_back(running);
    std::vector<std::string> fresh;
    for (const auto& id : running)
      if (!entries.contains(id)) fresh.push_back(id);
    for (auto& [id, e] : entries) {
      if (!e.process && !e.released && std::find(running.begin(), running.end(), id) == running.end()) {
        e.released = true;
      }
    }
    return fresh;
  }

  // An empty list leaves no entry behind, so such a container counts as new again on the next call
  // to release_stopped_containers. A second reservation for the same id replaces the first.
  void reserve_container(const std::string& id, std::vector<std::uint32_t> gpus) override {
    std::lock_guard lock(mu);
    if (!gpus.empty()) entries[id] = {std::move(gpus), false, false};
  }

  // Held by both overrides. The tests read the two containers below without it, but only once
  // run_coroutine has returned.
  std::mutex mu;
  std::map<std::string, Entry> entries;
  std::vector<std::vector<std::string>> release_calls;
};

class WatchdogTest : public ::testing::Test {
 protected:
  DockerClientSettings settings() const {
    DockerClientSettings s;
    s.socket_path = fake.socket_path().string();
    return s;
  }
  DockerClient client() const { return *DockerClient::create(settings()); }
  // Where the watchdog publishes the managed containers.
  std::shared_ptr<RunningContainers> running = std::make_shared<RunningContainers>();

  // Listings are told apart by their `all` query: "true" comes from the managed-container listing,
  // "false" from the reconciliation's listing of running containers.
  std::size_t count_listings(const std::string& all) const {
    std::size_t n = 0;
    for (const auto& r : fake.requests_for("/containers/json")) n += r.query.at("all") == all;
    return n;
  }

  // Runs the watchdog without a client: true when it ends by itself within
  // `limit`, false when the limit passes first.
  static bool watchdog_without_client_ends(std::function<void()> reconnect, const DockerWatchdogOptions& options,
                                           std::chrono::milliseconds limit) {
    // The captures live in the closure, not in the coroutine frame. That is enough here because
    // the closure lasts to the end of the full expression, and run_coroutine finishes within it.
    return run_coroutine([&]() -> asio::awaitable<bool> {
      asio::steady_timer guard(co_await asio::this_coro::executor, limit);
      // The || operator cancels the side that loses, so the watchdog does not outlive the guard.
      // Index 0 is the left operand, which means the watchdog returned by itself.
      auto outcome = co_await (docker_watchdog(std::nullopt, reconnect, nullptr, std::make_shared<RunningContainers>(), options) ||
                               guard.async_wait(asio::use_awaitable));
      co_return outcome.index() == 0;
    }());
  }

  // Declared before the fake engine because the socket path is built from it, and destroyed after
  // it, so the directory outlasts the server using it.
  TempDir dir;
  FakeDockerServer fake{dir / "docker.sock"};
};

// Polls `done` every 10 ms, for at most 30 s.
asio::awaitable<bool> poll_until(std::function<bool()> done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The condition is tested before the clock, so one that already holds returns true without any
  // wait. The timer suspends this coroutine instead of blocking the thread, which leaves the
  // watchdog on the same executor free to run.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    timer.expires_after(10ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// A container needs an id and a name, and its first name decides: all leading slashes go
// ("//infer-a" becomes "infer-a") and the prefix is matched with regard to case, so "Recipe-upper"
// is dropped. The expected z9, a1, g7 is the reply's own order, not a sorted one.
TEST_F(WatchdogTest, ListingKeepsManagedContainersInDockerOrder) {
  fake.on("GET", "/containers/json",
          FakeReply::json(200, nlohmann::json::array({
                                   {{"Id", "z9"}, {"Names", {"/recipe-b"}}},
                                   {{"Id", "a1"}, {"Names", {"//infer-a", "/other"}}},
                                   {{"Id", "c3"}, {"Names", {"/tlvn-app-webui"}}},
                                   {{"Id", "d4"}, {"Names", nlohmann::json::array()}},
                                   {{"Id", "e5"}},
                                   {{"Names", {"/recipe-noid"}}},
                                   {{"Id", "f6"}, {"Names", {"/Recipe-upper"}}},
                                   {{"Id", "g7"}, {"Names", {"/bench-infer-x", "/recipe-alias"}}},
                               })));
  auto listed = run_coroutine(list_managed_containers(client()));
  EXPECT_EQ(listed, (std::vector<ManagedContainer>{{"z9", "recipe-b"}, {"a1", "infer-a"}, {"g7", "bench-infer-x"}}));
  // All requests are counted here, not just listings, so this also shows that no container is
  // inspected. Empty filters are still sent, as "{}".
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query.at("all"), "true");
  EXPECT_EQ(seen[0].query.at("size"), "false");
  EXPECT_EQ(seen[0].query.at("filters"), "{}");
}

TEST_F(WatchdogTest, FailedListingYieldsNothing) {
  fake.on("GET", "/containers/json", FakeReply::error(500, "boom"));
  EXPECT_TRUE(run_coroutine(list_managed_containers(client())).empty());
}

// One leading plus and leading zeros are accepted, while spaces, a minus, a second plus and other
// text are not. The upper limit is that of 32 bits: 4294967295 is read, and 4294967296 gives no
// index instead of wrapping to 0.
TEST(GpuIndex, ParsesUnsignedDecimalOnly) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> index;
  };
  const Case cases[] = {{"0", 0u},          {"+1", 1u}, {"007", 7u}, {"4294967295", 4294967295u},
                        {"4294967296", {}}, {"-1", {}}, {"+", {}},   {"", {}},
                        {"GPU-8e1c2f", {}}, {" 1", {}}, {"1 ", {}},  {"++1", {}}};
  for (const auto& c : cases) EXPECT_EQ(parse_gpu_index(c.text), c.index) << c.text;
}

TEST_F(WatchdogTest, ReconcileReservesNewWorkloadsAndReleasesStoppedOnes) {
  // Each row stands for one case: indices mixed with a UUID, UUIDs only, no GPUs, already
  // reserved, a name that is not a workload's, and a workload that has exited.
  fake.set_containers({
      {.id = "new-gpus", .name = "recipe-a", .gpu_device_ids = {"0", "+1", "GPU-8e1c"}},
      {.id = "new-uuids", .name = "infer-b", .gpu_device_ids = {"GPU-1", "GPU-2"}},
      {.id = "new-none", .name = "engine-test-c"},
      {.id = "known", .name = "bench-infer-d", .gpu_device_ids = {"5"}},
      {.id = "app", .name = "tlvn-app-e", .gpu_device_ids = {"3"}},
      {.id = "stopped", .name = "recipe-f", .state = "exited", .gpu_device_ids = {"2"}},
  });
  auto registry = std::make_shared<ModelReservations>();
  // "gone" is not among the engine's containers and so must be released. "proc" is missing there
  // too, but as a process entry it must survive.
  registry->entries["known"] = {{5}, false, false};
  registry->entries["gone"] = {{6}, false, false};
  registry->entries["proc"] = {{7}, true, false};

  run_coroutine(reconcile_gpu_reservations(client(), registry));

  ASSERT_EQ(registry->release_calls.size(), 1u);
  // The ids arrive sorted, not in listing order. "app" is left out by its name and "stopped" by
  // the status filter.
  EXPECT_EQ(registry->release_calls[0], (std::vector<std::string>{"known", "new-gpus", "new-none", "new-uuids"}));
  // "0" and "+1" become 0 and 1, and the UUID is skipped without spoiling the rest. With UUIDs
  // only, as in "new-uuids", no index is left and nothing is reserved.
  EXPECT_EQ(registry->entries.at("new-gpus").gpus, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_FALSE(registry->entries.contains("new-uuids"));
  EXPECT_FALSE(registry->entries.contains("new-none"));
  EXPECT_FALSE(registry->entries.contains("app"));
  EXPECT_TRUE(registry->entries.at("gone").released);
  EXPECT_FALSE(registry->entries.at("proc").released);
  EXPECT_FALSE(registry->entries.at("known").released);

  // Running listing with the status filter; only containers new to the registry are inspected.
  auto listings = fake.requests_for("/containers/json");
  ASSERT_EQ(listings.size(), 1u);
  EXPECT_EQ(listings[0].query.at("all"), "false");
  EXPECT_EQ(listings[0].query.at("filters"), R"({"status":["running"]})");
  EXPECT_TRUE(fake.requests_for("/containers/known/json").empty());
  EXPECT_EQ(fake.requests_for("/containers/new-gpus/json").size(), 1u);
}

// A failed listing says nothing about what runs. Treating it as an empty list would release
// "gone", so the registry must not be called at all.
TEST_F(WatchdogTest, ReconcileChangesNothingWhenTheListingFails) {
  fake.on("GET", "/containers/json", FakeReply::error(500, "boom"));
  auto registry = std::make_shared<ModelReservations>();
  registry->entries["gone"] = {{6}, false, false};
  run_coroutine(reconcile_gpu_reservations(client(), registry));
  EXPECT_TRUE(registry->release_calls.empty());
  EXPECT_FALSE(registry->entries.at("gone").released);
}

// A container can be listed and then be removed before it is inspected. The 404 costs only that
// container its reservation, and the others are still handled.
TEST_F(WatchdogTest, ReconcileSkipsContainersThatCannotBeInspected) {
  fake.set_containers({{.id = "vanishing", .name = "recipe-a", .gpu_device_ids = {"0"}},
                       {.id = "steady", .name = "recipe-b", .gpu_device_ids = {"1"}}});
  fake.on("GET", "/containers/vanishing/json", FakeReply::error(404, "No such container: vanishing"));
  auto registry = std::make_shared<ModelReservations>();
  run_coroutine(reconcile_gpu_reservations(client(), registry));
  EXPECT_FALSE(registry->entries.contains("vanishing"));
  EXPECT_EQ(registry->entries.at("steady").gpus, std::vector<std::uint32_t>{1});
}

TEST_F(WatchdogTest, WithClientReconcilesAtOnceThenPublishesEveryPeriod) {
  fake.set_containers({{.id = "bb", .name = "recipe-x", .state = "exited"},
                       {.id = "aa", .name = "infer-y"},
                       {.id = "cc", .name = "tlvn-app-z"}});
  auto registry = std::make_shared<ModelReservations>();
  std::atomic<int> reconnects{0};
  const auto period = 100ms;

  const auto start = std::chrono::steady_clock::now();
  DockerWatchdogOptions options{.period = period};
  std::function<void()> reconnect = [&] { ++reconnects; };
  // Three reconciliations and two publications need three ticks, at 0, 100 and 200 ms, hence the
  // lower bound of two periods on the elapsed time further down.
  std::function<bool()> done = [&] { return count_listings("true") >= 2 && count_listings("false") >= 3; };
  const bool reached = run_coroutine([&]() -> asio::awaitable<bool> {
    auto outcome = co_await (docker_watchdog(client(), reconnect, registry, running, options) || poll_until(done));
    // Index 1 alone is not enough: poll_until also finishes when its deadline passes, but then
    // with false. Index 0 would mean the watchdog returned although it has a client.
    co_return outcome.index() == 1 && std::get<1>(outcome);
  }());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(reached);

  // First tick: reconciliation only; later ticks: publication, then reconciliation.
  auto seen = fake.requests_for("/containers/json");
  ASSERT_GE(seen.size(), 5u);
  const char* expected[] = {"false", "true", "false", "true", "false"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(seen[i].query.at("all"), expected[i]) << i;
  EXPECT_GE(elapsed, 2 * period);

  auto snapshot = running->snapshot();
  // The exited "bb" is published too, since this listing covers stopped containers. The fake was
  // given "bb" first, so the snapshot is sorted by id.
  EXPECT_EQ(snapshot.containers, (std::vector<ManagedContainer>{{"aa", "infer-y"}, {"bb", "recipe-x"}}));
  EXPECT_EQ(snapshot.digest, "6d90685915ca3fc6");
  EXPECT_EQ(reconnects, 0);
  EXPECT_TRUE(fake.requests_for("/_ping").empty());
}

TEST_F(WatchdogTest, FailedListingPublishesAnEmptySnapshot) {
  // Without an earlier snapshot the list would be empty from the start, and the condition below
  // would hold before the watchdog had done anything.
  running->publish({{"old", "recipe-old"}});
  fake.on("GET", "/containers/json", FakeReply::error(500, "boom"));
  auto registry = std::make_shared<ModelReservations>();
  DockerWatchdogOptions options{.period = 50ms};
  std::function<bool()> done = [&] { return running->snapshot().containers.empty(); };
  const bool reached = run_coroutine([&]() -> asio::awaitable<bool> {
    auto outcome = co_await (docker_watchdog(client(), nullptr, registry, running, options) || poll_until(done));
    co_return outcome.index() == 1 && std::get<1>(outcome);
  }());
  ASSERT_TRUE(reached);
  // An empty list has a digest of its own, not an empty string.
  EXPECT_EQ(running->snapshot().digest, "cbf29ce484222325");
  EXPECT_TRUE(registry->release_calls.empty());
}

TEST_F(WatchdogTest, WithoutClientProbesAfterOnePeriodAndReconnectsOnce) {
  LogCapture logs;
  std::atomic<int> reconnects{0};
  const auto period = 150ms;

  DockerWatchdogOptions options{.period = period, .probe_settings = settings()};
  const auto start = std::chrono::steady_clock::now();
  const bool ended = watchdog_without_client_ends([&] { ++reconnects; }, options, 30s);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  ASSERT_TRUE(ended);
  EXPECT_EQ(reconnects, 1);
  EXPECT_GE(elapsed, period);
  auto seen = fake.requests();
  // The single ping is the only request of any kind: without a client the watchdog neither lists
  // nor inspects containers.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1.45/_ping");
  std::size_t warnings = 0;
  for (const auto& l : logs.matching("docker recovered — reconnecting to refresh worker capabilities")) {
    warnings += l.find("WARN") != std::string::npos;
  }
  EXPECT_EQ(warnings, 1u);
}

TEST_F(WatchdogTest, WithoutClientKeepsProbingUntilTheDaemonAnswers) {
  // First probe hangs past its limit, the second is refused, the third answers.
  std::atomic<int> pings{0};
  // Only a good answer counts as recovery. The silent first ping has to be given up at the probe
  // limit, and the 500 must lead to another try, not to a reconnect.
  fake.on("GET", "/_ping", [&](const RecordedRequest&) {
    switch (++pings) {
      case 1: {
        FakeReply r;
        r.never = true;
        return r;
      }
      case 2:
        return FakeReply::error(500, "starting");
      default:
        return FakeReply::text(200, "OK");
    }
  });
  std::atomic<int> reconnects{0};
  // A probe limit that an answering daemon meets on a loaded machine.
  const auto period = 300ms;
  DockerWatchdogOptions options{.period = period, .probe_limit = 2s, .probe_settings = settings()};
  const auto start = std::chrono::steady_clock::now();
  const bool ended = watchdog_without_client_ends([&] { ++reconnects; }, options, 30s);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(ended);
  EXPECT_EQ(pings, 3);
  EXPECT_EQ(reconnects, 1);
  // Each of the three probes comes after a wait of one period, so 900 ms is the least this can
  // take. The silent probe adds its own limit on top.
  EXPECT_GE(elapsed, 3 * period);
}

TEST_F(WatchdogTest, WithoutClientAndWithoutSocketNothingIsSignalled) {
  std::atomic<int> reconnects{0};
  DockerClientSettings absent;
  absent.socket_path = (dir / "absent.sock").string();
  DockerWatchdogOptions options{.period = 30ms, .probe_settings = absent};
  // The 200 ms leave room for several 30 ms periods, so the result covers repeated failed probes.
  // False means the watchdog was still running when the limit passed.
  EXPECT_FALSE(watchdog_without_client_ends([&] { ++reconnects; }, options, 200ms));
  EXPECT_EQ(reconnects, 0);
}

}  // namespace
}  // namespace tlvn::docker
