// A fleet on one host against its controllers: links dropped while replies are
// being written must bring every node back each time, and nodes that lost the
// link together must not come back in step.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iostream>
#include <random>

#include "connection_harness.hpp"
#include "core/build_info.hpp"
#include "core/handover_flags.hpp"
#include "core/identity_store.hpp"
#include "link/session/connection_manager.hpp"

namespace tlvn::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testkit::EnvGuard;
using testkit::StubGpu;
using Frames = std::vector<testing::ReceivedFrame>;

// "cmd:test_bulk" answers with 64 KiB, so two dozen replies outgrow what the
// socket buffers of a controller that stopped reading can hold: the writer
// is stuck in a write when the link drops, and fails with it.
class BulkModule final : public Module {
 public:
  static constexpr std::array<std::string_view, 1> kKinds = {"cmd:test_bulk"};
  std::string_view name() const override { return "bulk"; }
  std::span<const std::string_view> commands() const override { return kKinds; }
  asio::awaitable<ModuleResult> handle(std::string, Json, std::shared_ptr<const ModuleContext>) override {
    co_return Json{{"blob", std::string(64 * 1024, 'b')}};
  }
  ModuleStatus status(const ModuleContext&) const override { return {"bulk", true, "ready"}; }
};

asio::awaitable<void> forever() {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await t.async_wait(asio::use_awaitable);
}

// One enrolled node: its own controller, identity folder and manager.
struct Node {
  Node(const testing::TestPki& pki, const std::filesystem::path& dir, int index)
      : controller(pki), identity_dir(dir / ("node-" + std::to_string(index))) {
    const auto client = pki.issue_client("node-" + std::to_string(index));
    EnrolledIdentity e;
    e.controller_host = "127.0.0.1";
    e.controller_port = controller.port();
    e.worker_id = "worker-" + std::to_string(index);
    e.org_id = "org";
    e.role = "worker";
    e.cert_pem = client.cert_pem;
    e.key_pem = client.key_pem;
    e.ca_pem = pki.ca_pem();
    e.spki_pin = "unused";
    e.not_after = "2030-01-01T00:00:00Z";
    EXPECT_TRUE(persist_identity(identity_dir, e).has_value());
    settings.controller_urls = {controller.url()};
    // Stops reading after the registration, the inventory and one reply:
    // later replies stall in the writer, as on a congested link.
    controller.set_read_limit(3);
  }

  // Registered on session `session`.
  bool registered(int session, std::chrono::milliseconds limit = 20s) const {
    return controller.wait_until(
        [session](const Frames& frames) {
          for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
            if (it->session < session) return false;
            if (it->session == session && it->text.starts_with(R"({"type":"worker:register")")) return true;
          }
          return false;
        },
        limit);
  }
  // At least one reply of session `session` was read: others are on their way.
  bool replying(int session) const {
    return controller.wait_until([session](const Frames& frames) {
      for (auto it = frames.rbegin(); it != frames.rend() && it->session >= session; ++it) {
        if (it->session == session && it->text.starts_with(R"({"type":"worker:command_response")")) return true;
      }
      return false;
    });
  }

  testing::FakeController controller;
  std::filesystem::path identity_dir;
  WorkerSettings settings;
  std::mutex mutex;
  std::vector<std::chrono::nanoseconds> sleeps;
};

TEST(Fleet, LinksDroppedWithRepliesInFlightBringEveryNodeBackEachTime) {
  constexpr int kNodes = 3;
  constexpr int kRounds = 200;
  (void)build_info();  // the executable's digest, on the main thread (see build_info)
  testing::TempDir dir;
  EnvGuard env;
  testkit::isolate_node_environment(env, dir.path(), "fleet-host");
  testing::TestPki pki;
  std::vector<std::unique_ptr<Node>> nodes;
  for (int i = 0; i < kNodes; ++i) nodes.push_back(std::make_unique<Node>(pki, dir.path(), i));

  auto gpu = std::make_shared<StubGpu>();
  const ModuleRegistryFactory registry = [](DockerModuleState) {
    return std::make_shared<const ModuleRegistry>(std::vector<std::shared_ptr<Module>>{std::make_shared<BulkModule>()});
  };
  asio::io_context io{3};
  for (int i = 0; i < kNodes; ++i) {
    Node& node = *nodes[i];
    ConnectionManagerOps ops;
    ops.connect = [&node, gpu, registry](std::string url, Identity identity) {
      return run_controller_connection(ConnectionTimings{.connect_timeout = 10s}, std::move(url), std::move(identity),
                                       node.settings, gpu, registry);
    };
    // Virtual time: the back-off is recorded, not slept.
    ops.sleep = [&node](std::chrono::nanoseconds d) -> asio::awaitable<void> {
      std::lock_guard lock(node.mutex);
      node.sleeps.push_back(d);
      co_return;
    };
    ops.jitter_seed = static_cast<std::uint64_t>(i + 1);
    auto manager = [](WorkerSettings s, std::filesystem::path d, ConnectionManagerOps o) -> asio::awaitable<void> {
      (void)co_await controller_connection_manager(std::move(s), std::move(d), std::move(o));
      co_await forever();
    };
    asio::co_spawn(io, manager(node.settings, node.identity_dir, std::move(ops)), asio::detached);
  }
  // Stopped and joined however the test leaves.
  struct Runner {
    asio::io_context& io;
    std::vector<std::thread> threads;
    ~Runner() {
      io.stop();
      for (auto& t : threads) t.join();
    }
  } runner{io, {}};
  for (int t = 0; t < 3; ++t) runner.threads.emplace_back([&io] { io.run(); });

  // Large, so the node takes a while to handle it: the window in which the
  // writer fails while the frame that ends the link is being handled.
  const std::string rejected = Json{
      {"type", "controller:register_rejected"},
      {"payload", {{"reason", std::string(1024 * 1024, 'r')}}},
      {"timestamp", 0}}.dump();
  std::mt19937 pacing(7);
  int returned = 0;
  for (int round = 1; round <= kRounds; ++round) {
    for (int i = 0; i < kNodes; ++i) {
      ASSERT_TRUE(nodes[i]->registered(round)) << "node " << i << " did not come back for round " << round;
      for (int c = 0; c < 24; ++c) {
        nodes[i]->controller.send_text_to(round, Json{
            {"type", "cmd:test_bulk"},
            {"requestId", "r" + std::to_string(c)},
            {"payload", Json::object()},
            {"timestamp", 0}}.dump());
      }
    }
    for (int i = 0; i < kNodes; ++i) {
      ASSERT_TRUE(nodes[i]->replying(round)) << "node " << i << ", round " << round;
      // Every other round the controller turns the node away as well, so
      // the ending frame is being handled as the writer fails.
      if (round % 2 == 0) {
        nodes[i]->controller.send_text_to(round, rejected);
        // Somewhere inside that window (not a wait for anything: the drop
        // comes at a different point of the node's handling each round).
        std::this_thread::sleep_for(std::chrono::milliseconds(pacing() % 40));
      }
      // Aimed at the round's session by number: a node that has already
      // ended it on the rejection may be registered on the next one by now
      // (its back-off is only recorded), and that one must stay up.
      nodes[i]->controller.drop_connection_to(round);
    }
    returned += kNodes;
  }
  for (int i = 0; i < kNodes; ++i) {
    ASSERT_TRUE(nodes[i]->registered(kRounds + 1)) << "node " << i << " did not come back after the last drop";
  }
  std::cout << kRounds << " rounds x " << kNodes << " nodes: " << returned << " drops, all returned\n";
}

// Forty managers whose links end at the same moment, with a controller that
// then stays down: their second attempts must not come in step.
TEST(Fleet, NodesThatDroppedTogetherSpreadTheirSecondAttempt) {
  constexpr int kNodes = 40;
  constexpr int kAttempts = 8;  // the drop, then seven failed attempts
  testing::TempDir dir;
  set_handover_active(false);
  std::vector<std::vector<std::chrono::nanoseconds>> sleeps(kNodes);
  std::mutex mutex;
  std::atomic<int> finished{0};
  asio::io_context io;
  for (int i = 0; i < kNodes; ++i) {
    const auto identity_dir = dir / ("node-" + std::to_string(i));
    EnrolledIdentity e;
    e.controller_host = "ctl.lab";
    e.controller_port = 8443;
    e.worker_id = "w" + std::to_string(i);
    e.org_id = "org";
    e.role = "worker";
    e.cert_pem = "cert";
    e.ca_pem = "ca";
    e.spki_pin = "pin";
    e.not_after = "2030-01-01T00:00:00Z";
    e.key_pem = "key";
    ASSERT_TRUE(persist_identity(identity_dir, e).has_value());
    ConnectionManagerOps ops;
    auto attempts = std::make_shared<int>(0);
    ops.connect = [attempts, &finished](std::string, Identity) -> asio::awaitable<WorkerResult<ConnectionEnd>> {
      const int n = (*attempts)++;
      if (n == 0) co_return ConnectionEnd{connection_end::Ended{}};
      if (n < kAttempts) co_return std::unexpected(WorkerError::io(util::IoError::from_errno(ECONNREFUSED)));
      ++finished;
      co_await forever();
      co_return ConnectionEnd{connection_end::Ended{}};
    };
    ops.sleep = [i, &sleeps, &mutex](std::chrono::nanoseconds d) -> asio::awaitable<void> {
      std::lock_guard lock(mutex);
      sleeps[i].push_back(d);
      co_return;
    };
    ops.jitter_seed = static_cast<std::uint64_t>(1000 + i);
    auto manager = [](WorkerSettings s, std::filesystem::path d, ConnectionManagerOps o) -> asio::awaitable<void> {
      (void)co_await controller_connection_manager(std::move(s), std::move(d), std::move(o));
    };
    WorkerSettings settings;
    settings.controller_urls = {"ctl.lab"};
    asio::co_spawn(io, manager(settings, identity_dir, std::move(ops)), asio::detached);
  }
  while (finished < kNodes) io.run_one_for(1s);
  io.stop();

  // The second attempt comes 1 s after the drop plus the first doubled
  // back-off: its spread is that of the jitter drawn at the drop.
  std::vector<std::chrono::nanoseconds> second;
  for (const auto& s : sleeps) {
    ASSERT_EQ(s.size(), static_cast<std::size_t>(kAttempts));
    second.push_back(s[0] + s[1]);
  }
  const auto [first, last] = std::minmax_element(second.begin(), second.end());
  const auto spread = std::chrono::duration_cast<std::chrono::milliseconds>(*last - *first);
  std::cout << kNodes << " nodes: second attempts spread over " << spread.count() << " ms\n";
  EXPECT_GE(spread, 500ms);

  // One node's sequence: 1 s, then doubling plus under a second, capped at 30 s.
  const auto& one = sleeps[0];
  EXPECT_EQ(one[0], 1s);
  for (std::size_t k = 1; k < one.size(); ++k) {
    const auto doubled = std::min<std::chrono::nanoseconds>(one[k - 1] * 2, 30s);
    EXPECT_GE(one[k], doubled) << k;
    EXPECT_LT(one[k], std::min<std::chrono::nanoseconds>(doubled + 1s, 30s + 1ns)) << k;
  }
  EXPECT_EQ(one.back(), 30s);
}

}  // namespace
}  // namespace tlvn::link
