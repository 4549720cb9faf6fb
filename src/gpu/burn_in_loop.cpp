/*
 * Loads one GPU in short bursts until the cancel flag is set, and gives it back once a pass finds
 * another user. A pass checks tortures and workload reservations first, then the compute
 * processes, and only then opens a session or runs a burst on the open one. An open session goes
 * with a reservation and a true held flag, and release() undoes all three.
 */
#include "gpu/burn_in_loop.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/log.hpp"

namespace tlvn::gpu {

namespace {

using namespace std::chrono_literals;

constexpr auto kWantedPause = 250ms;
constexpr auto kListFailedPause = 1s;
constexpr auto kBurst = 500ms;
constexpr auto kRetryWait = 30s;

class BurnIn {
 public:
  explicit BurnIn(BurnInInputs in) : in_(std::move(in)), host_(*in_.host) {}

  // Cancel is read only between passes, so a stop waits for the running burst or sleep to end.
  void operator()() {
    while (!in_.cancel->load()) pass();
    release();
  }

 private:
  void release() {
    if (session_) {
      session_.reset();
      tolerated_.clear();
      host_.reserve_gpu(in_.gpu_uuid, in_.label, false);
    }
    in_.held->store(false);
  }

  void pass() {
    if (in_.tortures->contains(in_.gpu_uuid) || host_.workload_holds_gpu(in_.gpu_uuid)) {
      release();
      host_.sleep(kWantedPause);
      return;
    }
    // Without a process list another user cannot be ruled out, so the GPU is given back.
    auto pids = host_.compute_process_pids(in_.gpu_uuid);
    if (!pids) {
      release();
      host_.sleep(kListFailedPause);
      return;
    }
    const std::uint32_t own = host_.process_id();
    if (!session_) {
      const bool foreign = std::ranges::any_of(*pids, [&](std::uint32_t pid) { return pid != own; });
      const bool retry_allowed = !retry_after_ || host_.monotonic_now() >= *retry_after_;
      if (foreign || !retry_allowed) {
        host_.sleep(kWantedPause);
        return;
      }
      auto opened = host_.open_test_session(in_.gpu_uuid, true);
      if (!opened) {
        log::warn("burn-in could not open the GPU", {{"gpu", in_.gpu_uuid}, {"error", opened.error()}});
        // No sleep is needed here: the next passes find the retry time ahead and pause 250 ms
        // each, still checking for other users.
        retry_after_ = host_.monotonic_now() + kRetryWait;
        return;
      }
      session_ = std::move(*opened);
      host_.reserve_gpu(in_.gpu_uuid, in_.label, true);
      in_.held->store(true);
      // What appeared while the session opened is the worker's own context.
      tolerated_ = {own};
      // With own 17, no process listed before the open and 4242 listed after it, tolerated_
      // becomes {17, 4242}. If this listing fails, only the own pid is tolerated.
      for (auto pid : host_.compute_process_pids(in_.gpu_uuid).value_or(std::vector<std::uint32_t>{})) {
        if (std::ranges::find(*pids, pid) == pids->end()) tolerated_.insert(pid);
      }
      retry_after_.reset();
      burst();
      return;
    }
    const bool foreign =
        std::ranges::any_of(*pids, [&](std::uint32_t pid) { return pid != own && !tolerated_.contains(pid); });
    if (foreign) {
      release();
      return;
    }
    burst();
  }

  void burst() {
    if (auto r = session_->burn_for(kBurst); !r) {
      log::warn("burn-in kernel failed", {{"gpu", in_.gpu_uuid}, {"error", r.error()}});
      release();
      retry_after_ = host_.monotonic_now() + kRetryWait;
    }
  }

  BurnInInputs in_;
  ReintegrationHost& host_;
  std::unique_ptr<TestSession> session_;
  std::set<std::uint32_t> tolerated_;
  std::optional<std::chrono::nanoseconds> retry_after_;
};

}  // namespace

void run_burn_in(BurnInInputs inputs) { BurnIn(std::move(inputs))(); }

}  // namespace tlvn::gpu
