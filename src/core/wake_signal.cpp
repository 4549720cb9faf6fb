#include "core/wake_signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/use_tuple.hpp"

namespace tlvn {

namespace asio = boost::asio;

WakeSignal::WakeSignal() : bell_(asio::system_executor(), 1) {}
WakeSignal::WakeSignal(const asio::any_io_executor& executor) : bell_(executor, 1) {}

void WakeSignal::notify() {
  pending_.store(true);
  // A full bell already rings; several notifications count as one.
  (void)bell_.try_send(boost::system::error_code{});
}

asio::awaitable<void> WakeSignal::wait() {
  for (;;) {
    if (pending_.exchange(false)) {
      (void)bell_.try_receive([](boost::system::error_code) {});
      co_return;
    }
    auto [ec] = co_await bell_.async_receive(use_tuple);
    if (ec) {
      // Cancelled: the bell is empty (we were waiting on it); make it
      // accept notifications again.
      bell_.reset();
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

bool WakeSignal::try_consume() {
  (void)bell_.try_receive([](boost::system::error_code) {});
  return pending_.exchange(false);
}

}  // namespace tlvn
