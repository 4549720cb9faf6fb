#pragma once
// Stage operations: every cmd:stage_resources runs as one, registered under
// its operationId in the registry of the process's command state for as long
// as the staging runs (a staging goes on across reconnects, and the next
// connection's commands must find it).
// The operation carries what the transfers consult while they run (the rate
// limiter, the connection limit, the extra sources) and the gate through which
// every unit of transfer work checks in and out (work permits), so that a
// cancellation stops new work and the operation finishes once the running
// work has drained.
//
//   auto op = StageOperation::create(target, new_bandwidth_limiter(rate), connections);
//   if (auto inserted = ctx.state->part<StageOperationRegistry>().insert(id, op); !inserted || !*inserted) ...
//   StageOperationGuard guard(ctx.state, id, op, ctx.executor);
//   ... auto permit = check_transfer_cancelled(op); if (!permit) fail with permit.error() ...
//   guard.finish();
//
// Locks: the registry's first, then an operation's own; none is held across
// a wait. `cancelled` and `state` are read without a lock.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/command_state.hpp"
#include "core/model_target_lock.hpp"
#include "core/wake_all_signal.hpp"
#include "stage_operation/model_ref.hpp"
#include "transfer_rules/bandwidth_limiter.hpp"

namespace tlvn::staging {

inline constexpr std::string_view kTransferCancelledText = "Model transfer cancelled by the operator";
inline constexpr std::string_view kStageRegistryUnavailableText = "stage operation registry is unavailable";
inline constexpr std::uint64_t kDefaultMaxConnections = 8;

struct ModelTarget {
  std::string repo_id;
  TargetStorage target_storage = TargetStorage::Primary;
  bool operator==(const ModelTarget&) const = default;
};

// The most parallel connections of an operation's ranged downloads.
class ConnectionLimit {
 public:
  // 0 stands for the default of 8.
  explicit ConnectionLimit(std::uint64_t limit);
  ConnectionLimit(const ConnectionLimit&) = delete;
  ConnectionLimit& operator=(const ConnectionLimit&) = delete;

  [[nodiscard]] std::uint64_t limit() const;
  [[nodiscard]] std::uint64_t active() const;
  // Wakes the waiters: a raised limit lets them in at once.
  void set_limit(std::uint64_t limit);
  // One slot when `active` is below the limit now.
  [[nodiscard]] bool try_take();
  // `count` slots at once when that many are free now; else none.
  [[nodiscard]] bool try_take(std::uint64_t count);
  // The limit less the slots in use, 0 when over the limit.
  [[nodiscard]] std::uint64_t free_slots() const;
  // Waits for `changed` until a slot is free, then takes it.
  [[nodiscard]] boost::asio::awaitable<void> take();
  // Lowers `active` by `count`, never below 0, and wakes the waiters.
  void give_back(std::uint64_t count);

  WakeAllSignal changed;

 private:
  mutable std::mutex mutex_;
  std::uint64_t limit_;
  std::uint64_t active_ = 0;
};

class WorkPermit;
class StageOperation;
[[nodiscard]] std::expected<WorkPermit, std::string> check_transfer_cancelled(
    const std::shared_ptr<StageOperation>& op);
void release_counted_slot(WorkPermit& permit);
void finish_stage_operation(const std::string& id, const std::shared_ptr<StageOperation>& op);
void mark_stage_operation_cancelled(StageOperation& op);

enum class StageOperationState : std::uint8_t { Running, Finished, Abandoned };
[[nodiscard]] std::string_view stage_operation_state_text(StageOperationState s);  // "running", ...

class StageOperation {
 public:
  [[nodiscard]] static std::shared_ptr<StageOperation> create(ModelTarget target,
                                                              std::shared_ptr<transfer::BandwidthLimiter> limiter,
                                                              std::uint64_t max_connections);
  StageOperation(ModelTarget target, std::shared_ptr<transfer::BandwidthLimiter> limiter,
                 std::uint64_t max_connections);
  StageOperation(const StageOperation&) = delete;
  StageOperation& operator=(const StageOperation&) = delete;

  const ModelTarget target;
  const std::shared_ptr<transfer::BandwidthLimiter> limiter;
  const std::shared_ptr<ConnectionLimit> connections;

  // Sources added while the operation runs, in the order they came; one the
  // list already holds (an earlier one of the same call too) is skipped.
  // Yields how many were appended.
  std::uint64_t add_extra_sources(const std::vector<ModelSourceRef>& sources);
  [[nodiscard]] std::vector<ModelSourceRef> extra_sources() const;

  // Holds the target's lock until the operation finishes.
  void hold_target_lock(ModelTargetGuard guard);
  [[nodiscard]] bool holds_target_lock() const;

  // Work permits held now, and whether new ones are admitted.
  [[nodiscard]] std::uint64_t active_work() const;
  [[nodiscard]] bool accepting_work() const;

  [[nodiscard]] bool cancelled() const { return cancelled_.load(); }
  [[nodiscard]] StageOperationState state() const { return state_.load(); }

  WakeAllSignal cancel_signal;
  WakeAllSignal work_changed;
  WakeAllSignal ended;

 private:
  friend std::expected<WorkPermit, std::string> check_transfer_cancelled(const std::shared_ptr<StageOperation>&);
  friend void release_counted_slot(WorkPermit& permit);
  friend void finish_stage_operation(class StageOperationRegistry& registry, const std::string& id,
                                     const std::shared_ptr<StageOperation>& op);
  friend void mark_stage_operation_cancelled(StageOperation& op);
  friend class StageOperationGuard;

  mutable std::mutex extra_mutex_;
  std::vector<ModelSourceRef> extra_sources_;
  mutable std::mutex target_mutex_;
  std::optional<ModelTargetGuard> target_lock_;
  mutable std::mutex work_mutex_;
  std::uint64_t active_ = 0;
  bool accepting_ = true;
  std::atomic<bool> cancelled_{false};
  std::atomic<StageOperationState> state_{StageOperationState::Running};
};

// Proof that one unit of transfer work of an operation is under way; holds
// the operation. Given back when dropped.
class WorkPermit {
 public:
  WorkPermit(WorkPermit&& other) noexcept : op_(std::move(other.op_)) {}
  WorkPermit& operator=(WorkPermit&& other) noexcept;
  WorkPermit(const WorkPermit&) = delete;
  WorkPermit& operator=(const WorkPermit&) = delete;
  ~WorkPermit() { release_counted_slot(*this); }

  // Null once given back.
  [[nodiscard]] const std::shared_ptr<StageOperation>& operation() const { return op_; }

 private:
  friend std::expected<WorkPermit, std::string> check_transfer_cancelled(const std::shared_ptr<StageOperation>&);
  friend void release_counted_slot(WorkPermit& permit);
  explicit WorkPermit(std::shared_ptr<StageOperation> op) : op_(std::move(op)) {}
  std::shared_ptr<StageOperation> op_;
};

// A permit while the operation accepts work; else "Model transfer cancelled
// by the operator".
[[nodiscard]] std::expected<WorkPermit, std::string> check_transfer_cancelled(
    const std::shared_ptr<StageOperation>& op);
// Gives a permit back (once; later calls do nothing) and wakes `work_changed`.
void release_counted_slot(WorkPermit& permit);

class StageOperationRegistry {
 public:
  // False when the id is taken (the entry stays as it was).
  [[nodiscard]] std::expected<bool, std::string> insert(const std::string& id, std::shared_ptr<StageOperation> op);
  [[nodiscard]] std::shared_ptr<StageOperation> find(const std::string& id) const;
  // Every entry, by id.
  [[nodiscard]] std::vector<std::pair<std::string, std::shared_ptr<StageOperation>>> list() const;
  // Removes the entry of `id` only when it is `op` itself.
  bool remove_if_same(const std::string& id, const StageOperation* op);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<StageOperation>> entries_;
};

// Removes the registration from `registry` when it is this very operation,
// releases the target lock, sets `state` finished and wakes `ended`. Never
// fails.
void finish_stage_operation(StageOperationRegistry& registry, const std::string& id,
                            const std::shared_ptr<StageOperation>& op);
// No new permits, `cancelled` set, `cancel_signal` woken. Idempotent.
void mark_stage_operation_cancelled(StageOperation& op);
[[nodiscard]] boost::asio::awaitable<void> wait_stage_operation_cancelled(std::shared_ptr<StageOperation> op);
[[nodiscard]] boost::asio::awaitable<void> wait_stage_operation_idle(std::shared_ptr<StageOperation> op);
// Until `state` is finished or abandoned.
[[nodiscard]] boost::asio::awaitable<void> wait_stage_operation_ended(std::shared_ptr<StageOperation> op);
// The background end of a staging run dropped before it finished; it keeps
// the command state whose registry lists the operation.
[[nodiscard]] boost::asio::awaitable<void> stage_operation_cleanup_task(CommandStatePtr state, std::string id,
                                                                        std::shared_ptr<StageOperation> op);

// Held by a staging run from its registration to its end. Dropped while
// still armed (the run's task was cancelled or destroyed), it cancels the
// operation and, while the io_context runs on the dropping thread, spawns the
// cleanup task there; otherwise (the runtime is stopping) the operation is
// left "abandoned" with its registration and target lock, and an error is
// logged.
class StageOperationGuard {
 public:
  // `state` holds the registry the operation is listed in.
  StageOperationGuard(CommandStatePtr state, std::string id, std::shared_ptr<StageOperation> op,
                      boost::asio::any_io_executor executor);
  StageOperationGuard(const StageOperationGuard&) = delete;
  StageOperationGuard& operator=(const StageOperationGuard&) = delete;
  ~StageOperationGuard();

  void finish();
  [[nodiscard]] const std::string& id() const { return id_; }
  [[nodiscard]] const std::shared_ptr<StageOperation>& operation() const { return op_; }

 private:
  CommandStatePtr state_;
  std::string id_;
  std::shared_ptr<StageOperation> op_;
  boost::asio::any_io_executor executor_;
  bool disarmed_ = false;
};

}  // namespace tlvn::staging
