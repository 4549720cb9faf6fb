// The fake controller's HTTP side: TLS accept, request routing, and the
// hand-over of an upgrade request to the WebSocket session.
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "fake_controller/fake_controller_impl.hpp"

namespace tlvn::testing {

using namespace fake_controller_detail;

namespace {
// Without a '?' find gives npos and the whole target is kept; "/renew?x=1" gives "/renew".
std::string path_of(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

HeaderList headers_of(const http::fields& fields) {
  HeaderList out;
  for (const auto& f : fields) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}
}  // namespace

asio::awaitable<void> FakeController::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kAwait);
    if (ec) co_return;
    // Each connection gets its own coroutine, so a slow handshake or a long session does not hold
    // up the next accept.
    asio::co_spawn(io, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> FakeController::Impl::serve(tcp::socket socket) {
  TlsStream stream(std::move(socket), tls);
  auto [hs_ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kAwait);
  if (hs_ec) co_return;
  bool has_client_cert = false;
  // The call hands over a reference, hence the X509_free below. A subject without a CN leaves the
  // zeroed buffer as an empty string.
  if (X509* peer = SSL_get1_peer_certificate(stream.native_handle())) {
    has_client_cert = true;
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
    X509_free(peer);
    std::lock_guard lock(mu);
    client_subject = cn;
  }
  // Outlives the loop's parsers because a read may take in bytes of the next request on a
  // kept-alive connection.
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
    // Copied under the lock but called after its release, so a handler may itself use methods that
    // lock mu.
    HttpHandler handler;
    {
      std::lock_guard lock(mu);
      http_requests.push_back(rec);
      if (auto it = routes.find({rec.method, rec.path}); it != routes.end()) handler = it->second;
    }
    // A registered route wins over the upgrade. With accept_client_cert on, an upgrade without a
    // certificate falls through to the 404 below.
    if (!handler && rec.path == "/ws/worker" && beast::websocket::is_upgrade(req) &&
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
    // The handler runs on the I/O thread, so while it blocks, every other connection and session
    // stands still.
    HttpReply reply = handler ? handler(rec) : HttpReply{404, R"({"error":"not found"})"};
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    res.set(http::field::content_type, reply.content_type);
    // set replaces a field of the same name, so a Content-Type listed here overrides content_type.
    for (const auto& [k, v] : reply.headers) res.set(k, v);
    res.body() = reply.body;
    res.keep_alive(req.keep_alive());
    // Derives Content-Length from the body, so it must follow the body's assignment.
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

}  // namespace tlvn::testing
