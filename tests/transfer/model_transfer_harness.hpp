/*
 * Runs the model-transfer listener inside the test process and gives tests the means to feed and
 * query it. The constructor writes the identity, token and manifest, points environment variables
 * at them and then starts the listener coroutine on a strand served by three threads. Tests call
 * wait_ready() before sending requests, sign grants with grant() and fetch files over loopback.
 * The environment variables and the listener status are process-wide, so two harnesses must not be
 * alive at once. The destructor cancels the coroutine, waits for it and joins the threads.
 */
#pragma once
// A model-transfer listener started in this test process (the task as the
// daemon runs it, on its own threads) over an identity folder, a manifest
// and a hub-layout primary cache of its own, with grants from the test signer.
#include <stdlib.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "../gateway/gateway_harness.hpp"
#include "fake_clock/manual_clock.hpp"
#include "fake_controller/test_pki.hpp"
#include "gateway_fixture/identity_fixture.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "support/test_support.hpp"
#include "transfer/serve/model_transfer_listener.hpp"
#include "transfer/serve/model_transfer_status.hpp"
#include "transfer_fixture/grant_maker.hpp"
#include "transfer_fixture/raw_http.hpp"

namespace tlvn::testing {

inline constexpr std::string_view kHarnessRepo = "org/model";

class TransferHarness {
 public:
  // The timeouts are handed on as they are, so an empty one reaches the listener's options as
  // empty. With start_now off, a test can change the files first and call start() itself.
  struct Setup {
    bool with_token = true;
    bool with_identity = true;
    bool start_now = true;
    // Pasted unescaped into the manifest, so it has to be a valid JSON value.
    std::string peer_serve = R"({"enabled":true})";
    std::optional<std::chrono::milliseconds> header_read_timeout;
    std::optional<std::chrono::milliseconds> io_progress_timeout;
    std::optional<std::chrono::milliseconds> rate_floor_grace;
  };

  // Every wait of the listener runs on a clock that moves only with advance().
  explicit TransferHarness(Setup setup)
      : folder_(dir_.path(), pki_, "worker-1", "data-token-1", false), hub_(dir_ / "cache") {
    options_.clock = clock_;
    options_.traffic_gate = gate_;
    options_.credentials_changed = std::make_shared<WakeSignal>();
    options_.header_read_timeout = setup.header_read_timeout;
    options_.io_progress_timeout = setup.io_progress_timeout;
    options_.rate_floor_grace = setup.rate_floor_grace;
    // Chosen before the variables below are set, since one of them carries it to the listener.
    port_ = free_loopback_port();
    ::setenv("TLVN_IDENTITY_DIR", folder_.dir().c_str(), 1);
    ::setenv("TLVN_MODEL_TRANSFER_PORT", std::to_string(port_).c_str(), 1);
    ::setenv("TLVN_MANIFEST_PATH", (dir_ / "manifest.json").c_str(), 1);
    // The folder fixture has already written an identity by now, so a setup without one has to
    // take it away again.
    if (!setup.with_identity) folder_.remove("identity.json");
    if (setup.with_token) write_token("mt-token-1");
    write_manifest(setup.peer_serve);
    std::filesystem::create_directories(dir_ / "cache");
    // Comes last, so that the files and variables are in place before the listener's threads run.
    if (setup.start_now) start();
  }
  ~TransferHarness() {
    // No threads means start() was never called: there is nothing to cancel, and ended_ has no
    // state that could be waited on.
    if (!threads_.empty()) {
      // A cancellation signal is not thread-safe, so it is emitted on the strand the listener runs
      // on. Waiting for the promise keeps this local alive until the posted handler has used it.
      std::promise<void> cancelled;
      boost::asio::post(strand_, [&] {
        stop_.emit(boost::asio::cancellation_type::all);
        cancelled.set_value();
      });
      cancelled.get_future().wait();
      (void)ended_.wait_for(std::chrono::seconds(10));
      // Paced bodies still under way finish before their executor goes.
      for (int i = 0; i < 20; ++i) clock_->advance(std::chrono::hours(1));
    }
    // Makes run() return in each thread even if work is left; without it the joins could hang.
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  TransferHarness(const TransferHarness&) = delete;
  TransferHarness& operator=(const TransferHarness&) = delete;

  // What the link raises after it stored a new model-transfer token.
  [[nodiscard]] WakeSignal& credentials_changed() { return *options_.credentials_changed; }

  // May be called once only: a second get_future() on the same promise throws.
  void start() {
    ended_ = ended_promise_.get_future();
    // The completion handler ignores an exception from the listener and only records that it
    // ended, so a listener that failed shows up as wait_ready() returning false.
    boost::asio::co_spawn(
        strand_, transfer::run_model_transfer_listener(options_),
        boost::asio::bind_cancellation_slot(stop_.slot(), [this](std::exception_ptr) { ended_promise_.set_value(); }));
    // The threads start after the coroutine is queued, because run() returns at once on a context
    // without work.
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return eventually([] { return transfer::model_transfer_listener_status().state == "ready"; }, limit);
  }

  // Only replaces the file; a test that wants the running listener told of it raises
  // credentials_changed() as well.
  void write_token(const std::string& token) const { folder_.write("model_transfer_token", token); }
  void write_manifest(const std::string& peer_serve, bool external_rental = false) const {
    const auto cache = (dir_ / "cache").string();
    write_text(dir_ / "manifest.json", R"({"image":"","dataRoot":"/data","cacheDisks":[{"hostPath":")" + cache +
                                           R"("}],"peerServe":)" + peer_serve + R"(,"externalRental":)" +
                                           (external_rental ? "true" : "false") + "}");
  }

  // A grant of `kind` for the harness repository at revision A, signed with `key`.
  [[nodiscard]] std::string grant(const std::string& key = "mt-token-1", const std::string& dest = "dest-1",
                                  const std::string& kind = "models") const {
    // The default key is the token the constructor writes, so a default grant matches the
    // listener's token. Passing another key gives a grant signed with something the listener does
    // not hold.
    return make_grant(grant_payload({.source_node_id = "worker-1",
                                     .dest_node_id = dest,
                                     .kind = kind,
                                     .hf_repo = std::string(kHarnessRepo),
                                     .revision = std::string(kRevisionA)}),
                      key);
  }
  // The folder name is kHarnessRepo in hub layout, "org/model" becoming "models--org--model"; the
  // two have to change together.
  [[nodiscard]] static std::string file_target(const std::string& rel) {
    return "/files/models/models--org--model/" + rel;
  }
  [[nodiscard]] RawAnswer get(const std::string& target, const std::string& headers = {},
                              const std::string& method = "GET") const {
    return raw_http(port_, http_get(target, headers, method));
  }
  // `extra` is appended to the header block as it stands, so each header in it must end with
  // "\r\n".
  [[nodiscard]] RawAnswer fetch(const std::string& rel, const std::string& token, const std::string& extra = {}) const {
    return get(file_target(rel), "Authorization: Bearer " + token + "\r\n" + extra);
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] ManualClock& clock() { return *clock_; }
  [[nodiscard]] engine::InferenceTrafficGate& gate() { return *gate_; }
  [[nodiscard]] HubFixture& hub() { return hub_; }
  [[nodiscard]] GatewayIdentityFolder& folder() { return folder_; }
  [[nodiscard]] const TempDir& dir() const { return dir_; }

 private:
  // Declared first because the identity folder and the hub cache live inside it; it is thus
  // removed after both of them are gone.
  TempDir dir_;
  TestPki pki_;
  GatewayIdentityFolder folder_;
  HubFixture hub_;
  std::uint16_t port_ = 0;
  boost::asio::io_context io_;
  // The clock's pending timers go before the context that backs them.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<engine::InferenceTrafficGate> gate_ = std::make_shared<engine::InferenceTrafficGate>();
  transfer::ModelTransferOptions options_;
  // Keeps the listener coroutine and the cancellation from running at the same time on different
  // threads.
  boost::asio::strand<boost::asio::io_context::executor_type> strand_ = boost::asio::make_strand(io_);
  std::vector<std::thread> threads_;
  boost::asio::cancellation_signal stop_;
  std::promise<void> ended_promise_;
  std::future<void> ended_;
};

}  // namespace tlvn::testing
