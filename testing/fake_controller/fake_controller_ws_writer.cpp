// The fake controller's WebSocket writer: sends what the test scripts.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "fake_controller/fake_controller_impl.hpp"

namespace tlvn::testing {

using namespace fake_controller_detail;
namespace websocket = beast::websocket;

// Beast allows one write at a time on a stream; awaiting each item before taking the next keeps to
// that and preserves order. The shared_ptr parameters keep the stream and channel alive while the
// coroutine is suspended.
asio::awaitable<void> FakeController::Impl::write_loop(std::shared_ptr<WsStream> ws,
                                                       std::shared_ptr<OutChannel> channel) {
  for (;;) {
    auto [ec, item] = co_await channel->async_receive(kAwait);
    // The receive fails once run_session has closed the channel, which is the normal way out.
    if (ec) co_return;
    error_code wr;
    switch (item.kind) {
      case Outgoing::Kind::Text: {
        ws->text(true);
        auto [e, n] = co_await ws->async_write(asio::buffer(item.text), kAwait);
        (void)n;
        wr = e;
        break;
      }
      case Outgoing::Kind::Close: {
        // The code is cast without a range check, so a script can send any number.
        auto [e] = co_await ws->async_close(
            websocket::close_reason(static_cast<websocket::close_code>(item.code), item.text), kAwait);
        wr = e;
        break;
      }
      case Outgoing::Kind::CloseNoCode: {
        auto [e] = co_await ws->async_close(websocket::close_reason(), kAwait);
        wr = e;
        break;
      }
      // No close frame goes out first: the peer just loses the connection, and run_session's
      // pending read fails.
      case Outgoing::Kind::Drop: {
        error_code ignored;
        beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(*ws).socket().close(ignored);
        co_return;
      }
    }
    if (wr) co_return;
  }
}
}  // namespace tlvn::testing
