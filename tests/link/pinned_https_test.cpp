// The pinned HTTPS client against real TLS servers on loopback: openssl
// s_server in mutual-TLS mode for the trust decisions, and a scripted Asio
// server for the reply budget, redirects and transport failures.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>
#include <future>

#include "cert_factory.hpp"
#include "core/use_tuple.hpp"
#include "link/enroll/enroll_http_client.hpp"
#include "support/openssl_server.hpp"
#include "support/test_support.hpp"

namespace tlvn::link {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testcerts::Minted;
using tlvn::testing::OpensslServer;
using tlvn::testing::TempDir;

std::uint16_t free_loopback_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

WorkerResult<JsonPostReply> post(PinnedTlsConfigPtr config, std::uint16_t port, EnrollHttpTimeouts timeouts = {}) {
  asio::io_context io;
  auto result = asio::co_spawn(
      io, enroll_post_json(std::move(config), "127.0.0.1", port, "/enroll", R"({"a":1})", timeouts), asio::use_future);
  io.run();
  return result.get();
}

const std::string kOkReply = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}";

class MutualTls : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    client = testcerts::mint(testcerts::Spec{.cn = "node-client", .eku = "clientAuth", .san = std::nullopt});
    write("client.pem", client.pem());
    write("ca.pem", ca.pem());
    auto built =
        build_pinned_tls_client_config(*spki_pin_of_cert(ca.der()), ClientIdentity{{client.der()}, client.key_der()});
    ASSERT_TRUE(built) << built.error().display();
    config = *built;
  }

  std::string write(const std::string& name, const std::string& text) {
    const auto path = (dir / name).string();
    tlvn::testing::write_text(path, text);
    return path;
  }

  // Serves `leaf` (with the pinned CA in its chain when `send_ca`) and asks
  // for the node's client certificate.
  std::unique_ptr<OpensslServer> serve(const Minted& leaf, bool send_ca) {
    std::vector<std::string> args = {
        "-cert", write("leaf.pem", leaf.pem()), "-key",    write("leaf.key", leaf.key_pem()), "-Verify",
        "1",     "-verify_return_error",        "-CAfile", (dir / "client.pem").string(),     GetParam()};
    if (send_ca) {
      args.push_back("-cert_chain");
      args.push_back((dir / "ca.pem").string());
    }
    auto server = std::make_unique<OpensslServer>(dir, args, kOkReply);
    EXPECT_TRUE(server->running()) << server->output();
    return server;
  }

  TempDir dir;
  Minted ca = testcerts::mint_ca("controller CA");
  Minted client;
  PinnedTlsConfigPtr config;
};

TEST_P(MutualTls, AcceptedWhenTheChainCarriesThePinnedCa) {
  const auto leaf = testcerts::mint_leaf("controller", ca);
  auto server = serve(leaf, true);
  auto reply = post(config, server->port());
  ASSERT_TRUE(reply) << reply.error().display() << "\n" << server->output();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"ok":true})");
  // The reply went out before the server had read the request: its output is
  // complete only once it has ended.
  EXPECT_TRUE(server->wait_until_done(std::chrono::seconds(30)));
  const auto out = server->output();
  // The server saw and verified the node's client certificate, then the request.
  EXPECT_NE(out.find("depth=0 CN = node-client\nverify return:1"), std::string::npos) << out;
  EXPECT_NE(out.find("POST /enroll HTTP/1.1"), std::string::npos) << out;
  EXPECT_NE(out.find("Content-Type: application/json"), std::string::npos) << out;
}

TEST_P(MutualTls, RefusedWhenThePinIsNotInTheChain) {
  const auto leaf = testcerts::mint_leaf("controller", ca);
  auto server = serve(leaf, false);
  auto reply = post(config, server->port());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), WorkerError::Kind::Tls);
  EXPECT_NE(reply.error().display().find("SPKI pin not found in server chain"), std::string::npos)
      << reply.error().display();
  server->stop();
  EXPECT_EQ(server->output().find("POST"), std::string::npos);  // no request left the node
}

TEST_P(MutualTls, RefusedForAnExpiredLeaf) {
  const auto leaf =
      testcerts::mint(testcerts::Spec{.cn = "controller", .issuer = &ca, .not_before = -7200, .not_after = -60});
  auto server = serve(leaf, true);
  auto reply = post(config, server->port());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), WorkerError::Kind::Tls);
  EXPECT_NE(reply.error().display().find("certificate has expired"), std::string::npos) << reply.error().display();
}

TEST_P(MutualTls, RefusedForALeafWithoutServerAuth) {
  const auto leaf = testcerts::mint_leaf("controller", ca, "clientAuth");
  auto server = serve(leaf, true);
  auto reply = post(config, server->port());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), WorkerError::Kind::Tls);
  EXPECT_NE(reply.error().display().find("unsuitable certificate purpose"), std::string::npos)
      << reply.error().display();
}

INSTANTIATE_TEST_SUITE_P(Versions, MutualTls, ::testing::Values("-tls1_2", "-tls1_3"),
                         [](const auto& info) { return std::string(info.param[6] == '2' ? "Tls12" : "Tls13"); });

TEST(PinnedTlsConfig, RefusesAKeyThatDoesNotMatchTheCertificate) {
  const auto a = testcerts::mint_ca("a");
  const auto b = testcerts::mint_ca("b");
  auto built = build_pinned_tls_client_config("pin", ClientIdentity{{a.der()}, b.key_der()});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind(), WorkerError::Kind::Tls);
  auto anonymous = build_pinned_tls_client_config("pin", std::nullopt);
  ASSERT_TRUE(anonymous);
  EXPECT_FALSE((*anonymous)->presents_client_certificate());
}

// A TLS server on loopback that answers every connection with fixed bytes,
// or (silent) never completes the handshake.
class ScriptedServer {
 public:
  ScriptedServer(asio::io_context& io, const Minted& leaf, const Minted& ca, std::string reply, bool silent = false)
      : ctx_(asio::ssl::context::tls_server),
        acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        reply_(std::move(reply)),
        silent_(silent) {
    const auto chain = leaf.pem() + ca.pem();
    const auto key = leaf.key_pem();
    ctx_.use_certificate_chain(asio::buffer(chain));
    ctx_.use_private_key(asio::buffer(key), asio::ssl::context::pem);
    asio::co_spawn(io, serve(), asio::detached);
  }
  [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string request;

 private:
  asio::awaitable<void> serve() {
    constexpr auto tok = use_tuple;
    auto [ec, sock] = co_await acceptor_.async_accept(tok);
    if (ec) co_return;
    if (silent_) {
      asio::steady_timer t(sock.get_executor(), std::chrono::seconds(5));
      co_await t.async_wait(tok);
      co_return;
    }
    asio::ssl::stream<tcp::socket> s(std::move(sock), ctx_);
    auto [hs] = co_await s.async_handshake(asio::ssl::stream_base::server, tok);
    if (hs) co_return;
    auto [rd, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(request), "\r\n\r\n", tok);
    (void)rd;
    (void)n;
    co_await asio::async_write(s, asio::buffer(reply_), tok);
    co_await s.async_shutdown(tok);
  }

  asio::ssl::context ctx_;
  tcp::acceptor acceptor_;
  std::string reply_;
  bool silent_;
};

class ReplyBudget : public ::testing::Test {
 protected:
  WorkerResult<JsonPostReply> exchange(std::string reply, bool silent = false, EnrollHttpTimeouts t = {}) {
    asio::io_context io;
    ScriptedServer server(io, leaf, ca, std::move(reply), silent);
    auto result =
        asio::co_spawn(io, enroll_post_json(config, "127.0.0.1", server.port(), "/enroll", "{}", t), asio::use_future);
    // Until the client is done; a silent server may still be waiting then.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < give_up)
      io.run_one_for(std::chrono::milliseconds(50));
    io.stop();
    return result.get();
  }

  void SetUp() override {
    auto built = build_pinned_tls_client_config(*spki_pin_of_cert(ca.der()), std::nullopt);
    ASSERT_TRUE(built);
    config = *built;
  }

  Minted ca = testcerts::mint_ca("controller CA");
  Minted leaf = testcerts::mint_leaf("controller", ca);
  PinnedTlsConfigPtr config;
};

// A reply whose head (as the budget counts it) and body total `total` bytes.
std::string reply_of_total(std::size_t total) {
  for (std::size_t digits = 1; digits < 10; ++digits) {
    const std::size_t head = 17 + 2 + (14 + digits + 4);
    const std::size_t body = total - head;
    if (std::to_string(body).size() == digits)
      return "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body) + "\r\n\r\n" + std::string(body, 'x');
  }
  return {};
}

TEST_F(ReplyBudget, ExactlyOneMebibyteIsAccepted) {
  auto r = exchange(reply_of_total(kEnrollReplyBudget));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), kEnrollReplyBudget - 44);
}

TEST_F(ReplyBudget, OneByteMoreIsRefused) {
  auto r = exchange(reply_of_total(kEnrollReplyBudget + 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), WorkerError::Kind::Io);
  EXPECT_EQ(r.error().display(), "io: enrollment HTTPS response exceeds 1 MiB");
}

TEST_F(ReplyBudget, ChunkedBodyIsCountedAsItArrives) {
  // Head: 17 + "OK" + "transfer-encoding: chunked" (17 + 7 + 4) = 47 bytes.
  const std::size_t allowed = kEnrollReplyBudget - 47;
  auto chunked = [](std::size_t n) {
    std::string out = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
    const std::size_t piece = 65536;
    for (std::size_t sent = 0; sent < n; sent += piece) {
      const auto len = std::min(piece, n - sent);
      char hex[16];
      std::snprintf(hex, sizeof hex, "%zx", len);
      out += std::string(hex) + "\r\n" + std::string(len, 'y') + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  auto ok = exchange(chunked(allowed));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->body.size(), allowed);
  auto over = exchange(chunked(allowed + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "io: enrollment HTTPS response exceeds 1 MiB");
}

TEST_F(ReplyBudget, HugeAnnouncedLengthFailsBeforeReading) {
  auto r = exchange("HTTP/1.1 200 OK\r\ncontent-length: 1000000000000000\r\n\r\nxx");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "io: enrollment HTTPS response exceeds 1 MiB");
}

TEST_F(ReplyBudget, RedirectIsHandedBackNotFollowed) {
  auto r =
      exchange("HTTP/1.1 307 Temporary Redirect\r\nlocation: https://elsewhere/\r\ncontent-length: 5\r\n\r\nmoved");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status, 307);
  EXPECT_EQ(r->body, "moved");
}

TEST_F(ReplyBudget, InvalidUtf8IsReplaced) {
  auto r = exchange(
      "HTTP/1.1 500 Internal Server Error\r\ncontent-length: 3\r\n\r\na\xff"
      "b");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body,
            "a\xEF\xBF\xBD"
            "b");
}

TEST_F(ReplyBudget, SilentServerRunsIntoTheRequestTimeout) {
  const auto started = std::chrono::steady_clock::now();
  auto r = exchange("", true, EnrollHttpTimeouts{std::chrono::milliseconds(1000), std::chrono::milliseconds(300)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), WorkerError::Kind::Io);
  EXPECT_EQ(r.error().io_error().code(), std::make_error_code(std::errc::timed_out));
  EXPECT_NE(r.error().display().find("operation timed out"), std::string::npos) << r.error().display();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

TEST_F(ReplyBudget, RefusedConnectionIsAnIoError) {
  auto r = post(config, free_loopback_port());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), WorkerError::Kind::Io);
  EXPECT_EQ(r.error().io_error().code(), std::make_error_code(std::errc::connection_refused));
  EXPECT_NE(r.error().display().find("error sending request for url (https://127.0.0.1:"), std::string::npos);
}

using CauseKind = HttpClientError::CauseKind;

struct ClassifyCase {
  const char* name;
  HttpClientError error;
  WorkerError::Kind kind;
  std::error_code io;
};

const std::error_code kTimedOut = std::make_error_code(std::errc::timed_out);
const std::error_code kReset = std::make_error_code(std::errc::connection_reset);
const std::error_code kRefused = std::make_error_code(std::errc::connection_refused);

const ClassifyCase kClassificationCases[] = {
    ClassifyCase{"timeout_beats_tls",
                 {false, "m", {{CauseKind::Tls, "t"}, {CauseKind::Timeout, "slow", kTimedOut}}},
                 WorkerError::Kind::Io,
                 kTimedOut},
    ClassifyCase{"too_large_beats_tls",
                 {true, "m", {{CauseKind::TooLarge, "big"}}},
                 WorkerError::Kind::Io,
                 std::make_error_code(std::errc::bad_message)},
    ClassifyCase{"building", {true, "builder error", {{CauseKind::Other, "x"}}}, WorkerError::Kind::Tls, {}},
    ClassifyCase{"tls_beats_io",
                 {false, "m", {{CauseKind::Io, "io", kReset}, {CauseKind::Tls, "alert"}}},
                 WorkerError::Kind::Tls,
                 {}},
    ClassifyCase{"pin_text",
                 {false, "m", {{CauseKind::Other, "SPKI pin not found in server chain"}}},
                 WorkerError::Kind::Tls,
                 {}},
    ClassifyCase{"last_io_kind",
                 {false, "m", {{CauseKind::Io, "a", kReset}, {CauseKind::Io, "b", kRefused}}},
                 WorkerError::Kind::Io,
                 kRefused},
    ClassifyCase{"otherwise_websocket",
                 {false, "m", {{CauseKind::Other, "bad status line"}}},
                 WorkerError::Kind::WebSocket,
                 {}}};

TEST(Classification, FirstMatchingRuleDecides) {
  for (const auto& c : kClassificationCases) {
    SCOPED_TRACE(c.name);
    const auto e = classify_http_client_error(c.error);
    EXPECT_EQ(e.kind(), c.kind);
    if (c.kind == WorkerError::Kind::Io) {
      EXPECT_EQ(e.io_error().code(), c.io);
    }
    if (e.kind() != WorkerError::Kind::Io || c.io == std::make_error_code(std::errc::timed_out)) {
      EXPECT_NE(e.display().find(c.error.composed_text()), std::string::npos);
    }
  }
}

TEST(Classification, ComposesMessageAndCauses) {
  HttpClientError e{false, "error sending request", {{CauseKind::Other, "a"}, {CauseKind::Other, "b"}}};
  EXPECT_EQ(classify_http_client_error(e).display(), "websocket: error sending request: a: b");
}

}  // namespace
}  // namespace tlvn::link
