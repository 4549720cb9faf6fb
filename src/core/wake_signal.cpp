#include "core/wake_signal.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>
#include <vector>

#include "core/context_waiters.hpp"
#include "core/use_tuple.hpp"

namespace tlvn {

namespace asio = boost::asio;

namespace {
using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
}  // namespace

namespace {
// One waiting frame's entry in the signal.
struct Waiter {
  Bell* bell;
  bool rung = false;  // under the signal's mutex: a notification reached it
};
}  // namespace

struct WakeSignal::State {
  std::mutex mutex;
  bool pending = false;           // under mutex
  bool gone = false;              // under mutex: the signal was destroyed
  std::vector<Waiter*> waiters;   // under mutex: the frames waiting now
};

namespace {
// The waiting frame's place in the signal; given up when the frame goes,
// however it goes, and taken away first when the frame's context shuts down,
// so no ring from another thread reaches a channel the context is abandoning.
class WaiterPlace final : public detail::ContextWaiter {
 public:
  WaiterPlace(std::shared_ptr<WakeSignal::State> state, Waiter& waiter)
      : state_(std::move(state)),
        waiter_(&waiter),
        context_(asio::query(waiter.bell->get_executor(), asio::execution::context)) {
    tracked_ = detail::track_context_waiter(context_, *this);
  }
  WaiterPlace(const WaiterPlace&) = delete;
  WaiterPlace& operator=(const WaiterPlace&) = delete;
  ~WaiterPlace() override {
    detach();
    if (tracked_) detail::untrack_context_waiter(context_, *this);
  }

  // False when the context has already shut down: the frame must not wait.
  [[nodiscard]] bool tracked() const { return tracked_; }

  void detach() override {
    std::lock_guard hold(state_->mutex);
    std::erase(state_->waiters, waiter_);
  }

 private:
  std::shared_ptr<WakeSignal::State> state_;
  Waiter* waiter_;
  asio::execution_context& context_;
  bool tracked_ = false;
};

// Under the signal's mutex: every frame waiting now is woken and leaves the
// list; a bell rings once at most.
void ring_all(WakeSignal::State& state) {
  for (Waiter* waiter : state.waiters) {
    waiter->rung = true;
    (void)waiter->bell->try_send(boost::system::error_code{});
  }
  state.waiters.clear();
}
}  // namespace

WakeSignal::WakeSignal() : state_(std::make_shared<State>()) {}

WakeSignal::~WakeSignal() {
  std::lock_guard hold(state_->mutex);
  state_->gone = true;
  ring_all(*state_);
}

void WakeSignal::notify() {
  std::lock_guard hold(state_->mutex);
  // Every frame waiting now takes this notification; with none waiting, it
  // is kept for the next wait. Several before a wait count as one.
  if (state_->waiters.empty()) {
    state_->pending = true;
    return;
  }
  ring_all(*state_);
}

asio::awaitable<void> WakeSignal::wait() {
  const auto state = state_;
  {
    std::lock_guard hold(state->mutex);
    if (std::exchange(state->pending, false)) co_return;
  }
  // The bell first: its context's channel service must be older than the
  // place's tracking service, so that the tracking shuts down first.
  Bell bell(co_await asio::this_coro::executor, 1);
  Waiter waiter{&bell};
  const WaiterPlace place(state, waiter);
  if (!place.tracked()) throw boost::system::system_error(asio::error::operation_aborted);
  {
    std::lock_guard hold(state->mutex);
    if (state->gone) throw boost::system::system_error(asio::error::operation_aborted);
    if (std::exchange(state->pending, false)) co_return;
    state->waiters.push_back(&waiter);
  }
  auto ring = bell.async_receive(use_tuple);
  auto [ec] = co_await std::move(ring);
  bool woken = false;
  {
    std::lock_guard hold(state->mutex);
    // A notification that reached this wait as it was cancelled is left for
    // the next wait.
    if (ec && waiter.rung && !state->gone) state->pending = true;
    woken = !ec && !state->gone;
  }
  if (!woken) throw boost::system::system_error(asio::error::operation_aborted);
}

bool WakeSignal::try_consume() {
  std::lock_guard hold(state_->mutex);
  return std::exchange(state_->pending, false);
}

}  // namespace tlvn
