// The daemon's start-up and shutdown through the built binary, each run in a
// private mount namespace (fixed lock and configuration folders).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <iostream>
#include <thread>

#include "fake_controller/enrollment_endpoints.hpp"
#include "fake_controller/fake_controller.hpp"
#include "support/isolated_node.hpp"
#include "support/test_support.hpp"
#include "worker_harness.hpp"

namespace tlvn {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Entries are NAME=value strings, the form BackgroundWorker is given; the first test splits them
// into its options map. The identity folder and HOME both lie under the test's own folder, so two
// workers given the same folder share one identity.
std::vector<std::string> base_env(const fs::path& dir, std::uint16_t health_port) {
  return {"TLVN_IDENTITY_DIR=" + (dir / "identity").string(), "TLVN_WORKER_HEALTH_PORT=" + std::to_string(health_port),
          "TLVN_DISCOVERY_PORT=1", "HOME=" + dir.string()};
}

// Two runs of the binary share one set of options, and each must end by itself with exit code 1:
// the first has no controller URL, token file or discovery, the second has a token file setting
// but no URL to go with it.
TEST(DaemonE2e, StartUpRecordsComeInOrderAndAnUnenrolledNodeWithoutAWayInStops) {
  testing::IsolatedNode node;
  testing::TempDir dir;
  testing::ProcessOptions opts;
  // The split is at the first '=', so a value may hold further ones. For "TLVN_DISCOVERY_PORT=1"
  // the sign is at index 19: the name is the 19 characters before it and the value "1" starts at
  // 20.
  for (const auto& kv : base_env(dir.path(), free_tcp_port()))
    opts.env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
  opts.env["DISCOVERY_ENABLED"] = "false";
  opts.env["TLVN_CONTROLLER_URLS"] = std::nullopt;
  opts.env["TLVN_SELF_ENROLL_FILE"] = std::nullopt;
  opts.env["RUST_LOG"] = std::nullopt;
  opts.env["TLVN_LOG_FORMAT"] = std::nullopt;
  opts.timeout = 30s;
  const auto r = node.run_worker({"run"}, opts);
  EXPECT_EQ(r.exit_code, 1);
  // Each search starts where the previous record was found, so a record that was logged only
  // before its predecessor counts as missing.
  std::size_t at = 0;
  for (const char* record : {"worker starting", "gpu probe", "durable LED effects replayed",
                             "worker is not enrolled and LAN discovery is disabled"}) {
    const auto found = r.err.find(record, at);
    ASSERT_NE(found, std::string::npos) << record << " in order, in:\n" << r.err;
    at = found;
  }
  // No state file: the replay puts nothing back, and says so.
  const auto replayed = r.err.find("durable LED effects replayed");
  // The text is cut at the end of its line and compared whole, so a count such as 01 or another
  // field after it would fail too. The loop above has already asserted that the record is there.
  EXPECT_EQ(r.err.substr(replayed, r.err.find('\n', replayed) - replayed), "durable LED effects replayed count=0");

  // The token file is named but never created, and the controller URL is still unset from the
  // first run: the refusal has to come from the settings alone.
  opts.env["TLVN_SELF_ENROLL_FILE"] = (dir / "token").string();
  opts.env["DISCOVERY_ENABLED"] = std::nullopt;
  const auto no_url = node.run_worker({"run"}, opts);
  EXPECT_EQ(no_url.exit_code, 1);
  EXPECT_NE(no_url.err.find("TLVN_SELF_ENROLL_FILE requires a controller URL in TLVN_CONTROLLER_URLS"),
            std::string::npos)
      << no_url.err;
}

TEST(DaemonE2e, AwaitsLocalEnrollmentWithItsHealthBody) {
  testing::IsolatedNode node;
  testing::TempDir dir;
  const auto port = free_tcp_port();
  auto env = base_env(dir.path(), port);
  // The wait needs a controller URL to be configured, not a controller that answers. As no token
  // is ever written, the worker stays in this state until it is terminated.
  env.push_back("TLVN_CONTROLLER_URLS=127.0.0.1:1");
  env.push_back("TLVN_SELF_ENROLL_FILE=" + (dir / "token").string());
  BackgroundWorker worker(node, dir / "log", env);
  EXPECT_EQ(wait_for_health(port, R"({"status":"healthy","mode":"awaiting_enrollment"})"),
            R"({"status":"healthy","mode":"awaiting_enrollment"})");
  // The health body turns before the enrollment wait's first look at the
  // file, which is what logs the line: it is awaited before the end.
  constexpr std::string_view kWaiting = "waiting for the controller to publish local enrollment";
  // The loop gives up silently after 30 s; the expectation after it reads the log once more and is
  // what reports a missing line.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (testing::read_text(dir / "log").find(kWaiting) == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(testing::read_text(dir / "log").find(kWaiting), std::string::npos);
  // No signal listener exists during enrollment: the default action ends it.
  EXPECT_EQ(worker.terminate(), -1);
}

// The identity is written by hand and its key and certificates are just the text "pem", so no
// registration is expected here: the health mode, the attempt to connect and a clean exit are what
// is checked.
TEST(DaemonE2e, EnrolledNodeRunsItsConnectionManagerUntilSigterm) {
  testing::IsolatedNode node;
  testing::TempDir dir;
  fs::create_directories(dir / "identity");
  testing::write_text(dir / "identity/identity.json",
                      R"({"worker_id":"w1","org_id":"o","role":"worker","not_after":"2030-01-01T00:00:00Z",)"
                      R"("spki_pin":"pin","controller_url":"wss://127.0.0.1:1/ws/worker"})");
  for (const char* f : {"key.pem", "cert.pem", "ca.pem"}) testing::write_text(dir / "identity" / f, "pem");
  const auto port = free_tcp_port();
  // Taken before the process is launched, so the printed time includes launching it. It is
  // reported only, with no limit asserted.
  const auto started = std::chrono::steady_clock::now();
  BackgroundWorker worker(node, dir / "log", base_env(dir.path(), port));
  const auto body = wait_for_health(port, R"({"status":"healthy","mode":"worker"})");
  const auto answered = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(body, R"({"status":"healthy","mode":"worker"})") << testing::read_text(dir / "log");
  std::this_thread::sleep_for(300ms);
  // The status entry under /proc exists only while the process does, so it is read before the
  // worker is terminated.
  const auto status = testing::read_text("/proc/" + std::to_string(worker.pid) + "/status");
  const auto rss = status.substr(status.find("VmRSS:"));
  std::cout << "health answered after " << std::chrono::duration_cast<std::chrono::milliseconds>(answered).count()
            << " ms; " << rss.substr(0, rss.find('\n')) << "\n";
  // Terminating comes before the log is read, because the "shutting down" record is written only
  // in response to the signal.
  EXPECT_EQ(worker.terminate(), 0);
  const auto log = testing::read_text(dir / "log");
  EXPECT_NE(log.find("connecting"), std::string::npos) << log;
  EXPECT_NE(log.find("shutting down"), std::string::npos) << log;
}

// The whole way in: a node with an empty identity folder waits for the
// controller-managed token file, enrolls with the token written there,
// connects over mutual TLS, registers and answers a command; SIGTERM ends it.
TEST(DaemonE2e, EnrollsFromTheSelfEnrollFileConnectsAndAnswersHostStatus) {
  testing::TestPki pki;
  // A client certificate is optional because the worker has none until it has enrolled, yet one is
  // accepted because the later connection presents it.
  testing::FakeController controller(pki, {.require_client_cert = false, .accept_client_cert = true});
  testing::FakeEnrollment enrollment(controller, pki);
  const std::string token = testing::make_enrollment_token(enrollment.pin());
  enrollment.expect_token(token);

  testing::IsolatedNode node;
  testing::TempDir dir;
  const auto port = free_tcp_port();
  auto env = base_env(dir.path(), port);
  env.push_back("TLVN_CONTROLLER_URLS=https://127.0.0.1:" + std::to_string(controller.port()));
  env.push_back("TLVN_SELF_ENROLL_FILE=" + (dir / "token").string());
  BackgroundWorker worker(node, dir / "log", env);
  ASSERT_EQ(wait_for_health(port, R"({"status":"healthy","mode":"awaiting_enrollment"})"),
            R"({"status":"healthy","mode":"awaiting_enrollment"})")
      << testing::read_text(dir / "log");

  const auto token_written = std::chrono::steady_clock::now();
  // Written only after the health body has shown the worker waiting, so the file's appearance is
  // what moves it on. The trailing newline has to be tolerated by the reader for enrollment to
  // succeed.
  testing::write_text(dir / "token", token + "\n");
  const auto registered = [](const std::vector<testing::ReceivedFrame>& frames) {
    // The object check comes first because value() throws on JSON that is not an object.
    for (const auto& f : frames)
      if (f.json().is_object() && f.json().value("type", "") == "worker:register") return true;
    return false;
  };
  // The token file is polled with a doubling interval (2 s, 4 s, ...).
  ASSERT_TRUE(controller.wait_until(registered, 30s)) << testing::read_text(dir / "log");
  std::cout
      << "token written to worker:register: "
      << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - token_written).count()
      << " ms\n";
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(enrollment.problems().empty()) << enrollment.problems().front();
  // Since the controller would also accept a connection without a certificate, this check is what
  // shows that the worker presented one.
  EXPECT_EQ(controller.client_subject(), "worker-1");
  EXPECT_EQ(wait_for_health(port, R"({"status":"healthy","mode":"worker"})"),
            R"({"status":"healthy","mode":"worker"})");

  controller.send_text(R"({"type":"cmd:host_status","requestId":"r-1","payload":{},"timestamp":0})");
  nlohmann::ordered_json response;
  // Matching the request id as well as the type keeps an answer to some other command from being
  // taken. The frame is copied out so that it can be examined after the wait.
  ASSERT_TRUE(controller.wait_until([&](const std::vector<testing::ReceivedFrame>& frames) {
    for (const auto& f : frames) {
      const auto j = f.json();
      if (j.is_object() && j.value("type", "") == "worker:command_response" &&
          j["payload"].value("requestId", "") == "r-1") {
        response = j;
        return true;
      }
    }
    return false;
  })) << testing::read_text(dir / "log");
  EXPECT_EQ(response["payload"]["success"], true) << response.dump();
  EXPECT_TRUE(response["payload"]["data"].contains("modules")) << response.dump();

  // The first worker must be gone before the second starts, since both use the same health port
  // and identity folder.
  EXPECT_EQ(worker.terminate(), 0);
  const auto log = testing::read_text(dir / "log");
  EXPECT_NE(log.find("local enrollment accepted and persisted"), std::string::npos) << log;
  EXPECT_NE(log.find("shutting down"), std::string::npos) << log;
  // The first 10 characters are left out of the search, so a logged remainder is caught even
  // without the token's beginning.
  EXPECT_EQ(log.find(token.substr(10)), std::string::npos) << "the token must not be logged";

  // Started again, the node uses the identity it stored and goes straight to
  // the controller: the time to its worker:register and its resident memory
  // once idle are printed for the record.
  const auto restarted = std::chrono::steady_clock::now();
  // The environment is unchanged and still names the token file. A separate log keeps the first
  // run's enrollment records out of the last check.
  BackgroundWorker again(node, dir / "log2", env);
  std::chrono::steady_clock::time_point registered_at;
  ASSERT_TRUE(controller.wait_until(
      [&](const std::vector<testing::ReceivedFrame>& frames) {
        // Frames of the first run are still in the list, so without the session number its
        // registration would match at once.
        for (const auto& f : frames)
          if (f.session == 2 && f.json().is_object() && f.json().value("type", "") == "worker:register") {
            // The frame's own arrival time is used, so a delay in waking the waiting test does not
            // add to the measurement.
            registered_at = f.at;
            return true;
          }
        return false;
      },
      60s))
      << testing::read_text(dir / "log2");
  const auto to_register = registered_at - restarted;
  EXPECT_EQ(wait_for_health(port, R"({"status":"healthy","mode":"worker"})"),
            R"({"status":"healthy","mode":"worker"})");
  std::this_thread::sleep_for(1s);
  const auto status = testing::read_text("/proc/" + std::to_string(again.pid) + "/status");
  const auto rss = status.substr(status.find("VmRSS:"));
  std::cout << "enrolled node: start to worker:register "
            << std::chrono::duration_cast<std::chrono::milliseconds>(to_register).count() << " ms; idle connected "
            << rss.substr(0, rss.find('\n')) << "\n";
  EXPECT_EQ(again.terminate(), 0);
  // This shorter text is part of both the waiting and the accepted record, so its absence rules
  // out either step.
  EXPECT_EQ(testing::read_text(dir / "log2").find("local enrollment"), std::string::npos);
}

}  // namespace
}  // namespace tlvn
