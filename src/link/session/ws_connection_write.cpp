// The controller WebSocket's writer: text frames and pings under a time limit.
// Instantiates Beast's WebSocket stream: a unit of its own, never batched.
#include <boost/beast/websocket.hpp>

#include "link/session/ws_connection_impl.hpp"

namespace tlvn::link {

using namespace ws_detail;

asio::awaitable<std::optional<std::string>> ControllerSocket::write_text(std::string text,
                                                                         std::chrono::nanoseconds limit, bool more) {
  auto impl = impl_;
  auto write = [impl, &text, more]() -> asio::awaitable<error_code> {
    impl->ws.text(true);
    // Held only for this frame's own write: a control frame the socket
    // answers by itself in between goes out at once, with what is held.
    impl->ws.next_layer().hold(more);
    auto [ec, n] = co_await impl->ws.async_write(asio::buffer(text), kAwaitHere);
    impl->ws.next_layer().hold(false);
    (void)n;
    co_return ec;
  };
  // Named first: g++ 12 destroys class temporaries of a co_await expression twice.
  auto op = impl->guarded(std::move(write), limit);
  co_return co_await std::move(op);
}

asio::awaitable<std::optional<std::string>> ControllerSocket::ping(std::chrono::nanoseconds limit) {
  auto impl = impl_;
  auto ping = [impl]() -> asio::awaitable<error_code> {
    auto [ec] = co_await impl->ws.async_ping({}, kAwaitHere);
    co_return ec;
  };
  auto op = impl->guarded(std::move(ping), limit);
  co_return co_await std::move(op);
}

}  // namespace tlvn::link
