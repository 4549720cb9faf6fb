#include "link/reconnect_signal.hpp"

#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tlvn::link {

namespace asio = boost::asio;

// A channel with one buffered place holds the pending notification; a full
// buffer makes further notifications no-ops, which is exactly "several count
// as one".
WakeSignal::WakeSignal() : pending_(asio::system_executor(), 1) {}
WakeSignal::WakeSignal(const asio::any_io_executor& executor) : pending_(executor, 1) {}

void WakeSignal::notify() { (void)pending_.try_send(boost::system::error_code{}); }

asio::awaitable<void> WakeSignal::wait() { co_await pending_.async_receive(asio::use_awaitable); }

bool WakeSignal::try_consume() {
  return pending_.try_receive([](boost::system::error_code) {});
}

}  // namespace tlvn::link
