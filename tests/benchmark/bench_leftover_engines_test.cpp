// Benchmark engines left by an earlier worker, removed at start-up against
// the fake Engine API: only "bench-infer-" containers go, stopped ones too;
// a handover replacement takes its list at once but removes nothing until
// the handover is complete.
#include "benchmark/bench_leftover_engines.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "bench_test_support.hpp"
#include "core/handover_flags.hpp"
#include "fake_clock/manual_clock.hpp"
#include "fake_docker/fake_docker_server.hpp"

namespace tlvn::benchmark {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> removed(const testing::FakeDockerServer& docker) {
  std::vector<std::string> paths;
  for (const auto& id : {"b1", "b2", "r1", "s1"}) {
    for (const auto& r : docker.requests_for(std::string("/containers/") + id))
      if (r.method == "DELETE") {
        EXPECT_EQ(r.query.at("force"), "true");
        paths.push_back(id);
      }
  }
  return paths;
}

TEST(BenchLeftoverEngines, OnlyBenchEnginesGoAndAReplacementWaitsForTheHandoverToComplete) {
  testing::TempDir dir;
  testing::FakeDockerServer docker(dir / "docker.sock");
  docker.set_containers({{.id = "b1", .name = "bench-infer-3-5-1"},
                         {.id = "r1", .name = "recipe-7"},
                         {.id = "b2", .name = "bench-infer-4-9-2", .state = "exited"},
                         {.id = "s1", .name = "someone-elses"}});
  docker.on("DELETE", "/containers/*", testing::FakeReply::text(204, ""));
  testing::BenchEnv host("DOCKER_HOST", "unix://" + docker.socket_path().string());
  testing::BenchEnv runtime("TLVN_ENGINE_RUNTIME", std::nullopt);

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::mutex told_mu;
  std::vector<std::string> told;  // the engines the reclaim said were gone
  const auto reclaim = [&](bool replacement) {
    auto tell = [&](const std::string& id) {
      const std::lock_guard hold(told_mu);
      told.push_back(id);
    };
    auto done = boost::asio::co_spawn(io, reclaim_leftover_bench_engines(replacement, real_clock(), tell),
                                      boost::asio::use_future);
    EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
  };

  // The handover flag is process-wide and never cleared: the replacement first.
  ASSERT_FALSE(handover_completed());
  reclaim(true);
  EXPECT_EQ(docker.requests_for("/containers/json").size(), 1u);
  EXPECT_TRUE(removed(docker).empty()) << "the old process may still run them";
  // The removals of a pass run at once: each pass's tells come in any order.
  const auto told_in_pass = [&](std::size_t pass) {
    const std::lock_guard hold(told_mu);
    if (told.size() < 2 * (pass + 1)) return std::vector<std::string>{};
    std::vector<std::string> ids(told.begin() + 2 * pass, told.begin() + 2 * (pass + 1));
    std::ranges::sort(ids);
    return ids;
  };
  const std::vector<std::string> both{"b1", "b2"};
  set_handover_completed();
  EXPECT_TRUE(testing::eventually([&] { return !told_in_pass(0).empty(); }, 30s));
  EXPECT_EQ(removed(docker), both);
  EXPECT_EQ(told_in_pass(0), both) << "each pass tells what it removed";

  docker.clear_requests();
  reclaim(false);
  EXPECT_EQ(removed(docker), both);
  EXPECT_EQ(told_in_pass(1), both) << "each pass tells what it removed";
  {
    const std::lock_guard hold(told_mu);
    EXPECT_EQ(told.size(), 4u);
  }

  work.reset();
  runner.join();
}

std::size_t deletes_of(const testing::FakeDockerServer& docker, const std::string& id) {
  std::size_t n = 0;
  for (const auto& r : docker.requests_for("/containers/" + id))
    if (r.method == "DELETE") ++n;
  return n;
}

// A leftover whose removal Docker refuses keeps its GPUs: it is tried again,
// 5 s doubling to 300 s on the clock, while the worker runs, until Docker
// has removed it or finds it gone; then the retries end.
TEST(BenchLeftoverEngines, ARefusedRemovalIsTriedAgainUntilTheEngineIsGone) {
  testing::TempDir dir;
  testing::FakeDockerServer docker(dir / "docker.sock");
  docker.set_containers({{.id = "b1", .name = "bench-infer-3-5-1"}, {.id = "b2", .name = "bench-infer-4-9-2"}});
  std::atomic<int> b1_deletes{0};
  docker.on("DELETE", "/containers/b1", [&](const testing::RecordedRequest&) {
    return ++b1_deletes <= 2 ? testing::FakeReply::error(500, "driver failed to remove root filesystem")
                             : testing::FakeReply::text(204, "");
  });
  std::atomic<int> b2_deletes{0};
  docker.on("DELETE", "/containers/b2", [&](const testing::RecordedRequest&) {
    return ++b2_deletes == 1 ? testing::FakeReply::error(500, "busy")
                             : testing::FakeReply::error(404, "No such container: b2");
  });
  testing::BenchEnv host("DOCKER_HOST", "unix://" + docker.socket_path().string());
  testing::BenchEnv runtime("TLVN_ENGINE_RUNTIME", std::nullopt);
  auto clock = std::make_shared<testing::ManualClock>();

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto done = boost::asio::co_spawn(io, reclaim_leftover_bench_engines(false, clock), boost::asio::use_future);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(deletes_of(docker, "b1"), 1u);
  EXPECT_EQ(deletes_of(docker, "b2"), 1u);

  ASSERT_TRUE(testing::eventually([&] { return clock->sleeping() == 1; }, 30s));
  clock->advance(5s);
  ASSERT_TRUE(testing::eventually([&] { return deletes_of(docker, "b2") == 2 && clock->sleeping() == 1; }, 30s));
  EXPECT_EQ(deletes_of(docker, "b1"), 2u);
  clock->advance(5s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(deletes_of(docker, "b1"), 2u) << "the pause doubled";
  clock->advance(5s);
  ASSERT_TRUE(testing::eventually([&] { return deletes_of(docker, "b1") == 3; }, 30s));
  // Nothing is left to try: no further pause.
  EXPECT_TRUE(testing::eventually([&] { return clock->sleeping() == 0; }, 30s));
  EXPECT_EQ(deletes_of(docker, "b2"), 2u) << "gone counts as removed";

  work.reset();
  runner.join();
}

// A listing that fails at the start (Docker's socket not there yet, as when
// dockerd starts after the worker, or Docker refusing the listing) is tried
// again, 5 s doubling to 300 s on the clock, until one succeeds; its
// leftovers then go. A later listing leaves what was created after the start.
TEST(BenchLeftoverEngines, AListingThatFailsAtTheStartIsTriedAgainUntilOneSucceeds) {
  for (const bool socket_late : {true, false}) {
    const std::string what = socket_late ? "no socket at the start" : "listing refused";
    testing::TempDir dir;
    const auto socket = dir / "docker.sock";
    std::optional<testing::FakeDockerServer> docker;
    std::atomic<int> listings{0};
    const auto serve = [&] {
      docker.emplace(socket);
      docker->on("GET", "/containers/json", [&](const testing::RecordedRequest&) {
        if (++listings == 1 && !socket_late) return testing::FakeReply::error(500, "daemon busy");
        return testing::FakeReply::json(
            200, nlohmann::json::array({{{"Id", "b1"}, {"Names", {"/bench-infer-3-5-1"}}, {"Created", 1700000000}},
                                        {{"Id", "b2"}, {"Names", {"/bench-infer-4-9-2"}}, {"Created", 1700000003}}}));
      });
      docker->on("DELETE", "/containers/*", testing::FakeReply::text(204, ""));
    };
    if (!socket_late) serve();
    testing::BenchEnv host("DOCKER_HOST", "unix://" + socket.string());
    testing::BenchEnv runtime("TLVN_ENGINE_RUNTIME", std::nullopt);
    auto clock = std::make_shared<testing::ManualClock>();

    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto done = boost::asio::co_spawn(io, reclaim_leftover_bench_engines(false, clock), boost::asio::use_future);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << what;
    ASSERT_TRUE(testing::eventually([&] { return clock->sleeping() == 1; }, 30s)) << what;
    if (socket_late) {
      clock->advance(5s);
      ASSERT_TRUE(testing::eventually([&] { return clock->sleeping() == 1 && clock->sleeps_begun() == 2; }, 30s))
          << what;
      serve();
      clock->advance(5s);
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(listings, 0) << what << ": the second pause is 10 s";
    }
    clock->advance(5s);
    ASSERT_TRUE(testing::eventually([&] { return deletes_of(*docker, "b1") == 1; }, 30s)) << what;
    EXPECT_EQ(deletes_of(*docker, "b2"), 0u) << what << ": made after the start, by this worker";
    EXPECT_TRUE(testing::eventually([&] { return clock->sleeping() == 0; }, 30s)) << what << ": nothing left to try";

    work.reset();
    runner.join();
  }
}

}  // namespace
}  // namespace tlvn::benchmark
