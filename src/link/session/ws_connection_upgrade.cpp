// The WebSocket upgrade of the controller connection. Beast's handshake is
// the costliest operation of the stream to compile, so it is a unit alone.
#include <boost/beast/websocket.hpp>

#include "link/session/ws_connection_impl.hpp"

namespace tlvn::link::ws_detail {

asio::awaitable<WorkerResult<void>> upgrade_controller_websocket(Ws& ws, std::string authority, std::string target) {
  // Exactly the opening request the controller expects: these five headers in
  // this order and nothing else (the client certificate authenticates).
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    const std::string host_value(req[beast::http::field::host]);
    const std::string key(req[beast::http::field::sec_websocket_key]);
    req.clear();
    req.insert(beast::http::field::host, host_value);
    req.insert(beast::http::field::connection, "Upgrade");
    req.insert(beast::http::field::upgrade, "websocket");
    req.insert(beast::http::field::sec_websocket_version, "13");
    req.insert(beast::http::field::sec_websocket_key, key);
  }));
  ws.read_message_max(kMaxInboundMessageBytes);
  websocket::response_type response;
  {
    auto [ec] = co_await ws.async_handshake(response, authority, target, use_tuple);
    if (ec) {
      std::string text = ec.message();
      if (ec == websocket::error::upgrade_declined)
        text = "HTTP error: " + std::to_string(response.result_int()) + " " + std::string(response.reason());
      co_return std::unexpected(WorkerError::websocket(std::move(text)));
    }
  }
  co_return WorkerResult<void>{};
}

}  // namespace tlvn::link::ws_detail
