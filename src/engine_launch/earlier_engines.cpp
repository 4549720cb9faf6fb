#include "engine_launch/earlier_engines.hpp"

#include <boost/asio/this_coro.hpp>

#include "core/log.hpp"

namespace tlvn::engine {

namespace {

constexpr log::Logger kEarlierEnginesLog{"tolvane_worker::engine::earlier"};

}  // namespace

void EarlierEngines::begin_reclaim() { reclaiming_.store(true); }

void EarlierEngines::end_reclaim() {
  reclaiming_.store(false);
  ended_.notify_all();
}

boost::asio::awaitable<void> EarlierEngines::wait_reclaimed() {
  if (!reclaiming_.load()) co_return;
  auto registration = ended_.register_waiter(co_await boost::asio::this_coro::executor);
  // Re-checked once registered: an end between the check above and the
  // registration rang nobody.
  if (!reclaiming_.load()) co_return;
  kEarlierEnginesLog.info("engine launch waits for the removal of the engines an earlier worker left");
  auto ended = registration.wait();
  co_await std::move(ended);
}

}  // namespace tlvn::engine
