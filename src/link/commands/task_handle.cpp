/*
 * Runs a coroutine on a strand of its own and lets other threads stop it or wait for its end. Both
 * spawn forms go through start, which shares one State between the handle and the task. The
 * completion handler logs an escaped exception, sets `done` and closes the channel; abort posts to
 * the strand, while join waits on the channel.
 */
#include "link/commands/task_handle.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/log.hpp"
#include "core/unhandled_failure.hpp"
#include "core/use_tuple.hpp"

namespace tlvn::link {

namespace asio = boost::asio;

namespace {
constexpr log::Logger kTaskHandleLog{"tolvane_worker::tasks"};

bool is_abort(const boost::system::error_code& ec) {
  // A cancelled Asio operation and a cancelled channel wait report different codes; both count as
  // an abort.
  return ec == asio::error::operation_aborted || ec == asio::experimental::error::channel_cancelled;
}
}  // namespace

struct TaskHandle::State {
  // Capacity 0 is enough, because nothing is sent on `ended`; it is only closed.
  explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)), ended(strand, 0) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // touched only on the strand
  // Atomic because finished(), abort() and join() may read it from outside the strand.
  std::atomic<bool> done{false};
  // Closed when the task ends; joiners wait for that.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ended;
};

TaskHandle TaskHandle::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string what) {
  return start(executor, std::move(task), std::move(what), false);
}

TaskHandle TaskHandle::spawn_here(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string what) {
  return start(executor, std::move(task), std::move(what), true);
}

TaskHandle TaskHandle::start(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string what,
                             bool here) {
  auto state = std::make_shared<State>(asio::make_strand(executor));
  // The handler holds a share of the state, so a task whose handles are all gone still runs to its
  // end.
  auto on_end = [state, what = std::move(what)](std::exception_ptr error) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const boost::system::system_error& e) {
        if (!is_abort(e.code())) {
          kTaskHandleLog.error("task failed with an unexpected error", {{"task", what}, {"error", e.what()}});
          report_unhandled_failure(e.what());
        }
      } catch (const std::exception& e) {
        kTaskHandleLog.error("task failed with an unexpected error", {{"task", what}, {"error", e.what()}});
        report_unhandled_failure(e.what());
      } catch (...) {
        kTaskHandleLog.error("task failed with an unexpected error", {{"task", what}, {"error", "unknown exception"}});
        report_unhandled_failure("panic");
      }
    }
    // Set before the channel closes, so a joiner that wakes finds finished() true.
    state->done.store(true);
    state->ended.close();
  };
  // Dispatching through the strand keeps the signal's slot, which the
  // coroutine installs handlers into, on one thread at a time.
  auto launch = [state, task = std::move(task), on_end = std::move(on_end)]() mutable {
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(), std::move(on_end)));
  };
  if (here)
    asio::dispatch(state->strand, std::move(launch));
  else
    asio::post(state->strand, std::move(launch));
  return TaskHandle(std::move(state));
}

bool TaskHandle::finished() const { return !state_ || state_->done.load(); }

void TaskHandle::abort() const {
  if (!state_ || state_->done.load()) return;
  asio::post(state_->strand, [state = state_] {
    // Checked again on the strand: the task may have ended between the post and this point.
    if (!state->done.load()) state->signal.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<void> TaskHandle::join() const {
  auto state = state_;
  if (!state || state->done.load()) co_return;
  // If the task ends just after the check above, the closed channel completes the receive at once,
  // so no wake-up is lost.
  auto [ec] = co_await state->ended.async_receive(use_tuple);
  (void)ec;
}

}  // namespace tlvn::link
