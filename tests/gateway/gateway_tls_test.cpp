// The gateway's TLS side against real clients (openssl s_client, curl, an
// in-process TLS client): optional client certificates, the worker id and
// traffic class of a connection, and credentials reloaded while it runs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <filesystem>
#include <thread>

#include "gateway_harness.hpp"
#include "link/session/inbound_handler.hpp"
#include "support/log_capture.hpp"

namespace tlvn::gateway {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

bool handshake_ok(const testing::ProcessResult& r) {
  return r.out.find("alert") == std::string::npos && r.out.find("Cipher is (NONE)") == std::string::npos &&
         r.out.find("BEGIN CERTIFICATE") != std::string::npos;
}

// The body of the first certificate PEM in a text.
std::string first_cert(const std::string& text) {
  const auto b = text.find("-----BEGIN CERTIFICATE-----");
  const auto e = text.find("-----END CERTIFICATE-----", b);
  if (b == std::string::npos || e == std::string::npos) return {};
  return text.substr(b, e - b);
}

TEST(GatewayTls, ClientCertificatesAreAskedForNotRequiredAndMustChainToTheWorkerCa) {
  testing::GatewayHarness gw;
  ASSERT_TRUE(gw.wait_bound());

  const auto anonymous = gw.s_client();
  EXPECT_TRUE(handshake_ok(anonymous)) << anonymous.out;
  EXPECT_NE(anonymous.out.find("No client certificate CA names sent"), std::string::npos) << anonymous.out;
  EXPECT_NE(anonymous.out.find("ALPN protocol: http/1.1"), std::string::npos) << anonymous.out;
  EXPECT_NE(anonymous.out.find("Verify return code: 0 (ok)"), std::string::npos) << anonymous.out;

  const auto foreign = gw.s_client(gw.client_cert_args(testing::self_signed("intruder", false), "foreign"));
  EXPECT_FALSE(handshake_ok(foreign)) << foreign.out;

  const auto worker = gw.s_client(gw.client_cert_args(gw.pki().issue_client("worker-2"), "worker"));
  EXPECT_TRUE(handshake_ok(worker)) << worker.out;

  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    const auto r = gw.s_client({version});
    EXPECT_TRUE(handshake_ok(r)) << version << "\n" << r.out;
  }
  EXPECT_FALSE(handshake_ok(gw.s_client({"-tls1_1"})));
}

// A client that offers an earlier session (curl and most HTTP clients do for
// each new connection) gets a full handshake, in either version: the gateway
// hands out no tickets and keeps no sessions, so that every connection's
// client certificate is checked against the worker CA of its moment.
TEST(GatewayTls, AClientThatOffersAnEarlierSessionGetsAFullHandshake) {
  testing::GatewayHarness gw;
  ASSERT_TRUE(gw.wait_bound());
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    const auto sess = (gw.dir() / (std::string(version + 1) + ".sess")).string();
    const auto first = gw.s_client({version, "-sess_out", sess});
    ASSERT_TRUE(handshake_ok(first)) << version << "\n" << first.out;
    // With nothing to resume, s_client may write no session at all.
    if (!std::filesystem::exists(sess)) continue;
    const auto again = gw.s_client({version, "-sess_in", sess});
    EXPECT_TRUE(handshake_ok(again)) << version << "\n" << again.out;
    EXPECT_EQ(again.out.find("Reused,"), std::string::npos) << version << "\n" << again.out;
  }
  // Many connections of one client process, each offering the session of
  // the one before.
  const auto r = testing::run_process({"sh", "-c",
                                       "curl -sS --cacert " + (gw.dir() / "ca.pem").string() +
                                           " -H 'Connection: close' -w '%{http_code} '" +
                                           " -o /dev/null " + gw.url("/none") + " -o /dev/null " + gw.url("/none") +
                                           " -o /dev/null " + gw.url("/none") + " 2>&1"});
  EXPECT_EQ(r.out, "401 401 401 ") << r.out;
}

// The server side of a live connection, found among this process's sockets
// by its two ports, and the two options it carries.
std::optional<std::pair<int, int>> server_socket_marks(std::uint16_t server_port, std::uint16_t client_port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (ntohs(local.sin_port) != server_port || ntohs(peer.sin_port) != client_port) continue;
    int priority = -1, tos = -1;
    socklen_t n = sizeof priority;
    ::getsockopt(fd, SOL_SOCKET, SO_PRIORITY, &priority, &n);
    n = sizeof tos;
    ::getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &n);
    return std::pair{priority, tos};
  }
  return std::nullopt;
}

TEST(GatewayTls, AWorkerPeerGetsTheWorkerTrafficClassOthersTheInteractiveOne) {
  testing::GatewayHarness gw;
  ASSERT_TRUE(gw.wait_bound());
  struct Case {
    std::optional<testing::CertAndKey> cert;
    int priority;
    int tos;
  };
  // (A certificate with two subjectAltName extensions never gets this far:
  // OpenSSL refuses it as invalid on both sides.)
  const std::vector<Case> cases{
      {std::nullopt, 6, 0x88},
      {gw.pki().issue_client_with_uris("w", {"tlvn://worker/node-7?x=1"}), 1, 0x20},
      {gw.pki().issue_client_with_uris("w", {"tlvn://worker/node-7"}), 6, 0x88},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    if (c.cert) {
      ctx.use_certificate_chain(asio::buffer(c.cert->cert_pem));
      ctx.use_private_key(asio::buffer(c.cert->key_pem), asio::ssl::context::pem);
    }
    asio::ssl::stream<tcp::socket> client(io, ctx);
    client.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), gw.port()});
    client.handshake(asio::ssl::stream_base::client);
    // The start of a head: the server, done with its side of the handshake,
    // keeps the connection while it waits for the rest (a refused request
    // would end it at once).
    const std::string request = "GET /files/x HTTP/1.1\r\n";
    asio::write(client, asio::buffer(request));
    const auto port = client.lowest_layer().local_endpoint().port();
    decltype(server_socket_marks(gw.port(), port)) marks;
    (void)testing::eventually(
        [&] {
          marks = server_socket_marks(gw.port(), port);
          return marks && marks->first == c.priority && marks->second == c.tos;
        },
        10s);
    ASSERT_TRUE(marks);
    EXPECT_EQ(marks->first, c.priority);
    EXPECT_EQ(marks->second, c.tos);
  }
}

TEST(GatewayReload, ChangesReachNewHandshakesAndRequestsAndAreLoggedOnce) {
  testing::LogCapture logs(true);
  testing::GatewayHarness gw;
  ASSERT_TRUE(gw.wait_bound());
  auto& folder = gw.folder();
  const auto wake = [&] { gw.credentials_changed().notify(); };
  const auto served_cert = [&] { return first_cert(gw.s_client().out); };
  const auto count = [&](const char* message) { return logs.records(message).size(); };
  const auto first = folder.gateway_leaf();
  ASSERT_EQ(served_cert(), first_cert(first.cert_pem));

  // A new leaf shows at the next handshake after the wake-up, long before
  // the 30-second timer.
  const auto second = folder.rotate_leaf(gw.pki());
  wake();
  ASSERT_TRUE(testing::eventually([&] { return count("data gateway: server leaf reloaded") == 1; }, 20s)) << logs.all();
  EXPECT_EQ(served_cert(), first_cert(second.cert_pem));

  // A file without a certificate, then a certificate for another key: each
  // logged once, the working leaf stays.
  folder.write("data_gateway_cert.pem", "not a certificate\n");
  wake();
  ASSERT_TRUE(testing::eventually([&] { return count("data gateway: leaf reload failed") == 1; }, 20s));
  folder.write("data_gateway_cert.pem", gw.pki().issue_server("other").cert_pem);
  wake();
  ASSERT_TRUE(testing::eventually([&] { return count("data gateway: leaf reload failed") == 2; }, 20s));
  const auto failures = logs.records("data gateway: leaf reload failed");
  EXPECT_EQ(failures[0]["fields"]["error"], "tls: no server cert in PEM");
  EXPECT_EQ(failures[1]["fields"]["error"], "tls: server key does not match the server certificate");
  EXPECT_EQ(served_cert(), first_cert(second.cert_pem));
  folder.write("data_gateway_cert.pem", second.cert_pem);

  // A rotated data token: the old bearer is refused on the next request.
  const std::vector<std::string> old_bearer{"-H", "Authorization: Bearer data-token-1"};
  const std::vector<std::string> new_bearer{"-H", "Authorization: Bearer data-token-2"};
  EXPECT_EQ(gw.curl("/engine/1/x", old_bearer).status, 404);
  folder.write("data_token", "data-token-2");
  wake();
  ASSERT_TRUE(testing::eventually([&] { return count("data gateway: data token rotated") == 1; }, 20s));
  EXPECT_EQ(gw.curl("/engine/1/x", old_bearer).status, 401);
  EXPECT_EQ(gw.curl("/engine/1/x", new_bearer).status, 404);

  // The same token with a newline changes the file but not the token.
  folder.write("data_token", "data-token-2\n");
  folder.write("metrics_scrape_token", "scrape-1");  // a change that does log, to know the pass ran
  wake();
  ASSERT_TRUE(testing::eventually([&] { return count("data gateway: metrics-scrape token updated") == 1; }, 20s));
  EXPECT_EQ(count("data gateway: data token rotated"), 1u);

  // A new worker CA: the old CA's client certificates are refused.
  const auto client_args = gw.client_cert_args(gw.pki().issue_client("worker-2"), "client");
  EXPECT_TRUE(handshake_ok(gw.s_client(client_args)));
  testing::TestPki next_ca;
  folder.write("ca.pem", next_ca.ca_pem());
  wake();
  ASSERT_TRUE(testing::eventually([&] { return count("data gateway: worker client CA reloaded") == 1; }, 20s));
  EXPECT_FALSE(handshake_ok(gw.s_client(client_args)));
  EXPECT_TRUE(handshake_ok(gw.s_client(gw.client_cert_args(next_ca.issue_client("worker-3"), "next"))));

  // A deleted key: nothing reloads, nothing is logged, the leaf serves on.
  const auto lines_before = logs.lines().size();
  folder.remove("data_gateway_key.pem");
  wake();
  std::this_thread::sleep_for(500ms);  // a pass that does nothing shows nothing to wait for
  EXPECT_EQ(served_cert(), first_cert(second.cert_pem));
  std::size_t gateway_lines = 0;
  const auto lines = logs.lines();
  for (std::size_t i = lines_before; i < lines.size(); ++i)
    if (lines[i].find("data gateway") != std::string::npos) ++gateway_lines;
  EXPECT_EQ(gateway_lines, 0u) << logs.all();
  EXPECT_EQ(count("data gateway: worker client CA reloaded"), 1u);
}

}  // namespace
}  // namespace tlvn::gateway
