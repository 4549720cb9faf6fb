// The data gateway of the real daemon: the controller's registration answer
// carries the gateway certificate and tokens, the node stores them, binds its
// data port and registers it, and serves HTTPS that the test CA vouches for.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>

#include "fake_controller/enrollment_endpoints.hpp"
#include "fake_controller/fake_controller.hpp"
#include "fake_controller/gateway_registration.hpp"
#include "support/isolated_node.hpp"
#include "support/test_support.hpp"

namespace tlvn {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs the real worker against a fake controller and checks the gateway over HTTPS with curl. The
// enrollment token and the gateway credentials are set up on the controller before the worker
// starts, because its first registration already needs them. The test then waits for a
// registration frame, polls the data port until it answers, and goes on to the stored files, the
// replies and the log. A port picked here is released on return, so that the worker can bind it.
std::uint16_t unused_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::tcp::v4(), 0});
  return a.local_endpoint().port();
}

struct CurlAnswer {
  int status = 0;
  std::string body;
};

// Sends one GET and splits curl's output into body and status. A failed connection or an untrusted
// certificate gives status 0, since curl then prints 000 as the code, so callers can poll with it.
CurlAnswer curl_gateway(const fs::path& ca, std::uint16_t port, const std::string& path, const std::string& token) {
  testing::ProcessOptions opts;
  // A proxy set in the caller's environment would otherwise be asked to reach the loopback
  // address.
  opts.env["https_proxy"] = std::nullopt;
  opts.env["HTTPS_PROXY"] = std::nullopt;
  opts.env["ALL_PROXY"] = std::nullopt;
  const auto r = testing::run_process({"curl", "-sS", "--cacert", ca.string(), "-H", "Authorization: Bearer " + token,
                                       "-w", "\n%{http_code}", "https://127.0.0.1:" + std::to_string(port) + path},
                                      opts);
  CurlAnswer a;
  // The status follows the last newline, so newlines inside the body survive: "a\nb\n404" gives
  // body "a\nb" and status 404.
  const auto nl = r.out.rfind('\n');
  if (nl == std::string::npos) return a;
  a.body = r.out.substr(0, nl);
  a.status = std::atoi(r.out.c_str() + nl + 1);
  return a;
}

TEST(GatewayE2e, StoresItsGatewayCredentialsBindsRegistersAndServes) {
  testing::TestPki pki;
  testing::FakeController controller(pki, {.require_client_cert = false, .accept_client_cert = true});
  testing::FakeEnrollment enrollment(controller, pki);
  // The token is built from the enrollment's pin, so the fake enrollment has to exist first.
  const std::string token = testing::make_enrollment_token(enrollment.pin());
  enrollment.expect_token(token);
  testing::answer_registrations_with_gateway_credentials(controller, pki,
                                                         {.data_token = "e2e-data-token",
                                                          .metrics_scrape_token = "e2e-scrape-token",
                                                          .model_transfer_token = std::nullopt});

  testing::IsolatedNode node;
  testing::TempDir dir;
  testing::write_text(dir / "token", token + "\n");
  testing::write_text(dir / "ca.pem", pki.ca_pem());
  const auto data_port = unused_port();
  // Inherited log and notify settings are removed so that they cannot alter the run. The shell is
  // there only to send stderr to the log file; its exec puts the worker in the shell's place, so
  // SIGTERM reaches the worker itself.
  std::vector<std::string> argv{"env",
                                "-u",
                                "RUST_LOG",
                                "-u",
                                "TLVN_LOG_FORMAT",
                                "-u",
                                "NOTIFY_SOCKET",
                                "TLVN_IDENTITY_DIR=" + (dir / "identity").string(),
                                "TLVN_WORKER_HEALTH_PORT=" + std::to_string(unused_port()),
                                "TLVN_DISCOVERY_PORT=1",
                                "HOME=" + dir.path().string(),
                                "TLVN_DATA_PORT=" + std::to_string(data_port),
                                "TLVN_CONTROLLER_URLS=https://127.0.0.1:" + std::to_string(controller.port()),
                                "TLVN_SELF_ENROLL_FILE=" + (dir / "token").string(),
                                "sh",
                                "-c",
                                "exec \"$0\" run 2>\"$1\"",
                                testing::worker_binary().string(),
                                (dir / "log").string()};
  const pid_t pid = node.start(argv);

  const auto registered = [](const std::vector<testing::ReceivedFrame>& frames) {
    // The object check comes first because value() throws on JSON that is not an object.
    for (const auto& f : frames)
      if (f.json().is_object() && f.json().value("type", "") == "worker:register") return true;
    return false;
  };
  ASSERT_TRUE(controller.wait_until(registered, 60s)) << testing::read_text(dir / "log");
  // 404 is the sign of readiness: the certificate verified and the token was accepted, and only
  // the engine route is unknown. Until the port serves, the status is 0 and the poll goes on.
  ASSERT_TRUE(testing::eventually(
      [&] { return curl_gateway(dir / "ca.pem", data_port, "/engine/1/x", "e2e-data-token").status == 404; }, 30s))
      << testing::read_text(dir / "log");

  // Checks every registration received so far, so a repeated one must announce the same port too.
  for (const auto& f : controller.texts()) {
    const auto j = f.json();
    if (j.is_object() && j.value("type", "") == "worker:register") {
      EXPECT_EQ(j["payload"]["capabilities"]["dataGatewayPort"], data_port) << j.dump();
      EXPECT_EQ(j["payload"]["capabilities"]["dataGateway"], true) << j.dump();
    }
  }
  // No model transfer token was handed out, so none is looked for here.
  for (const char* file : {"data_gateway_cert.pem", "data_gateway_key.pem", "data_token", "metrics_scrape_token"}) {
    EXPECT_TRUE(fs::exists(dir / "identity" / file)) << file;
  }
  const auto no_engine = curl_gateway(dir / "ca.pem", data_port, "/engine/1/x", "e2e-data-token");
  EXPECT_EQ(no_engine.status, 404);
  EXPECT_EQ(no_engine.body,
            R"({"error":{"message":"no such engine route","type":"gateway_error","code":"not_found"}})");
  // The same path gave 404 with the right token, so 401 shows that the token is judged before the
  // route.
  EXPECT_EQ(curl_gateway(dir / "ca.pem", data_port, "/engine/1/x", "another-token").status, 401);

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Read after waitpid has returned, so the log also holds what the worker wrote while stopping.
  const auto log = testing::read_text(dir / "log");
  EXPECT_NE(log.find("data gateway listening on https://0.0.0.0"), std::string::npos) << log;
}

}  // namespace
}  // namespace tlvn
