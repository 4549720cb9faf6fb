#pragma once
// The run groups of the bench module: the process-wide GPU reservation, the
// per-connection registry of running groups, their cancellation and the task
// that runs one group's pipeline.
//
// Lock order: the GPU set's lock is never held together with the registry's;
// the registry's lock may be held while a token's result set is locked, never
// the other way round. The start signal is sent under the registry's lock, so
// a run task cannot reach its clean-up (which takes that lock) before its
// entry is stored.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "benchmark/bench_payloads.hpp"
#include "core/wake_all_signal.hpp"
#include "core/wake_signal.hpp"
#include "link/commands/module.hpp"
#include "link/commands/module_context.hpp"
#include "link/commands/task_handle.hpp"

namespace tlvn::benchmark {

inline constexpr std::chrono::seconds kBenchDisconnectWait{35};

class BenchGpuSet;

// The GPU ids one run group added to the process-wide set; destroying it
// takes them out again. Move-only.
class BenchGpuReservation {
 public:
  BenchGpuReservation() = default;
  BenchGpuReservation(BenchGpuReservation&& other) noexcept;
  BenchGpuReservation& operator=(BenchGpuReservation&& other) noexcept;
  BenchGpuReservation(const BenchGpuReservation&) = delete;
  BenchGpuReservation& operator=(const BenchGpuReservation&) = delete;
  ~BenchGpuReservation();

  [[nodiscard]] const std::vector<std::int64_t>& gpu_ids() const { return ids_; }
  void release();

 private:
  friend class BenchGpuSet;
  BenchGpuReservation(BenchGpuSet* set, std::vector<std::int64_t> ids) : set_(set), ids_(std::move(ids)) {}
  BenchGpuSet* set_ = nullptr;
  std::vector<std::int64_t> ids_;
};

// GPUs that some run group of this process measures on; outlives connections
// (one per process: the module context's command state).
class BenchGpuSet {
 public:
  // None when any id is already held; otherwise all of them are added.
  [[nodiscard]] std::optional<BenchGpuReservation> try_reserve(std::vector<std::int64_t> ids);
  [[nodiscard]] std::set<std::int64_t> held() const;

 private:
  friend class BenchGpuReservation;
  void release(const std::vector<std::int64_t>& ids);
  mutable std::mutex mutex_;
  std::set<std::int64_t> held_;
};

// Cancellation of one run group, read by its pipeline at any time. The
// notifier wakes only the waiters registered at that moment: a waiter
// registers, checks is_run_cancelled, then waits.
class BenchCancelToken {
 public:
  WakeAllSignal notifier;

  // Adds the result to the cancelled ones and wakes the waiters.
  void cancel_result(std::int64_t result_id);
  // Sets the group-wide flag and wakes the waiters.
  void cancel_session();
  [[nodiscard]] bool session_cancelled() const { return session_cancelled_.load(); }
  [[nodiscard]] bool result_cancelled(std::int64_t result_id) const;
  [[nodiscard]] bool is_run_cancelled(std::int64_t result_id) const {
    return session_cancelled() || result_cancelled(result_id);
  }

 private:
  std::atomic<bool> session_cancelled_{false};
  mutable std::mutex mutex_;
  std::set<std::int64_t> cancelled_results_;
};

// Set by the run task once its pipeline has ended and its entry is gone.
class BenchDoneSignal {
 public:
  void set();
  [[nodiscard]] bool done() const { return done_.load(); }
  // Completes once done() (at once when it already is).
  [[nodiscard]] boost::asio::awaitable<void> wait();

 private:
  std::atomic<bool> done_{false};
  WakeAllSignal notifier_;
};

// The one-shot start of a run task. A sender dropped without sending tells
// the task to stop before anything is launched.
struct BenchStartShared;
class BenchStartSender {
 public:
  explicit BenchStartSender(std::shared_ptr<BenchStartShared> shared) : shared_(std::move(shared)) {}
  BenchStartSender(BenchStartSender&&) noexcept = default;
  BenchStartSender(const BenchStartSender&) = delete;
  BenchStartSender& operator=(const BenchStartSender&) = delete;
  BenchStartSender& operator=(BenchStartSender&&) = delete;
  ~BenchStartSender();
  // False when the receiving task is already gone.
  [[nodiscard]] bool send();

 private:
  std::shared_ptr<BenchStartShared> shared_;
};
class BenchStartReceiver {
 public:
  explicit BenchStartReceiver(std::shared_ptr<BenchStartShared> shared) : shared_(std::move(shared)) {}
  BenchStartReceiver(BenchStartReceiver&&) noexcept = default;
  BenchStartReceiver(const BenchStartReceiver&) = delete;
  BenchStartReceiver& operator=(const BenchStartReceiver&) = delete;
  BenchStartReceiver& operator=(BenchStartReceiver&&) = delete;
  ~BenchStartReceiver();
  // True when started, false when the sender was dropped.
  [[nodiscard]] boost::asio::awaitable<bool> wait();

 private:
  std::shared_ptr<BenchStartShared> shared_;
};
[[nodiscard]] std::pair<BenchStartSender, BenchStartReceiver> make_bench_start_signal();

// What a run group's pipeline is handed. The reservation is released when
// the request is destroyed, that is when the pipeline ends.
struct BenchPipelineRequest {
  RunBenchmarkPayload payload;
  BenchGpuReservation reservation;
  std::optional<std::string> signing_key;
  std::shared_ptr<const link::ModuleContext> ctx;
  std::shared_ptr<BenchCancelToken> cancel;
};
// Runs a group to its end; every run is reported with its own complete event.
using BenchPipeline = std::function<boost::asio::awaitable<void>(BenchPipelineRequest)>;

struct BenchRunEntry {
  std::vector<std::pair<std::int64_t, std::int64_t>> runs;  // (benchmarkId, resultId) in payload order
  std::shared_ptr<BenchCancelToken> cancel;
  std::shared_ptr<BenchDoneSignal> done;
  link::TaskHandle task;
  ClockPtr clock;  // the connection's, for the disconnect deadline
};

// The run groups of one connection, by the resultId of their first run.
class BenchRunRegistry {
 public:
  [[nodiscard]] std::size_t size() const;
  // Marks every registered (benchmarkId, resultId) pair that equals the
  // given one; true when one did.
  [[nodiscard]] bool cancel_result(std::int64_t benchmark_id, std::int64_t result_id);
  struct SessionMember {
    std::shared_ptr<BenchCancelToken> cancel;
    std::shared_ptr<BenchDoneSignal> done;
  };
  // The groups holding a run of this session.
  [[nodiscard]] std::vector<SessionMember> session(std::int64_t benchmark_id) const;
  // Empties the registry, in key order.
  [[nodiscard]] std::vector<BenchRunEntry> take_all();
  // Under the lock: refuses a group holding a resultId that a registered
  // group holds ("result N is already running", the first such run), else
  // stores the entry and sends the start ("result KEY task stopped before
  // launch" when the task is gone, the entry then removed again).
  [[nodiscard]] std::expected<void, link::ModuleError> register_and_start(std::int64_t key, BenchRunEntry entry,
                                                                          BenchStartSender& start);
  void remove(std::int64_t key);

 private:
  mutable std::mutex mutex_;
  std::map<std::int64_t, BenchRunEntry> entries_;
};

// Whether a run group started, or found one of its GPUs held by another.
enum class BenchGroupStart : std::uint8_t { Started, GpuBusy };

// cmd:run_benchmark after its payload checks: reserves the GPUs, spawns the
// run task, registers the group and starts it. Yields Started or GpuBusy, or
// the plain error of a resultId already running or a task that stopped
// before launch. `payload.runs` must not be empty.
[[nodiscard]] std::expected<BenchGroupStart, link::ModuleError> start_benchmark_run_group(
    const std::shared_ptr<BenchRunRegistry>& registry, RunBenchmarkPayload payload,
    std::optional<std::string> signing_key, std::shared_ptr<const link::ModuleContext> ctx,
    const BenchPipeline& pipeline);

// The run task: waits for its start, runs the pipeline, removes its entry and
// sets its done signal. A dropped start ends it at once (reservation released,
// nothing sent, done not set).
[[nodiscard]] boost::asio::awaitable<void> run_benchmark_command(BenchPipelineRequest request,
                                                                 std::shared_ptr<BenchRunRegistry> registry,
                                                                 std::shared_ptr<BenchDoneSignal> done,
                                                                 BenchStartReceiver start, std::int64_t key,
                                                                 BenchPipeline pipeline);

// cmd:cancel_benchmark_session for a positive id: sets the session flag of
// every group of the session and waits, without a limit, until all of them
// have ended. True when there was one.
[[nodiscard]] boost::asio::awaitable<bool> cancel_benchmark_session(std::shared_ptr<BenchRunRegistry> registry,
                                                                    std::int64_t benchmark_id);

// The connection's end: takes every group out of the registry, cancels them
// and waits for their tasks under one deadline on the connection's clock.
[[nodiscard]] boost::asio::awaitable<void> cancel_all_benchmark_sessions(
    std::shared_ptr<BenchRunRegistry> registry, std::chrono::milliseconds limit = kBenchDisconnectWait);

}  // namespace tlvn::benchmark
