#pragma once
// The node's WebSocket to the controller: TCP, TLS with the pinned client
// configuration, then the RFC 6455 opening handshake as a client. This header
// keeps Beast out of everyone else's view; only the ws_connection*.cpp files see it.
//
// One socket has one reader and one writer at a time, both running as
// coroutines on the socket's own strand (`executor()`): start them with
// co_spawn(socket.executor(), ...). The socket answers the controller's pings
// by itself while a read is pending.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/worker_error.hpp"
#include "link/trust/pinned_tls.hpp"

namespace tlvn::link {

// The WebSocket layer's limits on one incoming message and on one frame of it.
inline constexpr std::size_t kMaxInboundMessageBytes = 64u * 1024 * 1024;
inline constexpr std::size_t kMaxInboundFrameBytes = 16u * 1024 * 1024;

struct InboundFrame {
  enum class Kind : std::uint8_t {
    Text,    // `text` holds the message
    Binary,  // content dropped
    Close,   // the controller's Close frame: `close_code` (none when it sent none), `close_reason`
    Ended,   // the stream ended without a Close frame
    Error,   // a read error: `error`
  };
  Kind kind = Kind::Ended;
  std::string text;
  std::optional<std::uint16_t> close_code;
  std::string close_reason;
  std::string error;
};

class ControllerSocket {
 public:
  struct Impl;
  ControllerSocket() = default;  // empty; only for result types
  explicit ControllerSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // The strand every operation below must run on.
  [[nodiscard]] boost::asio::any_io_executor executor() const;

  // The next data or Close frame (control frames are handled inside).
  boost::asio::awaitable<InboundFrame> read();
  // One text frame, written and flushed within `limit`; when the limit
  // passes the transport is closed. Gives the failure text, none on success.
  // With `more`, the caller promises another write right after this one
  // (a frame, a ping or nothing but the close of the link): the frame may
  // then be held and sent with the next, as one TLS record and one send.
  boost::asio::awaitable<std::optional<std::string>> write_text(std::string text, std::chrono::nanoseconds limit,
                                                                bool more = false);
  // A Ping with an empty payload, under the same kind of limit.
  boost::asio::awaitable<std::optional<std::string>> ping(std::chrono::nanoseconds limit);

  // When the reader last saw a control frame (Ping or Pong) from the
  // controller; such frames prove the controller is alive without being
  // handed to the reader. Safe from any thread.
  [[nodiscard]] std::chrono::steady_clock::time_point last_control_frame() const;

  // Closes the transport from any thread; pending operations fail.
  void close_transport();
  // Whether close_transport was called (failures after it are expected).
  [[nodiscard]] bool closed_locally() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// One connection attempt to `url` (canonical "wss://host:port/ws/worker") at
// host and port, over `tls`. Failures by stage: resolution or TCP -> Io,
// TLS handshake -> Tls, WebSocket handshake -> WebSocket. When `deadline`
// passes first, everything opened so far is closed and the result is Io with
// a timed-out error "controller connection timed out".
boost::asio::awaitable<WorkerResult<ControllerSocket>> connect_controller_websocket(
    std::string url, std::string host, std::uint16_t port, PinnedTlsConfigPtr tls,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
// The same with the socket's strand made on `executor` rather than on the
// executor that awaits the attempt.
boost::asio::awaitable<WorkerResult<ControllerSocket>> connect_controller_websocket(
    boost::asio::any_io_executor executor, std::string url, std::string host, std::uint16_t port,
    PinnedTlsConfigPtr tls,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// The request target and the Host value of a canonical URL: "/ws/worker" and
// "host:port" (user information removed). Exposed for tests.
struct WsUrlParts {
  std::string authority;
  std::string target;
};
[[nodiscard]] std::optional<WsUrlParts> ws_url_parts(std::string_view url);

}  // namespace tlvn::link
