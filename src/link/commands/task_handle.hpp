#pragma once
// A task of our own that its owner can abort and await: command tasks and the
// background tasks that modules start for a connection.
//
// The task runs on a strand of the given executor so that abort(), called from
// any thread, delivers terminal cancellation on the task's own strand. An
// aborted task stops at its next suspension point (the awaited operation
// completes with operation_aborted and the frame unwinds). An exception that
// escapes the task is caught here, as the last net, and logged at error level;
// an abort is not an error and is not logged.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

namespace tlvn::link {

class TaskHandle {
 public:
  // Starts `task` at once. `what` names the task in the last-net log record.
  [[nodiscard]] static TaskHandle spawn(const boost::asio::any_io_executor& executor,
                                        boost::asio::awaitable<void> task, std::string what);
  // The same, but when the caller runs on the executor's threads the task's
  // first steps run here, before this returns, up to its first wait: no
  // thread is woken to start it. For tasks whose first steps are short.
  [[nodiscard]] static TaskHandle spawn_here(const boost::asio::any_io_executor& executor,
                                             boost::asio::awaitable<void> task, std::string what);

  TaskHandle() = default;

  // True once the task has ended (returned, failed or been aborted).
  [[nodiscard]] bool finished() const;
  // Asks the task to stop; safe from any thread, any number of times.
  void abort() const;
  // Completes when the task has ended; completes at once for an empty handle.
  [[nodiscard]] boost::asio::awaitable<void> join() const;

  [[nodiscard]] bool valid() const { return static_cast<bool>(state_); }

  struct State;

 private:
  static TaskHandle start(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                          std::string what, bool here);
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tlvn::link
