// The node's self-update by handover against a plain restart, under the same
// wrk load through a front standing in for the controller's inference proxy
// (testing/handover_harness): two built keyed workers in one private mount
// namespace, the fake controller's handover script, the stand-in engine whose
// route both processes learn from the node's Docker listing.
//
//   handover: cmd:host_update, the replacement registers, the controller
//             checks both gateways and sends cmd:handover_drain, the old
//             process drains and exits, the replacement takes the node lock.
//   restart:  SIGTERM, then a new worker on the same ports; the front is
//             left as it is.
//
// Prints for the handover the time from cmd:handover_drain to the old
// process's exit and from there to the replacement's node lock; for both,
// the refused or failed requests (wrk's socket errors and non-2xx answers),
// the longest gap between two successful answers and the health port's
// longest gap; last, the ratio of failed requests, handover / restart.
// Needs root, nginx-light, minisign and wrk (scripts/install-deps).
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "handover_harness/handover_rig.hpp"

namespace {

using namespace std::chrono_literals;
using tlvn::testing::HandoverRig;
using tlvn::testing::WrkRun;

// The load of both runs: eight connections, each pausing 2 ms between requests.
constexpr int kConnections = 8;
constexpr int kPauseMs = 2;
// Load before the change and after it settled.
constexpr auto kSteady = 3s;

struct Run {
  WrkRun::Figures wrk;
  tlvn::testing::FrontCounts front;
  std::chrono::milliseconds health_gap{0};
  [[nodiscard]] std::uint64_t failed() const { return wrk.socket_errors + wrk.non_2xx; }
};

std::string url_of(HandoverRig& rig) {
  return "http://127.0.0.1:" + std::to_string(rig.front().port()) + rig.engine_path();
}

long long ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The first worker started and the front's counts cleared, or the worker's
// log on stderr.
bool start_worker(HandoverRig& rig) {
  if (!rig.start_worker()) {
    std::fprintf(stderr, "the worker did not start:\n%s\n", rig.worker_log().c_str());
    return false;
  }
  rig.front().reset();
  return true;
}

std::optional<Run> handover_run() {
  HandoverRig rig;
  if (!start_worker(rig)) return std::nullopt;
  WrkRun wrk(url_of(rig), kConnections, kPauseMs, 600s);
  std::this_thread::sleep_for(kSteady);
  const std::string generation = rig.start_handover();
  if (generation.empty()) return std::nullopt;
  const auto drained = rig.authorise_drain(generation);
  if (!drained.is_object() || drained.value("success", false) != true) {
    std::fprintf(stderr, "cmd:handover_drain failed: %s\n%s\n", drained.dump().c_str(), rig.worker_log().c_str());
    return std::nullopt;
  }
  const auto exit = rig.node().wait_exit(120s);
  if (!rig.node().wait_for_frames("worker:handover_complete", 1, 60s)) {
    std::fprintf(stderr, "no worker:handover_complete:\n%s\n", rig.worker_log().c_str());
    return std::nullopt;
  }
  std::this_thread::sleep_for(kSteady);
  Run run{wrk.stop(), rig.front().counts(), rig.health_longest_gap()};
  const auto marks = rig.marks();
  fmt::print("handover: old process exit status {}\n", exit ? std::to_string(*exit) : std::string("none"));
  if (marks.drain_sent && marks.old_exited && marks.replacement_locked) {
    fmt::print("handover: cmd:handover_drain to the old process's exit  {:6} ms\n",
               ms(*marks.old_exited - *marks.drain_sent));
    fmt::print("handover: old process's exit to the replacement's lock  {:6} ms\n",
               ms(*marks.replacement_locked - *marks.old_exited));
  }
  return run;
}

std::optional<Run> restart_run() {
  HandoverRig rig;
  if (!start_worker(rig)) return std::nullopt;
  WrkRun wrk(url_of(rig), kConnections, kPauseMs, 600s);
  std::this_thread::sleep_for(kSteady);
  const auto stopped_at = std::chrono::steady_clock::now();
  (void)rig.node().stop();
  if (!rig.start_worker()) {
    std::fprintf(stderr, "the new worker did not start:\n%s\n", rig.worker_log().c_str());
    return std::nullopt;
  }
  fmt::print("restart: SIGTERM to the new worker relaying            {:6} ms\n",
             ms(std::chrono::steady_clock::now() - stopped_at));
  std::this_thread::sleep_for(kSteady);
  return Run{wrk.stop(), rig.front().counts(), rig.health_longest_gap()};
}

void print(const char* name, const Run& r) {
  fmt::print("{:9} {:8} answered  {:6} failed (socket errors {}, non-2xx {})  longest gap {:6} ms  health port {:6} ms\n",
             name, r.front.succeeded, r.failed(), r.wrk.socket_errors, r.wrk.non_2xx, r.front.longest_gap.count(),
             r.health_gap.count());
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "needs root (a private mount namespace per node)\n");
    return 1;
  }
  fmt::print("wrk -t1 -c{} with a {} ms pause per connection, {} s before and after each change\n", kConnections,
             kPauseMs, kSteady.count());
  const auto handover = handover_run();
  const auto restart = restart_run();
  if (!handover || !restart) return 1;
  print("handover", *handover);
  print("restart", *restart);
  const double ratio = restart->failed() == 0 ? (handover->failed() == 0 ? 1.0 : INFINITY)
                                              : static_cast<double>(handover->failed()) / restart->failed();
  fmt::print("failed requests handover/restart: {:.4f}\n", ratio);
  return 0;
}
