#include "core/wake_signal.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>

#include "core/context_waiters.hpp"
#include "core/use_tuple.hpp"

namespace tlvn {

namespace asio = boost::asio;

namespace {
using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
}  // namespace

struct WakeSignal::State {
  std::mutex mutex;
  bool pending = false;    // under mutex
  bool gone = false;       // under mutex: the signal was destroyed
  Bell* waiter = nullptr;  // under mutex: the bell of the frame waiting now
};

namespace {
// The waiting frame's place in the signal; given up when the frame goes,
// however it goes, and taken away first when the frame's context shuts down,
// so no ring from another thread reaches a channel the context is abandoning.
class WaiterPlace final : public detail::ContextWaiter {
 public:
  WaiterPlace(std::shared_ptr<WakeSignal::State> state, Bell& bell)
      : state_(std::move(state)), bell_(&bell), context_(asio::query(bell.get_executor(), asio::execution::context)) {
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
    if (state_->waiter == bell_) state_->waiter = nullptr;
  }

 private:
  std::shared_ptr<WakeSignal::State> state_;
  Bell* bell_;
  asio::execution_context& context_;
  bool tracked_ = false;
};
}  // namespace

WakeSignal::WakeSignal() : state_(std::make_shared<State>()) {}

WakeSignal::~WakeSignal() {
  std::lock_guard hold(state_->mutex);
  state_->gone = true;
  if (state_->waiter) (void)state_->waiter->try_send(boost::system::error_code{});
}

void WakeSignal::notify() {
  std::lock_guard hold(state_->mutex);
  state_->pending = true;
  // A bell that already rings takes no second ring; several notifications count as one.
  if (state_->waiter) (void)state_->waiter->try_send(boost::system::error_code{});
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
  const WaiterPlace place(state, bell);
  if (!place.tracked()) throw boost::system::system_error(asio::error::operation_aborted);
  for (;;) {
    {
      std::lock_guard hold(state->mutex);
      if (state->gone) throw boost::system::system_error(asio::error::operation_aborted);
      if (std::exchange(state->pending, false)) co_return;
      state->waiter = &bell;
    }
    auto ring = bell.async_receive(use_tuple);
    auto [ec] = co_await std::move(ring);
    // A cancelled wait leaves a notification given meanwhile for the next wait.
    if (ec) throw boost::system::system_error(asio::error::operation_aborted);
  }
}

bool WakeSignal::try_consume() {
  std::lock_guard hold(state_->mutex);
  return std::exchange(state_->pending, false);
}

}  // namespace tlvn
