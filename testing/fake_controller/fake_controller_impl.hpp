#pragma once
// The fake controller's inner state, shared by its parts: the HTTP side
// (TLS accept, request routing) and the WebSocket session (reader, scripted
// writer) compile apart, since each instantiates a large share of Beast.

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream_fwd.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "fake_controller/fake_controller.hpp"

namespace tlvn::testing {

namespace fake_controller_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using beast::error_code;

inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using WsStream = beast::websocket::stream<TlsStream>;

// One scripted frame for the session's writer.
struct Outgoing {
  enum class Kind { Text, Close, CloseNoCode, Drop } kind = Kind::Text;
  std::string text;
  std::uint16_t code = 0;
};
using OutChannel = asio::experimental::channel<void(error_code, Outgoing)>;
}  // namespace fake_controller_detail

struct FakeController::Impl {
  using Outgoing = fake_controller_detail::Outgoing;
  using OutChannel = fake_controller_detail::OutChannel;
  using TlsStream = fake_controller_detail::TlsStream;
  using WsStream = fake_controller_detail::WsStream;
  using tcp = fake_controller_detail::tcp;

  FakeController* owner = nullptr;
  FakeControllerOptions options;
  // Owned through pointers so the destructor can end the I/O objects (and
  // the coroutine frames that use this object) while everything else lives.
  std::unique_ptr<boost::asio::io_context> io_ptr = std::make_unique<boost::asio::io_context>();
  boost::asio::io_context& io = *io_ptr;
  boost::asio::ssl::context tls{boost::asio::ssl::context::tls_server};
  std::unique_ptr<tcp::acceptor> acceptor_ptr = std::make_unique<tcp::acceptor>(io);
  tcp::acceptor& acceptor = *acceptor_ptr;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::pair<std::string, std::string>, HttpHandler> routes;
  TextHook text_hook;
  SessionTextHook session_text_hook;
  std::set<int> open_set;  // under mu
  std::vector<ReceivedFrame> frames;
  std::vector<HttpRequestRecord> http_requests;
  std::optional<HttpRequestRecord> upgrade;
  std::string client_subject;
  int sessions = 0;
  bool open = false;
  std::size_t read_limit = SIZE_MAX;
  std::chrono::steady_clock::time_point started;
  // The current session's scripted frames; frames sent before a session
  // opens wait for it.
  std::shared_ptr<OutChannel> out;
  std::vector<Outgoing> pending_out;
  // Every open session's writer, by session number (I/O thread only).
  std::map<int, std::shared_ptr<OutChannel>> session_out;

  void record(ReceivedFrame frame);
  void enqueue(Outgoing item);
  void enqueue_to(int session, Outgoing item);
  void end_session(int session_no);

  // HTTP side (fake_controller_http.cpp).
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(tcp::socket socket);

  // WebSocket session (fake_controller_ws.cpp).
  boost::asio::awaitable<void> run_session(TlsStream stream,
                                           boost::beast::http::request<boost::beast::http::string_body> req);
  boost::asio::awaitable<void> write_loop(std::shared_ptr<WsStream> ws, std::shared_ptr<OutChannel> channel);
  static bool peer_gone(WsStream& ws);
  // The upgrade's answer (fake_controller_ws_accept.cpp).
  static boost::asio::awaitable<boost::system::error_code> accept_upgrade(
      std::shared_ptr<WsStream> ws, boost::beast::http::request<boost::beast::http::string_body> req);
};

}  // namespace tlvn::testing
