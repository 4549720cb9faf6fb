#include "gateway/serve/model_transfer_connection.hpp"

#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "gateway/peer_files/peer_file_server.hpp"
#include "gateway/relay/gateway_http.hpp"

namespace tlvn::gateway {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
constexpr auto kTransferConnTuple = asio::as_tuple(asio::use_awaitable);

std::optional<std::string> transfer_header(const http::request_header<>& head, http::field field) {
  const auto it = head.find(field);
  if (it == head.end()) return std::nullopt;
  return std::string(it->value());
}

// sendfile(2) has no MSG_NOSIGNAL: a caller that hung up would end the whole
// process with SIGPIPE. The signal is held back on this thread for the one
// call and any that it raised is taken off again before it is let through
// (the threads that serve never hold it back otherwise, so no other SIGPIPE
// can be waiting there). It is taken whatever the call returned: a hang-up
// in the middle of a call raises it and still returns the bytes sent before.
// errno is the call's.
ssize_t sendfile_without_sigpipe(int socket, int file, off_t& position, std::uint64_t count) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t before;
  (void)::pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  const auto n = ::sendfile(socket, file, &position, static_cast<std::size_t>(count));
  const int error = errno;
  const timespec no_wait{};
  while (::sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
  }
  (void)::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = error;
  return n;
}

// Sends `count` bytes of the file from `offset` straight from the page cache
// to the socket. A socket that takes nothing is waited for under the
// progress limit, each wait on its own: a slow reader keeps its answer as
// long as it takes bytes, one that stops taking them is timed out.
asio::awaitable<bool> send_file_with_progress(asio::ip::tcp::socket& socket, int file, std::uint64_t offset,
                                              std::uint64_t count, std::chrono::milliseconds progress_timeout) {
  beast::error_code ec;
  socket.native_non_blocking(true, ec);
  if (ec) co_return false;
  auto position = static_cast<off_t>(offset);
  struct Stall {
    std::mutex mutex;
    bool waiting = false;
    bool timed_out = false;
  };
  const auto stall = std::make_shared<Stall>();
  asio::steady_timer limit(socket.get_executor());
  while (count > 0) {
    const auto n = sendfile_without_sigpipe(socket.native_handle(), file, position, count);
    if (n > 0) {
      count -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) co_return false;  // the file got shorter than announced
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    {
      std::lock_guard lock(stall->mutex);
      stall->waiting = true;
    }
    // The limit's expiry may run on another thread while the wait ends:
    // it touches only the descriptor, and only while the wait is still on.
    limit.expires_after(progress_timeout);
    limit.async_wait([stall, fd = socket.native_handle()](const beast::error_code& timer_ec) {
      if (timer_ec) return;
      std::lock_guard lock(stall->mutex);
      if (stall->waiting) {
        stall->timed_out = true;
        ::shutdown(fd, SHUT_RDWR);  // ends the wait below; the socket stays open until the stream goes
      }
    });
    auto [wec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_write, kTransferConnTuple);
    bool timed_out = false;
    {
      std::lock_guard lock(stall->mutex);
      stall->waiting = false;
      timed_out = stall->timed_out;
    }
    limit.cancel();
    if (wec || timed_out) co_return false;
  }
  co_return true;
}

// Streams the file's range; false when the connection must end (the file
// ended early or failed, or the caller left or stopped reading): the caller
// then sees fewer bytes than announced, never the start of another answer.
asio::awaitable<bool> write_peer_body(beast::tcp_stream& stream, PeerFileBody body, unsigned version, bool keep_alive,
                                      std::chrono::milliseconds progress_timeout,
                                      const std::shared_ptr<PeerServeContext>& context) {
  http::response<http::empty_body> head{static_cast<http::status>(body.status), version};
  head.set(http::field::accept_ranges, "bytes");
  head.content_length(body.range.length);
  if (body.range.ranged) {
    head.set(http::field::content_range, "bytes " + std::to_string(body.range.start) + "-" +
                                             std::to_string(body.range.start + body.range.length - 1) + "/" +
                                             std::to_string(body.file_size));
  }
  head.keep_alive(keep_alive);
  http::response_serializer<http::empty_body> serializer(head);
  stream.expires_after(progress_timeout);  // a head is small: one limit for all of it
  auto [hec, hn] = co_await http::async_write_header(stream, serializer, kTransferConnTuple);
  if (hec) co_return false;
  std::uint64_t offset = body.range.start;
  std::uint64_t remaining = body.range.length;
  std::uint64_t ready = 0;  // bytes from `offset` on read into the page cache
  while (remaining > 0) {
    if (ready == 0) {
      auto read = ready_peer_bytes(body.file, offset, remaining);
      auto there = co_await std::move(read);
      if (!there || *there == 0) co_return false;
      ready = *there;
    }
    const std::uint64_t chunk = std::min({remaining, kPeerChunkBytes, ready});
    // No limit runs while the chunk is paced or held at the traffic gate:
    // only the caller's own stall counts against it.
    auto pace = pace_peer_chunk(context, chunk, body.aggregate_mibps);
    co_await std::move(pace);
    auto send = send_file_with_progress(stream.socket(), body.file->get(), offset, chunk, progress_timeout);
    if (!co_await std::move(send)) co_return false;
    offset += chunk;
    remaining -= chunk;
    ready -= chunk;
  }
  co_return keep_alive;
}

}  // namespace

asio::awaitable<void> serve_model_transfer_connection(asio::ip::tcp::socket socket, ListenerSlot slot,
                                                      std::chrono::milliseconds header_read_timeout,
                                                      std::chrono::milliseconds io_progress_timeout,
                                                      std::shared_ptr<PeerServeContext> context) {
  (void)slot;  // held for the connection's life
  beast::tcp_stream stream(std::move(socket));
  const auto settings = http1_server_builder(header_read_timeout);
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(settings.header_limit);
    stream.expires_after(settings.header_read_timeout);
    auto [rec, rn] = co_await http::async_read_header(stream, buffer, parser, kTransferConnTuple);
    if (rec) co_return;  // closed, timed out or not HTTP
    stream.expires_never();

    const auto& head = parser.get();
    const unsigned version = head.version() >= 11 ? 11 : 10;
    // A request body is never read here: the connection ends after the answer.
    const bool keep_alive = settings.keep_alive && head.keep_alive() && parser.is_done();
    PeerFileRequest request{std::string(head.method_string()), std::string(head.target()),
                            transfer_header(head, http::field::authorization),
                            transfer_header(head, http::field::range)};
    auto serve = serve_peer_files(std::move(request), context);
    PeerFileAnswer answer = co_await std::move(serve);

    bool go_on = false;
    if (auto* error = std::get_if<GatewayError>(&answer)) {
      // A refused request ends the connection: requests pipelined behind it
      // are not read, so a caller cannot keep a slot busy with refusals.
      auto response = gateway_error_response(*error);
      response.version(version);
      response.keep_alive(false);
      stream.expires_after(io_progress_timeout);
      // The connection ends either way; how the write went changes nothing.
      (void)co_await http::async_write(stream, response, kTransferConnTuple);
      go_on = false;
    } else if (std::holds_alternative<PeerProbeAnswer>(answer)) {
      http::response<http::empty_body> response{http::status::no_content, version};
      response.keep_alive(keep_alive);
      stream.expires_after(io_progress_timeout);
      auto [wec, wn] = co_await http::async_write(stream, response, kTransferConnTuple);
      go_on = !wec && keep_alive;
    } else {
      auto write = write_peer_body(stream, std::move(std::get<PeerFileBody>(answer)), version, keep_alive,
                                   io_progress_timeout, context);
      go_on = co_await std::move(write);
    }
    if (!go_on) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace tlvn::gateway
