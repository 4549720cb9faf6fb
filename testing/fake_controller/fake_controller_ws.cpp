// The fake controller's WebSocket session: the reader that records every
// frame (the writer, compiled apart, sends what the test scripts).
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "fake_controller/fake_controller_impl.hpp"

namespace tlvn::testing {

using namespace fake_controller_detail;
namespace websocket = beast::websocket;

// The coroutine numbers the session, accepts the upgrade, leaves all data writes to a detached
// write_loop and then reads until a close, an error or read_limit. The stream sits in a shared_ptr
// because write_loop can outlive this coroutine.
asio::awaitable<void> FakeController::Impl::run_session(TlsStream stream, http::request<http::string_body> req) {
  auto ws = std::make_shared<WsStream>(std::move(stream));
  ws->auto_fragment(options.fragment_messages);
  // Under mu, the set gets the same number the lambda returns: with sessions at 0, 1 is inserted
  // and 1 returned.
  const int session_no = [&] {
    std::lock_guard lock(mu);
    open = true;
    started = std::chrono::steady_clock::now();
    open_set.insert(sessions + 1);
    return ++sessions;
  }();
  // Beast handles control frames inside a read and never returns them as messages, so they are
  // recorded here. Close is skipped because the read loop records it with its code and reason.
  ws->control_callback([this, session_no](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close) return;
    record({kind == websocket::frame_type::ping ? ReceivedFrame::Kind::Ping : ReceivedFrame::Kind::Pong,
            std::string(payload), std::nullopt, session_no, std::chrono::steady_clock::now()});
  });
  // Named first: g++ 12 destroys class temporaries of a co_await expression twice.
  auto accept = accept_upgrade(ws, std::move(req));
  const error_code acc_ec = co_await std::move(accept);
  if (acc_ec) {
    end_session(session_no);
    co_return;
  }
  auto channel = std::make_shared<OutChannel>(io, 100000);
  out = channel;
  session_out[session_no] = channel;
  // Items queued before this session go into the channel ahead of the writer's start, so they are
  // sent first and in order.
  for (auto& item : pending_out) (void)channel->try_send(error_code{}, std::move(item));
  pending_out.clear();
  asio::co_spawn(io, write_loop(ws, channel), asio::detached);

  beast::flat_buffer buffer;
  std::size_t data_frames = 0;
  for (;;) {
    {
      // The limit is checked before each read: 0 reads nothing, 2 stops after two data frames.
      std::lock_guard lock(mu);
      if (data_frames >= read_limit) break;
    }
    // async_read appends to the buffer, so without this each text would also hold the earlier
    // ones.
    buffer.clear();
    auto [ec, n] = co_await ws->async_read(buffer, kAwait);
    (void)n;
    const auto now = std::chrono::steady_clock::now();
    if (ec == websocket::error::closed) {
      std::optional<std::uint16_t> code;
      if (ws->reason().code != websocket::close_code::none) code = ws->reason().code;
      record({ReceivedFrame::Kind::Close, std::string(ws->reason().reason.c_str()), code, session_no, now});
      break;
    }
    // An error other than a close handshake ends the session with no Close record.
    if (ec) break;
    ++data_frames;
    std::string text = beast::buffers_to_string(buffer.data());
    if (options.record_data_frames) {
      record({ws->got_text() ? ReceivedFrame::Kind::Text : ReceivedFrame::Kind::Binary, text, std::nullopt, session_no,
              now});
    }
    TextHook hook;
    SessionTextHook session_hook;
    {
      // The hooks are copied under mu and run after it is released, so mu is not held during a
      // callback.
      std::lock_guard lock(mu);
      hook = text_hook;
      session_hook = session_text_hook;
    }
    // A session hook takes precedence over the plain one, and binary frames reach neither.
    if (session_hook && ws->got_text()) {
      session_hook(*owner, session_no, text);
    } else if (hook && ws->got_text()) {
      hook(*owner, text);
    }
  }
  if (data_frames >= read_limit) {
    // Hold the session open without reading until the node gives up.
    asio::steady_timer park(io, std::chrono::hours(1));
    while (ws->is_open() && beast::get_lowest_layer(*ws).socket().is_open()) {
      park.expires_after(std::chrono::milliseconds(20));
      co_await park.async_wait(kAwait);
      if (peer_gone(*ws)) break;
    }
  }
  // Closing the channel makes write_loop's receive fail, which ends that coroutine.
  channel->close();
  // A later session may have put its own channel in out, so it is cleared only if it is still
  // ours.
  if (out == channel) out.reset();
  session_out.erase(session_no);
  error_code ignored;
  beast::get_lowest_layer(*ws).socket().close(ignored);
  end_session(session_no);
}

bool FakeController::Impl::peer_gone(WsStream& ws) {
  // A zero-timeout poll: readable with nothing to read means the peer hung up.
  auto& sock = beast::get_lowest_layer(ws).socket();
  char byte;
  // MSG_PEEK leaves the byte for the TLS layer. Waiting data gives 1 and an idle connection -1, so
  // both count as present.
  const auto n = ::recv(sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0;
}

}  // namespace tlvn::testing
