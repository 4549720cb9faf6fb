// The fake controller's answer to the WebSocket upgrade, compiled apart from
// the session's reader and writer.
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "fake_controller/fake_controller_impl.hpp"

namespace tlvn::testing {

using namespace fake_controller_detail;

asio::awaitable<error_code> FakeController::Impl::accept_upgrade(std::shared_ptr<WsStream> ws,
                                                                 http::request<http::string_body> req) {
  auto [ec] = co_await ws->async_accept(req, kAwait);
  co_return ec;
}

}  // namespace tlvn::testing
