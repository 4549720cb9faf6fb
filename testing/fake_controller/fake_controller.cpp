#include "fake_controller/fake_controller.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <map>
#include <mutex>
#include <thread>

namespace tlvn::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;

namespace {
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using WsStream = websocket::stream<TlsStream>;

// One scripted frame for the session's writer.
struct Outgoing {
  enum class Kind { Text, Close, CloseNoCode, Drop } kind = Kind::Text;
  std::string text;
  std::uint16_t code = 0;
};
using OutChannel = asio::experimental::channel<void(error_code, Outgoing)>;

std::string path_of(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

HeaderList headers_of(const http::fields& fields) {
  HeaderList out;
  for (const auto& f : fields) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}
}  // namespace

nlohmann::ordered_json ReceivedFrame::json() const {
  return nlohmann::ordered_json::parse(text, nullptr, false).is_discarded() ? nlohmann::ordered_json()
                                                                            : nlohmann::ordered_json::parse(text);
}

struct FakeController::Impl {
  FakeController* owner = nullptr;
  FakeControllerOptions options;
  // Owned through pointers so the destructor can end the I/O objects (and
  // the coroutine frames that use this object) while everything else lives.
  std::unique_ptr<asio::io_context> io_ptr = std::make_unique<asio::io_context>();
  asio::io_context& io = *io_ptr;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  std::unique_ptr<tcp::acceptor> acceptor_ptr = std::make_unique<tcp::acceptor>(io);
  tcp::acceptor& acceptor = *acceptor_ptr;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::pair<std::string, std::string>, HttpHandler> routes;
  TextHook text_hook;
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

  void record(ReceivedFrame frame) {
    {
      std::lock_guard lock(mu);
      frames.push_back(std::move(frame));
    }
    cv.notify_all();
  }

  void enqueue(Outgoing item) {
    asio::post(io, [self = this, item = std::move(item)]() mutable {
      if (self->out) {
        if (!self->out->try_send(error_code{}, item)) self->pending_out.push_back(std::move(item));
      } else {
        self->pending_out.push_back(std::move(item));
      }
    });
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    TlsStream stream(std::move(socket), tls);
    auto [hs_ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kAwait);
    if (hs_ec) co_return;
    bool has_client_cert = false;
    if (X509* peer = SSL_get1_peer_certificate(stream.native_handle())) {
      has_client_cert = true;
      char cn[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
      X509_free(peer);
      std::lock_guard lock(mu);
      client_subject = cn;
    }
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(16 * 1024 * 1024);
      auto [rd_ec, n] = co_await http::async_read(stream, buffer, parser, kAwait);
      (void)n;
      if (rd_ec) co_return;
      auto req = parser.release();
      HttpRequestRecord rec{std::string(req.method_string()), std::string(req.target()), path_of(req.target()),
                            headers_of(req.base()), req.body()};
      HttpHandler handler;
      {
        std::lock_guard lock(mu);
        http_requests.push_back(rec);
        if (auto it = routes.find({rec.method, rec.path}); it != routes.end()) handler = it->second;
      }
      if (!handler && rec.path == "/ws/worker" && websocket::is_upgrade(req) &&
          (has_client_cert || !options.accept_client_cert)) {
        {
          std::lock_guard lock(mu);
          upgrade = rec;
        }
        // Named first: g++ 12 destroys class temporaries of a co_await expression twice.
        auto session = run_session(std::move(stream), std::move(req));
        co_await std::move(session);
        co_return;
      }
      HttpReply reply = handler ? handler(rec) : HttpReply{404, R"({"error":"not found"})"};
      http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
      res.set(http::field::content_type, reply.content_type);
      for (const auto& [k, v] : reply.headers) res.set(k, v);
      res.body() = reply.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wr_ec, w] = co_await http::async_write(stream, res, kAwait);
      (void)w;
      if (wr_ec || !req.keep_alive()) {
        error_code ignored;
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
    }
  }

  asio::awaitable<void> run_session(TlsStream stream, http::request<http::string_body> req) {
    auto ws = std::make_shared<WsStream>(std::move(stream));
    ws->auto_fragment(options.fragment_messages);
    const int session_no = [&] {
      std::lock_guard lock(mu);
      open = true;
      started = std::chrono::steady_clock::now();
      return ++sessions;
    }();
    ws->control_callback([this, session_no](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::close) return;
      record({kind == websocket::frame_type::ping ? ReceivedFrame::Kind::Ping : ReceivedFrame::Kind::Pong,
              std::string(payload), std::nullopt, session_no, std::chrono::steady_clock::now()});
    });
    auto [acc_ec] = co_await ws->async_accept(req, kAwait);
    if (acc_ec) {
      end_session();
      co_return;
    }
    auto channel = std::make_shared<OutChannel>(io, 100000);
    out = channel;
    for (auto& item : pending_out) (void)channel->try_send(error_code{}, std::move(item));
    pending_out.clear();
    asio::co_spawn(io, write_loop(ws, channel), asio::detached);

    beast::flat_buffer buffer;
    std::size_t data_frames = 0;
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (data_frames >= read_limit) break;
      }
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
      if (ec) break;
      ++data_frames;
      std::string text = beast::buffers_to_string(buffer.data());
      record({ws->got_text() ? ReceivedFrame::Kind::Text : ReceivedFrame::Kind::Binary, text, std::nullopt, session_no,
              now});
      TextHook hook;
      {
        std::lock_guard lock(mu);
        hook = text_hook;
      }
      if (hook && ws->got_text()) hook(*owner, text);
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
    channel->close();
    if (out == channel) out.reset();
    error_code ignored;
    beast::get_lowest_layer(*ws).socket().close(ignored);
    end_session();
  }

  static bool peer_gone(WsStream& ws) {
    // A zero-timeout poll: readable with nothing to read means the peer hung up.
    auto& sock = beast::get_lowest_layer(ws).socket();
    char byte;
    const auto n = ::recv(sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0;
  }

  void end_session() {
    {
      std::lock_guard lock(mu);
      open = false;
    }
    cv.notify_all();
  }

  asio::awaitable<void> write_loop(std::shared_ptr<WsStream> ws, std::shared_ptr<OutChannel> channel) {
    for (;;) {
      auto [ec, item] = co_await channel->async_receive(kAwait);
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
};

FakeController::FakeController(const TestPki& pki, FakeControllerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->owner = this;
  impl_->options = options;
  auto& tls = impl_->tls;
  const auto server = pki.issue_server();
  std::string chain = server.cert_pem;
  if (options.send_ca_in_chain) chain += pki.ca_pem();
  tls.use_certificate_chain(asio::buffer(chain));
  tls.use_private_key(asio::buffer(server.key_pem), asio::ssl::context::pem);
  if (options.require_client_cert) {
    tls.add_certificate_authority(asio::buffer(pki.ca_pem()));
    tls.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  } else if (options.accept_client_cert) {
    tls.add_certificate_authority(asio::buffer(pki.ca_pem()));
    tls.set_verify_mode(asio::ssl::verify_peer);
  }
  auto& acceptor = impl_->acceptor;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

FakeController::~FakeController() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->out.reset();
  impl_->acceptor_ptr.reset();
  impl_->io_ptr.reset();
}

std::uint16_t FakeController::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string FakeController::url() const { return "wss://127.0.0.1:" + std::to_string(port()) + "/ws/worker"; }

void FakeController::on_http(std::string method, std::string path, HttpHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeController::on_text(TextHook hook) {
  std::lock_guard lock(impl_->mu);
  impl_->text_hook = std::move(hook);
}

void FakeController::send_text(std::string text) { impl_->enqueue({Outgoing::Kind::Text, std::move(text)}); }
void FakeController::send_close(std::uint16_t code, std::string reason) {
  impl_->enqueue({Outgoing::Kind::Close, std::move(reason), code});
}
void FakeController::send_close_without_code() { impl_->enqueue({Outgoing::Kind::CloseNoCode}); }
void FakeController::drop_connection() { impl_->enqueue({Outgoing::Kind::Drop}); }
void FakeController::set_read_limit(std::size_t frames) {
  std::lock_guard lock(impl_->mu);
  impl_->read_limit = frames;
}

std::vector<ReceivedFrame> FakeController::frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}

std::vector<ReceivedFrame> FakeController::texts() const {
  std::vector<ReceivedFrame> out;
  for (auto& f : frames())
    if (f.kind == ReceivedFrame::Kind::Text) out.push_back(std::move(f));
  return out;
}

std::optional<HttpRequestRecord> FakeController::upgrade_request() const {
  std::lock_guard lock(impl_->mu);
  return impl_->upgrade;
}

std::vector<HttpRequestRecord> FakeController::http_requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->http_requests;
}

std::string FakeController::client_subject() const {
  std::lock_guard lock(impl_->mu);
  return impl_->client_subject;
}

int FakeController::sessions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions;
}

std::chrono::steady_clock::time_point FakeController::session_started() const {
  std::lock_guard lock(impl_->mu);
  return impl_->started;
}

bool FakeController::session_open() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

bool FakeController::wait_until(const std::function<bool(const std::vector<ReceivedFrame>&)>& done,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return done(impl_->frames); });
}

bool FakeController::wait_for_texts(std::size_t count, std::chrono::milliseconds timeout) const {
  return wait_until(
      [count](const std::vector<ReceivedFrame>& frames) {
        std::size_t n = 0;
        for (const auto& f : frames) n += f.kind == ReceivedFrame::Kind::Text;
        return n >= count;
      },
      timeout);
}

bool FakeController::wait_for_session_end(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->sessions > 0 && !impl_->open; });
}

struct SilentListener::Impl {
  std::unique_ptr<asio::io_context> io_ptr = std::make_unique<asio::io_context>();
  asio::io_context& io = *io_ptr;
  std::unique_ptr<tcp::acceptor> acceptor_ptr = std::make_unique<tcp::acceptor>(io);
  tcp::acceptor& acceptor = *acceptor_ptr;
  std::vector<tcp::socket> held;
  std::atomic<int> accepted{0};
  std::thread thread;

  asio::awaitable<void> loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      if (ec) co_return;
      held.push_back(std::move(socket));
      ++accepted;
    }
  }
};

SilentListener::SilentListener() : impl_(std::make_shared<Impl>()) {
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

SilentListener::~SilentListener() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->held.clear();
  impl_->acceptor_ptr.reset();
  impl_->io_ptr.reset();
}

std::uint16_t SilentListener::port() const { return impl_->acceptor.local_endpoint().port(); }
int SilentListener::accepted() const { return impl_->accepted.load(); }

}  // namespace tlvn::testing
