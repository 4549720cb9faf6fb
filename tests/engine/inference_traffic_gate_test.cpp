// The inference traffic gate with real waiting tasks: verdicts, pressure
// pushes, relays, endpoint changes, and a stress run in which no waiter may
// sleep through an opening.
#include "engine/inference_traffic_gate.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <random>
#include <thread>

namespace tlvn::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = TrafficVerdict::Kind;

// Runs the gate that tells transfers to go, to go at a limited rate or to wait, with real
// coroutines asleep in it. The gate's answer comes from three pieces of state: what the controller
// last pushed, the relays in flight, and the registered engine endpoints. Most tests change one of
// these, compare the verdict, and then check that sleeping waiters are released with the matching
// permit. The last test repeats closing and opening under load to show that the wake-up of an
// opening reaches the waiters still arriving.
constexpr TrafficVerdict kOpen{Kind::Open, 0};
constexpr TrafficVerdict kWait{Kind::Wait, 0};

// Tasks waiting at a gate, on I/O threads of their own.
class Waiters {
 public:
  // The threads start before there is any work and stay in run() because of the work guard. The
  // gate is held by reference and must outlive this object.
  explicit Waiters(InferenceTrafficGate& gate, int threads = 1) : gate_(gate) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Dropping the guard alone would not end run() while waits are outstanding, so the context is
  // stopped as well. The joins must come before the members are destroyed, since the threads use
  // io_ and a joinable std::thread terminates the program when destroyed.
  ~Waiters() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Starts n waits and returns once all of them are registered and asleep.
  void start(std::size_t n) {
    // Counting from the present number lets start be called again while earlier waits still sleep.
    const auto before = gate_.pressure().changed.waiting();
    for (std::size_t i = 0; i < n; ++i) pending_.push_back(asio::co_spawn(io_, gate_.wait(), asio::use_future));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // A spawned wait registers itself on an I/O thread at some later moment. Without this loop a
    // test could open the gate before the waiters sleep, and would then not test the wake-up.
    while (gate_.pressure().changed.waiting() < before + n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(gate_.pressure().changed.waiting(), before + n);
  }

  // Polls with a zero timeout and leaves the futures unconsumed, so finish can still collect them.
  [[nodiscard]] bool any_done() const {
    for (const auto& f : pending_)
      if (f.wait_for(0s) == std::future_status::ready) return true;
    return false;
  }

  // The permits of every wait started so far; empty when one did not finish.
  [[nodiscard]] std::vector<TrafficPermit> finish() {
    // The timeout turns a lost wake-up into an empty list, which fails the caller's comparison
    // with n permits instead of hanging the test.
    std::vector<TrafficPermit> out;
    for (auto& f : pending_) {
      if (f.wait_for(20s) != std::future_status::ready) return {};
      out.push_back(f.get());
    }
    pending_.clear();
    return out;
  }

  asio::io_context& io() { return io_; }

 private:
  InferenceTrafficGate& gate_;
  asio::io_context io_;
  // Keeps run() from returning while no coroutine has been spawned yet.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::vector<std::future<TrafficPermit>> pending_;
};

std::vector<TrafficPermit> times(std::size_t n, TrafficPermit p) { return std::vector<TrafficPermit>(n, p); }

TEST(InferenceTrafficGate, FreshGateIsOpen) {
  InferenceTrafficGate gate;
  EXPECT_EQ(gate.check(), kOpen);
  Waiters w(gate);
  auto f = asio::co_spawn(w.io(), gate.wait(), asio::use_future);
  EXPECT_EQ(f.get(), (TrafficPermit{false, 0}));
}

TEST(InferenceTrafficGate, AnEngineHoldsTransfersUntilTheControllerSpeaks) {
  InferenceTrafficGate gate;
  gate.register_engine_endpoint(8001, "c1", "127.0.0.1");
  // With an engine registered and no push so far, the gate assumes that inference may need the
  // link.
  EXPECT_EQ(gate.check(), kWait);
  Waiters w(gate);
  w.start(3);
  EXPECT_FALSE(w.any_done());
  gate.apply_inference_pressure(false, "strict", std::nullopt);
  EXPECT_EQ(gate.check(), kOpen);
  EXPECT_EQ(w.finish(), times(3, {false, 0}));
}

TEST(InferenceTrafficGate, ActivePressureLimitsOnlyAtAThrottledFloor) {
  struct Case {
    const char* mode;
    std::optional<std::uint64_t> floor;
    TrafficVerdict verdict;
  };
  // A floor of 0 counts as no floor: the verdict is to wait, not to go on at a limit of zero.
  for (const auto& c : {Case{"throttled", 5000000, {Kind::Limited, 5000000}}, Case{"strict", 5000000, kWait},
                        Case{"throttled", std::nullopt, kWait}, Case{"throttled", 0, kWait}}) {
    InferenceTrafficGate gate;
    gate.apply_inference_pressure(true, c.mode, c.floor);
    EXPECT_EQ(gate.check(), c.verdict) << c.mode;
  }
  InferenceTrafficGate gate;
  gate.apply_inference_pressure(true, "throttled", 5000000);
  Waiters w(gate);
  auto f = asio::co_spawn(w.io(), gate.wait(), asio::use_future);
  EXPECT_EQ(f.get(), (TrafficPermit{true, 5000000}));
}

TEST(InferenceTrafficGate, ARelayLimitsOrHoldsWhateverWasPushed) {
  InferenceTrafficGate gate;
  // The push says inactive, so its floor has no effect yet. It is remembered all the same, and the
  // relay started next is limited to it.
  gate.apply_inference_pressure(false, "throttled", 1000);
  EXPECT_EQ(gate.check(), kOpen);
  gate.relay_started();
  EXPECT_EQ(gate.check(), (TrafficVerdict{Kind::Limited, 1000}));
  gate.apply_inference_pressure(false, "strict", std::nullopt);
  EXPECT_EQ(gate.check(), kWait);

  Waiters w(gate);
  w.start(4);
  // One relay is in flight already, so the count goes to 2, back to 1, and reaches 0 only at the
  // second finish, which lets the four waiters go.
  gate.relay_started();
  gate.relay_finished();  // one still in flight: nobody goes
  EXPECT_EQ(gate.check(), kWait);
  gate.relay_finished();
  EXPECT_EQ(w.finish(), times(4, {false, 0}));
  EXPECT_EQ(gate.relays_in_flight(), 0u);
}

TEST(InferenceTrafficGate, TheEndOfAConnectionForgetsOnlyThatTheControllerSpoke) {
  InferenceTrafficGate gate;
  gate.register_engine_endpoint(8001, "c1", "127.0.0.1");
  gate.apply_inference_pressure(false, "strict", std::nullopt);
  EXPECT_EQ(gate.check(), kOpen);
  // The engine is still registered, so losing the controller's word brings back the state before
  // the first push.
  gate.clear_pressure_pushed();
  EXPECT_EQ(gate.check(), kWait);

  gate.apply_inference_pressure(true, "throttled", 7);
  gate.clear_pressure_pushed();
  gate.forget_workload("c1");
  // The active flag, the mode and the floor outlive both the connection and the engine, so the old
  // push still limits transfers to 7.
  EXPECT_EQ(gate.check(), (TrafficVerdict{Kind::Limited, 7}));
}

TEST(InferenceTrafficGate, EndpointTable) {
  InferenceTrafficGate gate;
  gate.register_engine_endpoint(1, "a", "10.0.0.1");
  gate.register_engine_endpoint(2, "a", "10.0.0.1");
  gate.register_engine_endpoint(3, "b", "10.0.0.2");
  // The port is the key: the second registration replaces the host for port 3, while forgetting
  // "a" removes both of its ports.
  gate.register_engine_endpoint(3, "b", "10.0.0.3");
  gate.forget_workload("a");
  gate.forget_workload("unknown");
  EXPECT_EQ(gate.endpoints_snapshot(), (EngineEndpointTable{{3, {"b", "10.0.0.3"}}}));
  EXPECT_EQ(gate.lookup_engine_host(3), "10.0.0.3");
  EXPECT_EQ(gate.lookup_engine_host(1), std::nullopt);
  gate.replace_engine_endpoints({{5, "c", "h"}, {6, "c", "h"}});
  EXPECT_EQ(gate.endpoints_snapshot(), (EngineEndpointTable{{5, {"c", "h"}}, {6, {"c", "h"}}}));
}

TEST(InferenceTrafficGate, AFinishWithoutAStartLeavesZero) {
  InferenceTrafficGate gate;
  // An unsigned count that went below zero would wrap, and the start that follows would bring it
  // back to 0 and hide a running relay.
  gate.relay_finished();
  EXPECT_EQ(gate.relays_in_flight(), 0u);
  gate.relay_started();
  EXPECT_EQ(gate.relays_in_flight(), 1u);
  EXPECT_EQ(gate.check(), kWait);
}

TEST(InferenceTrafficGate, RemovingTheLastEngineLetsTheWaitersGo) {
  for (int how = 0; how < 2; ++how) {
    InferenceTrafficGate gate;
    gate.register_engine_endpoint(8001, "c1", "127.0.0.1");
    Waiters w(gate);
    w.start(3);
    if (how == 0)
      gate.forget_workload("c1");
    else
      gate.replace_engine_endpoints({});
    EXPECT_EQ(w.finish(), times(3, {false, 0})) << how;
  }
}

// One waiter's life in the stress run: it passes the gate once per round and counts itself in. The
// gate and the counters are passed by pointer and must outlive the coroutine.
asio::awaitable<void> wait_rounds(InferenceTrafficGate* gate, const std::atomic<int>* round,
                                  std::vector<std::atomic<int>>* passed) {
  asio::steady_timer poll(co_await asio::this_coro::executor);
  for (int r = 0; r < static_cast<int>(passed->size()); ++r) {
    // Waiting on a timer suspends the coroutine instead of blocking, as the 32 waiters share 4
    // threads. The waiters' polls are not aligned, so they reach the gate at scattered moments.
    while (round->load() < r) {
      poll.expires_after(50us);
      co_await poll.async_wait(asio::use_awaitable);
    }
    auto wait = gate->wait();
    (void)co_await std::move(wait);
    (*passed)[r].fetch_add(1);
  }
}

// Rounds of: close the gate one way, let the waiters come while another
// thread changes the state in ways that keep it closed, open it the matching
// way while waiters are still arriving. Every waiter must get through every
// round on the opening's wake-up alone.
TEST(InferenceTrafficGate, NoWaiterSleepsThroughAnOpening) {
  constexpr int kWaiters = 32;
  constexpr int kRounds = 120;
  InferenceTrafficGate gate;
  Waiters w(gate, 4);
  // Starting at -1 holds the waiters back until round 0 has closed the gate.
  std::atomic<int> round{-1};
  std::vector<std::atomic<int>> passed(kRounds);
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < kWaiters; ++i)
    tasks.push_back(asio::co_spawn(w.io(), wait_rounds(&gate, &round, &passed), asio::use_future));

  std::mt19937 rng(12345);
  for (int r = 0; r < kRounds; ++r) {
    // The 120 rounds use each of the four ways 30 times. A round ends with the gate open, and the
    // next closes it from that state.
    const int mode = r % 4;
    switch (mode) {
      case 0:
        gate.apply_inference_pressure(true, "strict", std::nullopt);
        break;
      case 1:
        gate.apply_inference_pressure(false, "strict", std::nullopt);
        gate.relay_started();
        break;
      case 2:
        // The pushes of earlier rounds must be forgotten first: while the controller's word
        // stands, a registered endpoint does not close the gate.
        gate.clear_pressure_pushed();
        gate.register_engine_endpoint(8001, "engine", "127.0.0.1");
        break;
      case 3:
        gate.clear_pressure_pushed();
        gate.replace_engine_endpoints({{8001, "engine", "127.0.0.1"}, {8002, "engine", "127.0.0.1"}});
        break;
    }
    // Must hold before the round is released, or waiters could pass without sleeping and the round
    // would prove nothing.
    ASSERT_EQ(gate.check(), kWait);
    std::atomic<bool> stop{false};
    // Changes that leave the gate closed: relays over another relay or an
    // active push, and endpoints of another engine while the controller
    // decides.
    std::thread noise([&, mode] {
      while (!stop.load()) {
        if (mode != 1) {
          // Start and finish come as a pair, so the count ends where it was and the reason the
          // gate is closed stays in place.
          gate.relay_started();
          gate.relay_finished();
        }
        if (mode < 2) {
          gate.register_engine_endpoint(9000, "other", "h");
          gate.forget_workload("other");
        }
        std::this_thread::yield();
      }
    });
    round.store(r);
    // A delay of 0 to 299 microseconds against a poll of 50 puts the opening before, among or
    // after the arrivals.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
    // The noise ends before the opening: its wake-ups would rouse a waiter
    // that slept through the opening, and hide the fault.
    stop.store(true);
    noise.join();
    switch (mode) {
      case 0:
        gate.apply_inference_pressure(false, "strict", std::nullopt);
        break;
      case 1:
        gate.relay_finished();
        break;
      case 2:
        gate.forget_workload("engine");
        break;
      case 3:
        gate.replace_engine_endpoints({});
        break;
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (passed[r].load() < kWaiters && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(100us);
    ASSERT_EQ(passed[r].load(), kWaiters) << "round " << r << " (mode " << mode << ")";
  }
  // Waits for the coroutines to end and rethrows an exception from one of them, so the counts
  // below are final.
  for (auto& t : tasks) t.get();
  EXPECT_EQ(gate.pressure().changed.waiting(), 0u);
  EXPECT_EQ(gate.relays_in_flight(), 0u);
}

}  // namespace
}  // namespace tlvn::engine
