#include "engine/launch_custody.hpp"

#include <atomic>

#include "core/wake_signal.hpp"
#include "link/commands/task_handle.hpp"

namespace tlvn::engine {

// The bell rings on the system executor's channel service, which outlives
// every event loop: a launch frame destroyed with its loop still rings safely.
struct LaunchCustody::State {
  WakeSignal ended;
  std::atomic<bool> settled{false};
};

namespace {

boost::asio::awaitable<void> keep_custody(std::shared_ptr<LaunchCustody::State> state,
                                          LaunchCustody::Abandon abandon) {
  auto wait = state->ended.wait();
  co_await std::move(wait);
  if (state->settled.load()) co_return;
  auto clean_up = abandon();
  co_await std::move(clean_up);
}

}  // namespace

LaunchCustody::LaunchCustody(const boost::asio::any_io_executor& executor, Abandon abandon, std::string what)
    : state_(std::make_shared<State>()) {
  (void)link::TaskHandle::spawn(executor, keep_custody(state_, std::move(abandon)), std::move(what));
}

LaunchCustody::~LaunchCustody() { state_->ended.notify(); }

void LaunchCustody::settle() {
  state_->settled.store(true);
  state_->ended.notify();
}

}  // namespace tlvn::engine
