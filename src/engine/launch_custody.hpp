#pragma once
// The custody of an engine between its start and its hand-over. A launch
// waits for its engine inside the command task, which the connection may
// abort at any wait (its end aborts every command task). An aborted
// coroutine cannot clean up after itself: its waits fail at once. So the
// engine is given, the moment it exists, to a custodian task that outlives
// the command: when the launch ends without settling the engine's fate (the
// custody object is dropped unsettled), the custodian runs the clean-up.
//
// The custody object lives in the launch's frame; dropping it only sets a
// flag and rings a bell, so it is safe however the frame ends.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

namespace tlvn::engine {

class LaunchCustody {
 public:
  using Abandon = std::function<boost::asio::awaitable<void>()>;
  // Starts the custodian on `executor`; `abandon` runs there, in a task of
  // its own, when the custody ends unsettled. `what` names the task in logs.
  LaunchCustody(const boost::asio::any_io_executor& executor, Abandon abandon, std::string what);
  LaunchCustody(const LaunchCustody&) = delete;
  LaunchCustody& operator=(const LaunchCustody&) = delete;
  ~LaunchCustody();

  // The launch has decided the engine's fate itself (handed to its
  // supervisor, or cleaned up): the custodian ends without acting. Call it
  // with no wait between the decision and the call.
  void settle();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tlvn::engine
