#include "core/model_target_lock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

#include "core/context_waiters.hpp"
#include "core/use_tuple.hpp"

namespace tlvn {

namespace asio = boost::asio;

namespace {
// A waiter is woken by one message on its own channel; `granted` (under the
// target's mutex) says the permit was handed to it, which a cancelled waiter
// must pass on.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : wake(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  bool granted = false;
};
}  // namespace

struct ModelTargetMutex : std::enable_shared_from_this<ModelTargetMutex> {
  std::mutex mutex;
  bool held = false;
  std::deque<std::shared_ptr<Waiter>> waiters;

  ModelTargetGuard guard() { return ModelTargetGuard(shared_from_this()); }

  // Hands the permit to the first waiter, or frees it. Called with `mutex` held.
  void pass_on() {
    if (waiters.empty()) {
      held = false;
      return;
    }
    auto next = std::move(waiters.front());
    waiters.pop_front();
    next->granted = true;
    (void)next->wake.try_send(boost::system::error_code{});
  }
};

ModelTargetGuard::~ModelTargetGuard() {
  if (!lock_) return;
  std::lock_guard hold(lock_->mutex);
  lock_->pass_on();
}

std::string_view model_target_kind_text(ModelTargetKind kind) {
  return kind == ModelTargetKind::Primary ? "primary" : "shared";
}

ModelTargetLockRegistry::ModelTargetLockRegistry() : entries_(std::make_shared<Entries>()) {}

ModelTargetLock ModelTargetLockRegistry::lock(const ModelTargetKey& key) const {
  // The NUL after the kind keeps (kind, name) pairs apart whatever the name holds.
  std::string text(model_target_kind_text(key.kind));
  text += '\0';
  text += key.name;
  std::lock_guard hold(entries_->mutex);
  auto& map = entries_->map;
  std::erase_if(map, [](const auto& entry) { return entry.second.expired(); });
  if (auto it = map.find(text); it != map.end())
    if (auto live = it->second.lock()) return live;
  auto created = std::make_shared<ModelTargetMutex>();
  map[std::move(text)] = created;
  return created;
}

std::size_t ModelTargetLockRegistry::entry_count() const {
  std::lock_guard hold(entries_->mutex);
  return entries_->map.size();
}

ModelTargetLock new_unregistered_target_lock() { return std::make_shared<ModelTargetMutex>(); }

std::optional<ModelTargetGuard> try_acquire_model_target_lock(const ModelTargetLock& lock) {
  std::lock_guard hold(lock->mutex);
  if (lock->held) return std::nullopt;
  lock->held = true;
  return lock->guard();
}

std::size_t model_target_lock_waiters(const ModelTargetLock& lock) {
  std::lock_guard hold(lock->mutex);
  return lock->waiters.size();
}

namespace {
// A waiter's place in the queue, owned by the waiting frame alone: when the
// frame goes without resuming (its executor's context destroyed while it
// waits) the place is given up with it, and a permit already handed to it
// goes on to the next waiter. The queue never keeps a waiter, and with it a
// channel of that context, past the frame. When the context shuts down, a
// waiter not yet handed the permit leaves the queue first, so no release on
// another thread rings a channel the context is abandoning.
class QueuedWaiter final : public detail::ContextWaiter {
 public:
  QueuedWaiter(ModelTargetLock lock, std::shared_ptr<Waiter> waiter)
      : lock_(std::move(lock)),
        waiter_(std::move(waiter)),
        context_(asio::query(waiter_->wake.get_executor(), asio::execution::context)) {
    tracked_ = detail::track_context_waiter(context_, *this);
  }
  QueuedWaiter(const QueuedWaiter&) = delete;
  QueuedWaiter& operator=(const QueuedWaiter&) = delete;
  ~QueuedWaiter() override {
    if (waiter_) {
      std::lock_guard hold(lock_->mutex);
      leave();
    }
    if (tracked_) detail::untrack_context_waiter(context_, *this);
  }

  // False when the context has already shut down: the frame must not wait.
  [[nodiscard]] bool tracked() const { return tracked_; }

  void detach() override {
    std::lock_guard hold(lock_->mutex);
    // A permit handed before the shutdown rang the channel then; it goes on
    // when the frame goes.
    if (waiter_ && !waiter_->granted) std::erase(lock_->waiters, waiter_);
  }

  // Settles the wait that ended with `ec`: the guard when the permit is this
  // waiter's and the wait was not cancelled.
  std::optional<ModelTargetGuard> settle(const boost::system::error_code& ec) {
    std::lock_guard hold(lock_->mutex);
    if (waiter_->granted && !ec) {
      waiter_.reset();
      return lock_->guard();
    }
    // Cancelled just as the permit arrived: it goes to the next waiter.
    leave();
    waiter_.reset();
    return std::nullopt;
  }

 private:
  // Called with the lock's mutex held.
  void leave() {
    if (waiter_->granted)
      lock_->pass_on();
    else
      std::erase(lock_->waiters, waiter_);
  }

  ModelTargetLock lock_;
  std::shared_ptr<Waiter> waiter_;
  asio::execution_context& context_;
  bool tracked_ = false;
};
}  // namespace

asio::awaitable<std::optional<ModelTargetGuard>> acquire_model_target_lock_async(ModelTargetLock lock) {
  const auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor);
  {
    std::lock_guard hold(lock->mutex);
    if (!lock->held) {
      lock->held = true;
      co_return lock->guard();
    }
    lock->waiters.push_back(waiter);
  }
  QueuedWaiter queued(lock, waiter);
  if (!queued.tracked()) co_return queued.settle(asio::error::operation_aborted);
  auto wait = waiter->wake.async_receive(use_tuple);
  auto [ec] = co_await std::move(wait);
  co_return queued.settle(ec);
}

asio::awaitable<std::optional<ModelTargetPairGuard>> acquire_model_target_pair_async(ModelTargetLockRegistry locks,
                                                                                     std::string repo_id) {
  auto taking_primary = acquire_model_target_lock_async(locks.lock({repo_id, ModelTargetKind::Primary}));
  auto primary = co_await std::move(taking_primary);
  if (!primary) co_return std::nullopt;
  auto taking_shared = acquire_model_target_lock_async(locks.lock({std::move(repo_id), ModelTargetKind::Shared}));
  auto shared = co_await std::move(taking_shared);
  if (!shared) co_return std::nullopt;
  co_return ModelTargetPairGuard{std::move(*primary), std::move(*shared)};
}

}  // namespace tlvn
