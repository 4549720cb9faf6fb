/*
 * Admits and counts the parallel work of a staging run and ends the run once that work has
 * drained. Transfers get a permit from check_transfer_cancelled, and giving it back lowers the
 * operation's count and wakes work_changed. A guard dropped early closes admission, and its
 * cleanup task waits for the count to reach 0 before it removes the registration and frees the
 * target lock. The waits here share one order: register with the signal, test the condition, then
 * suspend. The notifying side changes the state first and notifies afterwards, so no wake-up is
 * lost in between.
 */
#include "stage_operation/stage_operation.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "core/log.hpp"

namespace tlvn::staging {

namespace asio = boost::asio;

namespace {

constexpr log::Logger kStageOpsLog{"tolvane_worker::staging::operations"};

// Why no cleanup can run from the dropping thread, or nothing when it can:
// the cleanup needs the io_context to run it, and a context that is being
// stopped or torn down runs nothing more.
template <class Executor>
std::optional<std::string> io_context_missing(const Executor& io_executor) {
  if (io_executor.context().stopped()) return "the io_context has stopped";
  // True only while this thread is inside a run or poll call of that context. A guard destroyed
  // together with the context fails here even if stopped() is still false, and so does one dropped
  // on an unrelated thread.
  if (!io_executor.running_in_this_thread())
    return "the io_context is not running on the dropping thread (it is shutting down)";
  return std::nullopt;
}

// Yields the reason as text, or nullopt when a cleanup can be spawned. target<T>() matches only
// the exact wrapped type, so the executor that tracks outstanding work needs a lookup of its own
// beside the plain one. A strand is judged by its inner executor: being on the context's thread is
// enough, being inside the strand is not required.
std::optional<std::string> cleanup_runtime_missing(const asio::any_io_executor& executor) {
  using Plain = asio::io_context::executor_type;
  using Tracked =
      std::decay_t<decltype(asio::prefer(std::declval<Plain>(), asio::execution::outstanding_work.tracked))>;
  if (!executor) return "no executor was given to the stage operation";
  if (const auto* plain = executor.target<Plain>()) return io_context_missing(*plain);
  if (const auto* tracked = executor.target<Tracked>()) return io_context_missing(*tracked);
  if (const auto* strand = executor.target<asio::strand<Plain>>())
    return io_context_missing(strand->get_inner_executor());
  return "the stage operation's executor does not run on an io_context";
}

}  // namespace

ConnectionLimit::ConnectionLimit(std::uint64_t limit) : limit_(limit == 0 ? kDefaultMaxConnections : limit) {}

std::uint64_t ConnectionLimit::limit() const {
  std::lock_guard hold(mutex_);
  return limit_;
}

std::uint64_t ConnectionLimit::active() const {
  std::lock_guard hold(mutex_);
  return active_;
}

// Stores the value as given, so a 0 admits nobody here, while the constructor turns it into the
// default. Lowering the limit takes no slot back: `active` may stay above it until holders give
// theirs back.
void ConnectionLimit::set_limit(std::uint64_t limit) {
  {
    std::lock_guard hold(mutex_);
    limit_ = limit;
  }
  changed.notify_all();
}

bool ConnectionLimit::try_take() {
  std::lock_guard hold(mutex_);
  if (active_ >= limit_) return false;
  ++active_;
  return true;
}

// All or nothing. The first test keeps the unsigned subtraction from wrapping, and comparing with
// the difference avoids an overflowing sum. With limit 8 and 6 active, a count of 2 passes and 3
// fails; once the limit drops to 4, even a count of 0 is refused.
bool ConnectionLimit::try_take(std::uint64_t count) {
  std::lock_guard hold(mutex_);
  if (active_ > limit_ || count > limit_ - active_) return false;
  active_ += count;
  return true;
}

std::uint64_t ConnectionLimit::free_slots() const {
  std::lock_guard hold(mutex_);
  return active_ >= limit_ ? 0 : limit_ - active_;
}

asio::awaitable<void> ConnectionLimit::take() {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // Registered before the attempt: a slot given back between a failed try_take and the wait
    // still wakes this waiter. A wake-up promises nothing, since all waiters compete for the slot,
    // so the losers go round again.
    auto registration = changed.register_waiter(executor);
    if (try_take()) co_return;
    co_await registration.wait();
  }
}

void ConnectionLimit::give_back(std::uint64_t count) {
  {
    std::lock_guard hold(mutex_);
    // Clamped because the counter is unsigned: giving back 5 with 3 active leaves 0 instead of
    // wrapping to a huge number that would block every taker.
    active_ = count > active_ ? 0 : active_ - count;
  }
  changed.notify_all();
}

std::string_view stage_operation_state_text(StageOperationState s) {
  switch (s) {
    case StageOperationState::Running:
      return "running";
    case StageOperationState::Finished:
      return "finished";
    case StageOperationState::Abandoned:
      return "abandoned";
  }
  // Reached only by a value outside the enumeration.
  return "running";
}

StageOperation::StageOperation(ModelTarget target_in, std::shared_ptr<transfer::BandwidthLimiter> limiter_in,
                               std::uint64_t max_connections)
    : target(std::move(target_in)),
      limiter(std::move(limiter_in)),
      connections(std::make_shared<ConnectionLimit>(max_connections)) {}

std::shared_ptr<StageOperation> StageOperation::create(ModelTarget target,
                                                       std::shared_ptr<transfer::BandwidthLimiter> limiter,
                                                       std::uint64_t max_connections) {
  return std::make_shared<StageOperation>(std::move(target), std::move(limiter), max_connections);
}

namespace {

// Any origin equals any origin; peers by base URL, upstreams by URL. The
// grant of a peer does not count: a source is one place to fetch from.
bool same_extra_source(const ModelSourceRef& a, const ModelSourceRef& b) {
  // Equal indexes mean both hold the same alternative, so the std::get calls on `b` below cannot
  // throw.
  if (a.index() != b.index()) return false;
  if (const auto* peer = std::get_if<PeerSource>(&a)) return peer->base_url == std::get<PeerSource>(b).base_url;
  if (const auto* upstream = std::get_if<UpstreamSource>(&a)) return upstream->url == std::get<UpstreamSource>(b).url;
  return true;
}

}  // namespace

// The lock spans the whole call, so two concurrent calls cannot both append the same source. Each
// candidate is compared with the growing list; a peer offered again under a known base URL leaves
// the first entry, with its grant, in place.
std::uint64_t StageOperation::add_extra_sources(const std::vector<ModelSourceRef>& sources) {
  std::lock_guard hold(extra_mutex_);
  std::uint64_t added = 0;
  for (const auto& source : sources) {
    const bool held = std::any_of(extra_sources_.begin(), extra_sources_.end(),
                                  [&](const ModelSourceRef& s) { return same_extra_source(s, source); });
    if (held) continue;
    extra_sources_.push_back(source);
    ++added;
  }
  return added;
}

std::vector<ModelSourceRef> StageOperation::extra_sources() const {
  std::lock_guard hold(extra_mutex_);
  return extra_sources_;
}

void StageOperation::hold_target_lock(ModelTargetGuard guard) {
  std::lock_guard hold(target_mutex_);
  target_lock_.reset();
  target_lock_.emplace(std::move(guard));
}

bool StageOperation::holds_target_lock() const {
  std::lock_guard hold(target_mutex_);
  return target_lock_.has_value();
}

std::uint64_t StageOperation::active_work() const {
  std::lock_guard hold(work_mutex_);
  return active_;
}

bool StageOperation::accepting_work() const {
  std::lock_guard hold(work_mutex_);
  return accepting_;
}

WorkPermit& WorkPermit::operator=(WorkPermit&& other) noexcept {
  if (this != &other) {
    // The slot held so far goes back first; overwriting op_ alone would leave the old operation's
    // count too high for it ever to become idle.
    release_counted_slot(*this);
    op_ = std::move(other.op_);
  }
  return *this;
}

// Admission and count change under the mutex that also guards the closing of admission. Once
// mark_stage_operation_cancelled has returned, the count can therefore only fall, and an observed
// 0 is final.
std::expected<WorkPermit, std::string> check_transfer_cancelled(const std::shared_ptr<StageOperation>& op) {
  std::lock_guard hold(op->work_mutex_);
  if (!op->accepting_) return std::unexpected(std::string(kTransferCancelledText));
  ++op->active_;
  return WorkPermit(op);
}

void release_counted_slot(WorkPermit& permit) {
  // Emptying op_ makes a second call, or the destructor after an explicit release, do nothing. The
  // local pointer keeps the operation alive through the notification even if the permit was its
  // last owner.
  auto op = std::move(permit.op_);
  if (!op) return;
  {
    std::lock_guard hold(op->work_mutex_);
    if (op->active_ > 0) --op->active_;
  }
  op->work_changed.notify_all();
}

// A taken id is reported as a false value, not as an error, so callers must check both the
// expected and the bool inside it.
std::expected<bool, std::string> StageOperationRegistry::insert(const std::string& id,
                                                                std::shared_ptr<StageOperation> op) {
  std::lock_guard hold(mutex_);
  return entries_.try_emplace(id, std::move(op)).second;
}

std::shared_ptr<StageOperation> StageOperationRegistry::find(const std::string& id) const {
  std::lock_guard hold(mutex_);
  const auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second;
}

// A snapshot: entries may be removed right after the lock is released, but the shared pointers
// keep the listed operations alive for the reader.
std::vector<std::pair<std::string, std::shared_ptr<StageOperation>>> StageOperationRegistry::list() const {
  std::lock_guard hold(mutex_);
  return {entries_.begin(), entries_.end()};
}

// Compares the pointer as well as the id, so a late cleanup of an old operation cannot remove a
// newer one registered under the same id.
bool StageOperationRegistry::remove_if_same(const std::string& id, const StageOperation* op) {
  std::lock_guard hold(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end() || it->second.get() != op) return false;
  entries_.erase(it);
  return true;
}

void finish_stage_operation(StageOperationRegistry& registry, const std::string& id,
                            const std::shared_ptr<StageOperation>& op) {
  (void)registry.remove_if_same(id, op.get());
  {
    // Released after the slot's lock, as the registry's was before it.
    std::optional<ModelTargetGuard> released;
    std::lock_guard hold(op->target_mutex_);
    if (op->target_lock_) {
      released.emplace(std::move(*op->target_lock_));
      // A moved-from optional still has a value; without the reset holds_target_lock would go on
      // answering true.
      op->target_lock_.reset();
    }
  }
  // Set after the registration and the target lock are gone, so whoever wakes from
  // wait_stage_operation_ended on a finished operation finds both released.
  op->state_.store(StageOperationState::Finished);
  op->ended.notify_all();
}

void mark_stage_operation_cancelled(StageOperation& op) {
  {
    std::lock_guard hold(op.work_mutex_);
    op.accepting_ = false;
    op.cancelled_.store(true);
  }
  op.cancel_signal.notify_all();
}

asio::awaitable<void> wait_stage_operation_cancelled(std::shared_ptr<StageOperation> op) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto registration = op->cancel_signal.register_waiter(executor);
    if (op->cancelled()) co_return;
    co_await registration.wait();
  }
}

// Returns at once when no permit is out. While the operation still accepts work the 0 may be
// passing; it is lasting only after a cancellation. Taking the pointer by value keeps the signal
// alive while suspended.
asio::awaitable<void> wait_stage_operation_idle(std::shared_ptr<StageOperation> op) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto registration = op->work_changed.register_waiter(executor);
    if (op->active_work() == 0) co_return;
    co_await registration.wait();
  }
}

asio::awaitable<void> wait_stage_operation_ended(std::shared_ptr<StageOperation> op) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto registration = op->ended.register_waiter(executor);
    if (op->state() != StageOperationState::Running) co_return;
    co_await registration.wait();
  }
}

asio::awaitable<void> stage_operation_cleanup_task(CommandStatePtr state, std::string id,
                                                   std::shared_ptr<StageOperation> op) {
  co_await wait_stage_operation_idle(op);
  finish_stage_operation(state->part<StageOperationRegistry>(), id, op);
}

StageOperationGuard::StageOperationGuard(CommandStatePtr state, std::string id, std::shared_ptr<StageOperation> op,
                                         asio::any_io_executor executor)
    : state_(std::move(state)), id_(std::move(id)), op_(std::move(op)), executor_(std::move(executor)) {}

// Ends the run at once, without waiting for permits as the cleanup task does. A repeated call has
// no effect, and the destructor then does nothing either.
void StageOperationGuard::finish() {
  if (disarmed_) return;
  finish_stage_operation(state_->part<StageOperationRegistry>(), id_, op_);
  disarmed_ = true;
}

StageOperationGuard::~StageOperationGuard() {
  if (disarmed_ || !op_) return;
  // Comes before the cleanup is spawned: with admission still open, new permits could keep the
  // count from settling at 0.
  mark_stage_operation_cancelled(*op_);
  const auto missing = cleanup_runtime_missing(executor_);
  if (!missing) {
    // State, id and operation are copied into the task, and the id into the handler, because both
    // outlive this guard. The handler catches everything, as an exception leaving it would come
    // out of the io_context's run call.
    asio::co_spawn(executor_, stage_operation_cleanup_task(state_, id_, op_), [id = id_](std::exception_ptr error) {
      if (!error) return;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        kStageOpsLog.error("stage operation cleanup failed", {{"operation_id", id}, {"error", e.what()}});
      } catch (...) {
        kStageOpsLog.error("stage operation cleanup failed", {{"operation_id", id}});
      }
    });
    return;
  }
  // Permits may still be out and nothing is left to wait for them, so the target lock is not
  // released here. The state changes before the wake-up, which lets those waiting for the end
  // return.
  op_->state_.store(StageOperationState::Abandoned);
  op_->ended.notify_all();
  kStageOpsLog.error("stage command dropped without a cleanup runtime; target retained",
                     {{"operation_id", id_},
                      {"repo_id", op_->target.repo_id},
                      {"target_storage", target_storage_text(op_->target.target_storage)},
                      {"error", *missing}});
}

}  // namespace tlvn::staging
