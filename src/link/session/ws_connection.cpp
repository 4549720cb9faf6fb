// The controller WebSocket's reader and the socket's small operations.
// Instantiates Beast's WebSocket stream: a unit of its own, never batched.
#include <boost/beast/websocket.hpp>

#include "link/session/ws_connection_impl.hpp"

namespace tlvn::link {

using namespace ws_detail;

asio::any_io_executor ControllerSocket::executor() const { return impl_->strand; }

asio::awaitable<InboundFrame> ControllerSocket::read() {
  auto& impl = *impl_;
  impl.read_buffer.clear();
  // Beast checks only a message limit, when it reads a frame's header: the
  // message so far plus the new frame. Raising that limit piece by piece to
  // what was read plus one frame's worth makes the same check refuse any
  // frame over its own limit, and the message limit still caps the whole.
  error_code ec;
  do {
    impl.ws.read_message_max(std::min(kMaxInboundMessageBytes, impl.read_buffer.size() + kMaxInboundFrameBytes));
    auto [read_ec, n] = co_await impl.ws.async_read_some(impl.read_buffer, kReadChunk, kAwaitHere);
    (void)n;
    ec = read_ec;
  } while (!ec && !impl.ws.is_message_done());
  InboundFrame frame;
  if (ec == websocket::error::closed) {
    frame.kind = InboundFrame::Kind::Close;
    const auto& reason = impl.ws.reason();
    if (reason.code != websocket::close_code::none) frame.close_code = static_cast<std::uint16_t>(reason.code);
    frame.close_reason = std::string(reason.reason.data(), reason.reason.size());
  } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    frame.kind = InboundFrame::Kind::Ended;
  } else if (ec) {
    frame.kind = InboundFrame::Kind::Error;
    frame.error = ec.message();
  } else if (impl.ws.got_text()) {
    frame.kind = InboundFrame::Kind::Text;
    frame.text = beast::buffers_to_string(impl.read_buffer.data());
  } else {
    frame.kind = InboundFrame::Kind::Binary;
  }
  co_return frame;
}

std::chrono::steady_clock::time_point ControllerSocket::last_control_frame() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(impl_->last_control.load()));
}

bool ControllerSocket::closed_locally() const { return impl_->closing.load(); }

void ControllerSocket::close_transport() {
  impl_->closing.store(true);
  asio::post(impl_->strand, [impl = impl_] {
    impl->write_timer.cancel();
    impl->watchdog_armed = false;
    impl->close_now();
  });
}

std::optional<WsUrlParts> ws_url_parts(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  const auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return std::nullopt;
  if (const auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  if (target.empty() || target.front() != '/') target.insert(0, "/");
  return WsUrlParts{std::string(authority), std::move(target)};
}

}  // namespace tlvn::link
