#pragma once
// A data gateway started in this test process (the listener task as the
// daemon runs it, on its own threads) over an identity folder made from a
// throw-away PKI, with curl and openssl as its clients.
#include <stdlib.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/command_state.hpp"
#include "core/handover_flags.hpp"
#include "fake_controller/test_pki.hpp"
#include "gateway/serve/data_gateway_listener.hpp"
#include "gateway_fixture/identity_fixture.hpp"
#include "support/test_support.hpp"

namespace tlvn::testing {

inline std::uint16_t free_loopback_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::tcp::v4(), 0});
  return a.local_endpoint().port();
}

struct HttpAnswer {
  int status = 0;  // 0: no HTTP answer (curl failed)
  std::string body;
  std::string headers;  // the head as received, lower-cased
  std::string err;
  int exit_code = -1;
};

class GatewayHarness {
 public:
  // Sets TLVN_IDENTITY_DIR and TLVN_DATA_PORT for this process, then starts
  // the listener unless `start_now` is false.
  explicit GatewayHarness(gateway::DataGatewayOptions options = {}, bool with_gateway_files = true,
                          bool start_now = true)
      : folder_(dir_.path(), pki_, "worker-1", "data-token-1", with_gateway_files), options_(std::move(options)) {
    if (!options_.credentials_changed) options_.credentials_changed = std::make_shared<WakeSignal>();
    if (!options_.traffic_gate) options_.traffic_gate = state_.shared_part<engine::InferenceTrafficGate>();
    port_ = free_loopback_port();
    ::setenv("TLVN_IDENTITY_DIR", folder_.dir().c_str(), 1);
    ::setenv("TLVN_DATA_PORT", std::to_string(port_).c_str(), 1);
    write_text(dir_ / "ca.pem", pki_.ca_pem());
    if (start_now) start();
  }
  ~GatewayHarness() {
    // The listener's waits on process-wide signals must be withdrawn before
    // the context that backs them goes.
    if (!threads_.empty()) {
      std::promise<void> cancelled;
      boost::asio::post(strand_, [&] {
        stop_.emit(boost::asio::cancellation_type::all);
        cancelled.set_value();
      });
      cancelled.get_future().wait();
      (void)ended_.wait_for(std::chrono::seconds(10));
    }
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  GatewayHarness(const GatewayHarness&) = delete;
  GatewayHarness& operator=(const GatewayHarness&) = delete;

  // What the link raises after it stored new gateway credentials.
  [[nodiscard]] WakeSignal& credentials_changed() { return *options_.credentials_changed; }
  // The gateway's inference traffic gate: the engine endpoints it relays to.
  [[nodiscard]] engine::InferenceTrafficGate& traffic_gate() { return *options_.traffic_gate; }

  void start() {
    ended_ = ended_promise_.get_future();
    boost::asio::co_spawn(
        strand_, gateway::start_data_gateway(options_),
        boost::asio::bind_cancellation_slot(stop_.slot(), [this](std::exception_ptr) { ended_promise_.set_value(); }));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // True once the listener published its port.
  bool wait_bound(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return eventually([] { return gateway_bound_port() != 0; }, limit);
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const TestPki& pki() const { return pki_; }
  [[nodiscard]] GatewayIdentityFolder& folder() { return folder_; }
  [[nodiscard]] const TempDir& dir() const { return dir_; }
  [[nodiscard]] std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

  // curl with the test CA; `args` go before the URL.
  HttpAnswer curl(const std::string& path, std::vector<std::string> args = {}) const {
    const auto head_file = dir_ / ("head-" + std::to_string(++curl_runs_));
    std::vector<std::string> argv{
        "curl", "-sS", "--max-time", "60", "--cacert", (dir_ / "ca.pem").string(), "-D", head_file.string(), "-o", "-"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url(path));
    ProcessOptions opts;
    opts.env["http_proxy"] = std::nullopt;
    opts.env["https_proxy"] = std::nullopt;
    opts.env["HTTPS_PROXY"] = std::nullopt;
    opts.env["ALL_PROXY"] = std::nullopt;
    const auto r = run_process(argv, opts);
    HttpAnswer a;
    a.exit_code = r.exit_code;
    a.body = r.out;
    a.err = r.err;
    std::string head;
    try {
      head = read_text(head_file);
    } catch (...) {
    }
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    a.headers = head;
    // The last status line (after a 100 Continue).
    const auto at = head.rfind("http/1.");
    if (at != std::string::npos && head.size() > at + 12) a.status = std::stoi(head.substr(at + 9, 3));
    return a;
  }

  // openssl s_client against the gateway, its input held open for a moment
  // so that a refusal sent after the handshake is read too.
  ProcessResult s_client(std::vector<std::string> extra = {}) const {
    std::string cmd = "sleep 1 | openssl s_client -connect 127.0.0.1:" + std::to_string(port_) +
                      " -alpn h2,http/1.1 -CAfile " + (dir_ / "ca.pem").string();
    for (const auto& e : extra) cmd += " " + e;
    return run_process({"sh", "-c", cmd + " 2>&1"});
  }
  // Writes a PEM pair under the test folder and returns the s_client flags for it.
  std::vector<std::string> client_cert_args(const CertAndKey& ck, const std::string& name) const {
    write_text(dir_ / (name + ".crt"), ck.cert_pem);
    write_text(dir_ / (name + ".key"), ck.key_pem);
    return {"-cert", (dir_ / (name + ".crt")).string(), "-key", (dir_ / (name + ".key")).string()};
  }

 private:
  // The test's own command state, whose gate the gateway is handed.
  CommandState state_;
  TempDir dir_;
  TestPki pki_;
  GatewayIdentityFolder folder_;
  gateway::DataGatewayOptions options_;
  std::uint16_t port_ = 0;
  boost::asio::io_context io_;
  // The listener task runs here, so its cancellation is emitted where it runs.
  boost::asio::strand<boost::asio::io_context::executor_type> strand_ = boost::asio::make_strand(io_);
  std::vector<std::thread> threads_;
  // Callers on several threads each take a head file of their own.
  mutable std::atomic<int> curl_runs_{0};
  boost::asio::cancellation_signal stop_;
  std::promise<void> ended_promise_;
  std::future<void> ended_;
};

}  // namespace tlvn::testing
