#pragma once
// The controller WebSocket's inner state, shared by its three parts: the
// opening (resolve, TCP, TLS, upgrade), the reader and the writer. Each part
// instantiates a large share of Beast, so they compile apart.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <memory>
#include <optional>

#include "core/use_tuple.hpp"
#include "link/session/as_continuation.hpp"
#include "link/session/coalescing_stream.hpp"
#include "link/session/ws_connection.hpp"

namespace tlvn::link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;

namespace ws_detail {
// For the frames of an open link: the step after a read or a write runs on
// the thread that finished it (see as_continuation.hpp).
inline constexpr auto kAwaitHere = asio::as_tuple(as_continuation(asio::use_awaitable));
inline constexpr std::size_t kReadChunk = 1024 * 1024;
// The TLS stream gathers at most 8 KiB of a write's buffers into one record;
// a masked piece and its frame header (at most 14 bytes) stay within it.
inline constexpr std::size_t kMessagePieceBytes = 8 * 1024 - 16;
using Tls = beast::ssl_stream<beast::tcp_stream>;
using Ws = websocket::stream<CoalescingStream<Tls>, false>;

inline std::int64_t ticks(std::chrono::steady_clock::time_point t) { return t.time_since_epoch().count(); }

inline WorkerError timed_out() {
  return WorkerError::io(util::IoError(std::make_error_code(std::errc::timed_out), "controller connection timed out"));
}

inline WorkerError io_failure(const error_code& ec, std::string_view context = {}) {
  const bool os =
      ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category();
  if (os && context.empty()) return WorkerError::io(util::IoError(std::error_code(ec.value(), std::system_category())));
  std::string text(context);
  text += ec.message();
  // Resolver codes (netdb, addrinfo) are not errno values: read as one,
  // "host not found" would come out as a permission error.
  if (!os) return WorkerError::io(util::IoError(std::move(text)));
  return WorkerError::io(util::IoError(std::error_code(ec.value(), std::system_category()), std::move(text)));
}

// Sends the opening request (exactly the headers the controller expects)
// and reads the switch; an upgrade refused by the peer names its status.
asio::awaitable<WorkerResult<void>> upgrade_controller_websocket(Ws& ws, std::string authority, std::string target);

}  // namespace ws_detail

struct ControllerSocket::Impl : std::enable_shared_from_this<ControllerSocket::Impl> {
  using Ws = ws_detail::Ws;

  Impl(asio::any_io_executor strand, asio::ssl::context ctx)
      : strand(strand), ssl_ctx(std::move(ctx)), ws(strand, ssl_ctx), write_timer(strand) {}

  asio::any_io_executor strand;
  asio::ssl::context ssl_ctx;
  Ws ws;
  beast::flat_buffer read_buffer;
  asio::steady_timer write_timer;
  std::atomic<std::int64_t> last_control{std::numeric_limits<std::int64_t>::min()};
  std::atomic<bool> closing{false};
  // The write watchdog, touched only on the strand. The timer is armed for the
  // running write's deadline and left to fire rather than cancelled when the
  // write ends: a cancel costs a completion (a thread wake-up) per frame. When
  // it fires it checks the write running then, if any, and re-arms for that
  // write's own deadline, so each frame still gets its full limit and an idle
  // link stops the timer after one firing.
  std::optional<std::chrono::steady_clock::time_point> write_deadline;
  bool watchdog_armed = false;
  bool write_timed_out = false;

  void close_now() {
    error_code ignored;
    auto& sock = beast::get_lowest_layer(ws).socket();
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  void arm_watchdog() {
    if (watchdog_armed && write_timer.expiry() <= *write_deadline) return;
    watchdog_armed = true;
    write_timer.expires_at(*write_deadline);
    // Armed past the write that set it, so it may fire after the socket's
    // last owner has let go: it holds the Impl only weakly.
    write_timer.async_wait([weak = weak_from_this()](const error_code& ec) {
      const auto self = weak.lock();
      if (ec || !self) return;
      self->watchdog_armed = false;
      if (!self->write_deadline) return;
      if (std::chrono::steady_clock::now() >= *self->write_deadline) {
        self->write_timed_out = true;
        self->close_now();
        return;
      }
      self->arm_watchdog();
    });
  }

  // Runs one write-side operation under the watchdog, which closes the
  // transport when the limit passes: Beast's write cannot be abandoned
  // midway without breaking the framing, so the link goes with it.
  template <class Op>
  asio::awaitable<std::optional<std::string>> guarded(Op op, std::chrono::nanoseconds limit) {
    const auto now = std::chrono::steady_clock::now();
    write_deadline = limit >= std::chrono::steady_clock::time_point::max() - now
                         ? std::chrono::steady_clock::time_point::max()
                         : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    write_timed_out = false;
    arm_watchdog();
    error_code ec = co_await op();
    write_deadline.reset();
    if (write_timed_out) co_return std::string("write timed out");
    if (ec) {
      // The link is lost and no write follows: nothing is left to watch, and
      // a timer left armed would keep the socket's context busy.
      write_timer.cancel();
      watchdog_armed = false;
      co_return ec.message();
    }
    co_return std::nullopt;
  }
};

}  // namespace tlvn::link
