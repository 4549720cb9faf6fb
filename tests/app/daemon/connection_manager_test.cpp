#include "link/session/connection_manager.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "core/handover_flags.hpp"
#include "core/health.hpp"
#include "core/identity_store.hpp"
#include "fake_controller/test_pki.hpp"
#include "handover/handover_record.hpp"
#include "handover/handover_store.hpp"
#include "handover/handover_wait.hpp"
#include "link/trust/spki_pin.hpp"
#include "support/test_support.hpp"
#include "util/unique_fd.hpp"

namespace tlvn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using link::ConnectionEnd;
namespace end = link::connection_end;

void write_identity(const std::filesystem::path& dir, const std::string& worker_id, const std::string& pin,
                    const std::string& ca_pem = "ca") {
  EnrolledIdentity e;
  e.controller_host = "ctl.lab";
  e.controller_port = 8443;
  e.worker_id = worker_id;
  e.org_id = "org";
  e.role = "worker";
  e.cert_pem = "cert";
  e.ca_pem = ca_pem;
  e.spki_pin = pin;
  e.not_after = "2030-01-01T00:00:00Z";
  e.key_pem = "key";
  ASSERT_TRUE(persist_identity(dir, e).has_value());
}

// A timer set to the largest time point does not expire, so the awaiting coroutine stays suspended
// until its io_context is destroyed.
asio::awaitable<void> forever() {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await t.async_wait(asio::use_awaitable);
}

// The manager against a scripted stand-in for the connection: each attempt
// is recorded and answered with the next scripted end; when the script runs
// out the stand-in hangs (and `done` is set) so the manager stays put.
struct Harness {
  testing::TempDir dir;
  WorkerSettings settings;
  std::deque<WorkerResult<ConnectionEnd>> script;
  std::mutex mutex;
  std::vector<std::string> urls;        // the URL of each attempt
  std::vector<std::string> worker_ids;  // the identity of each attempt
  std::vector<std::chrono::nanoseconds> sleeps;
  std::promise<void> done;
  // Lets `done` be fulfilled a single time; a second set_value on a promise would throw.
  std::atomic<bool> finished{false};
  link::ConnectionManagerOps ops;
  asio::io_context io;
  std::thread thread;

  Harness() {
    write_identity(dir.path(), "w1", "old-pin");
    // Both are process-wide, so an earlier test's mode would otherwise show up in this one's
    // health body.
    set_health_mode_awaiting_enrollment(false);
    clear_protocol_mismatch();
    ops.connect = [this](std::string url, Identity identity) -> asio::awaitable<WorkerResult<ConnectionEnd>> {
      std::optional<WorkerResult<ConnectionEnd>> next;
      {
        std::lock_guard g(mutex);
        urls.push_back(url);
        worker_ids.push_back(identity.meta.worker_id);
        if (!script.empty()) {
          next = std::move(script.front());
          script.pop_front();
        }
      }
      // The lock's scope has closed by here. Holding it across the endless wait would block every
      // test that locks the mutex to look at the attempts.
      if (!next) {
        if (!finished.exchange(true)) done.set_value();
        co_await forever();
      }
      co_return std::move(*next);
    };
    // Records the wanted pause and returns at once, so backoffs of minutes cost no real time and
    // can be compared exactly.
    ops.sleep = [this](std::chrono::nanoseconds d) -> asio::awaitable<void> {
      std::lock_guard g(mutex);
      sleeps.push_back(d);
      co_return;
    };
  }
  // The thread is joined before the global state is reset, so the manager can no longer change it
  // afterwards.
  ~Harness() {
    io.stop();
    if (thread.joinable()) thread.join();
    set_health_mode_awaiting_enrollment(false);
    clear_protocol_mismatch();
  }
  void run() {
    // The lambda captures nothing and takes its arguments by value, because the coroutine outlives
    // this function: its frame owns the copies, whereas captures would die with the lambda object.
    auto manager = [](WorkerSettings s, std::filesystem::path d,
                      link::ConnectionManagerOps o) -> asio::awaitable<void> {
      (void)co_await link::controller_connection_manager(std::move(s), std::move(d), std::move(o));
    };
    // Settings and operations are copied here, so a test has to change them before it calls run().
    asio::co_spawn(io, manager(settings, dir.path(), ops), asio::detached);
    thread = std::thread([this] { io.run(); });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  }
};

WorkerResult<ConnectionEnd> dead() { return std::unexpected(WorkerError::io(util::IoError::from_errno(ECONNREFUSED))); }

// A systemd notification socket: a datagram socket bound at `path` and named
// in NOTIFY_SOCKET for as long as it lives.
class NotifyListener {
 public:
  // Binds before naming the socket in the environment, so a sender that finds the variable also
  // finds a bound address.
  explicit NotifyListener(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and at most size - 1 bytes are copied, so the path stays
    // NUL-terminated; a longer path would be cut short.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  ~NotifyListener() { ::unsetenv("NOTIFY_SOCKET"); }
  // A copy's destructor would unset NOTIFY_SOCKET while the first listener still needs it.
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  // Every datagram received so far, in order.
  [[nodiscard]] std::vector<std::string> lines() const {
    // Reading removes the datagrams, so a second call returns only those that came later. With
    // MSG_DONTWAIT an empty queue ends the loop instead of blocking.
    std::vector<std::string> out;
    char buf[1024];
    for (ssize_t n; (n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0;)
      out.emplace_back(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  util::UniqueFd fd_;
};

TEST(ConnectionManager, RotatesThroughDeadUrlsWithDoublingBackoff) {
  Harness h;
  h.settings.controller_urls = {"ctl-a.lab:8443", "https://ctl-b.lab:9443", "wss://ctl-c.lab:7000/ignored"};
  // Seven failures give seven sleeps and eight URLs, since the eighth attempt finds the script
  // empty and hangs.
  for (int i = 0; i < 7; ++i) h.script.push_back(dead());
  h.run();
  const std::vector<std::string> a = {"wss://ctl-a.lab:8443/ws/worker", "wss://ctl-b.lab:9443/ws/worker",
                                      "wss://ctl-c.lab:7000/ws/worker"};
  EXPECT_EQ(h.urls, (std::vector<std::string>{a[0], a[1], a[2], a[0], a[1], a[2], a[0], a[1]}));
  ASSERT_EQ(h.sleeps.size(), 7u);
  // 1 s, then doubling plus up to a second of jitter, capped at 30 s.
  EXPECT_EQ(h.sleeps[0], 1s);
  // Each bound builds on the sleep actually seen, because jitter feeds into the next doubling. The
  // ranges are 2 to 3 s, 4 to 7 s, 8 to 15 s and 16 to 30 s; after that twice the value is at
  // least 32 s, so the cap makes it exactly 30 s.
  for (std::size_t i = 1; i < h.sleeps.size(); ++i) {
    const auto expected = std::min<std::chrono::nanoseconds>(h.sleeps[i - 1] * 2, 30s);
    EXPECT_GE(h.sleeps[i], expected);
    EXPECT_LE(h.sleeps[i], std::min<std::chrono::nanoseconds>(expected + 1s, 30s));
  }
  EXPECT_EQ(h.sleeps.back(), 30s);
}

TEST(ConnectionManager, FollowsALeaderRedirectOnceAndKeepsTheRotation) {
  Harness h;
  h.settings.controller_urls = {"ctl-a.lab"};
  // The leader's URL is used for one attempt after a short 250 ms pause. When that connection
  // ends, the manager waits 1 s and goes back to the configured URL instead of staying with the
  // leader.
  h.script.push_back(ConnectionEnd{end::LeaderRedirect{"wss://leader.lab:8443/ws/worker"}});
  h.script.push_back(ConnectionEnd{end::Ended{}});
  h.run();
  EXPECT_EQ(h.urls, (std::vector<std::string>{"wss://ctl-a.lab:8443/ws/worker", "wss://leader.lab:8443/ws/worker",
                                              "wss://ctl-a.lab:8443/ws/worker"}));
  EXPECT_EQ(h.sleeps, (std::vector<std::chrono::nanoseconds>{250ms, 1s}));
}

TEST(ConnectionManager, ProtocolMismatchDegradesHealthNotifiesAndPausesFifteenMinutes) {
  testing::TempDir sock_dir;
  // Declared before the harness and so destroyed after it: the manager's thread is joined before
  // the variable is removed from the environment.
  NotifyListener notify(sock_dir / "notify");

  Harness h;
  h.settings.controller_urls = {"ctl-a.lab"};
  h.script.push_back(ConnectionEnd{end::ProtocolMismatch{"8", "7"}});
  h.run();
  EXPECT_EQ(health_body(),
            R"({"status":"degraded","mode":"protocol_mismatch","expected_revision":"8","received_revision":"7"})");
  EXPECT_EQ(h.sleeps, (std::vector<std::chrono::nanoseconds>{900s}));
  EXPECT_EQ(notify.lines(),
            std::vector<std::string>{"STATUS=Protocol mismatch: controller 8, worker 7; rebuild worker"});
}

TEST(ConnectionManager, CaReplacementReEnrollsThroughDiscoveryAndReconnectsWithTheNewIdentity) {
  Harness h;
  h.settings.controller_urls = {"ctl-a.lab"};
  h.script.push_back(
      std::unexpected(WorkerError::tls("certificate verify failed: SPKI pin not found in server chain")));
  std::vector<std::string> targets;
  // Stands in for the network search and keeps the URLs it was given, to show that the search is
  // directed at the configured controller in its normalised form.
  h.ops.directed_discovery = [&](std::string, std::vector<std::string> t,
                                 std::uint16_t) -> asio::awaitable<std::optional<link::DiscoveredController>> {
    targets = t;
    co_return link::DiscoveredController{"ctl.lab", "new-pin", std::nullopt, 8443, link::EnrollmentMode::Automatic};
  };
  h.ops.enroll_via_discovery = [&](link::DiscoveredController a, std::string) -> asio::awaitable<WorkerResult<void>> {
    // Checked in the middle of the enrolment, since the mode is back to "worker" by the time run()
    // returns. EXPECT is needed here: ASSERT contains a plain return, which a coroutine does not
    // allow.
    EXPECT_EQ(health_body(), R"({"status":"healthy","mode":"awaiting_enrollment"})");
    // Storing "w2" before reporting success is what makes the next attempt use the new identity.
    write_identity(h.dir.path(), "w2", a.spki_pin);
    co_return WorkerResult<void>{};
  };
  h.run();
  EXPECT_EQ(targets, (std::vector<std::string>{"wss://ctl-a.lab:8443/ws/worker"}));
  EXPECT_EQ(h.worker_ids, (std::vector<std::string>{"w1", "w2"}));
  EXPECT_TRUE(h.sleeps.empty()) << "reconnects at once";
  EXPECT_EQ(health_body(), R"({"status":"healthy","mode":"worker"})");
}

// The trust anchor that died is the CA file's, whatever the record's copy of
// its pin says: the two disagree in just the case recovery is for.
TEST(ConnectionManager, TheDeadPinIsTakenFromTheStoredCaCertificate) {
  testing::TestPki pki;
  const auto ca_pin = link::pem_first_cert_spki_pin(pki.ca_pem());
  ASSERT_TRUE(ca_pin);
  Harness h;
  // The record's pin differs from the CA's, and the announce below offers the CA's. A manager that
  // compared it with the record alone would take it for a new controller and enrol.
  write_identity(h.dir.path(), "w1", "stale-record-pin", pki.ca_pem());
  h.settings.controller_urls = {"ctl-a.lab"};
  h.script.push_back(std::unexpected(WorkerError::tls("SPKI pin not found in server chain")));
  h.ops.directed_discovery = [&](std::string, std::vector<std::string>,
                                 std::uint16_t) -> asio::awaitable<std::optional<link::DiscoveredController>> {
    co_return link::DiscoveredController{"ctl.lab", *ca_pin, std::nullopt, 8443, link::EnrollmentMode::Automatic};
  };
  int enrollments = 0;
  h.ops.enroll_via_discovery = [&](link::DiscoveredController, std::string) -> asio::awaitable<WorkerResult<void>> {
    ++enrollments;
    co_return WorkerResult<void>{};
  };
  h.run();
  EXPECT_EQ(enrollments, 0) << "an announce naming the dead pin must not be enrolled with";
  // The announce is turned down, so the manager pauses 30 s before its next attempt, which hangs
  // and ends run().
  EXPECT_EQ(h.sleeps, (std::vector<std::chrono::nanoseconds>{30s}));
}

TEST(ConnectionManager, RejectedClaimParksTheManager) {
  Harness h;
  h.settings.controller_urls = {"ctl-a.lab"};
  h.script.push_back(std::unexpected(WorkerError::tls("SPKI pin not found in server chain")));
  std::promise<void> parked;
  h.ops.directed_discovery = [](std::string, std::vector<std::string>,
                                std::uint16_t) -> asio::awaitable<std::optional<link::DiscoveredController>> {
    co_return link::DiscoveredController{"ctl.lab", "new-pin", std::nullopt, 8443, link::EnrollmentMode::Approval};
  };
  h.ops.enroll_via_discovery = [&](link::DiscoveredController, std::string) -> asio::awaitable<WorkerResult<void>> {
    h.finished = true;
    h.done.set_value();  // the last thing the manager does
    co_return std::unexpected(WorkerError::tokenless_refused("rejected"));
  };
  h.run();
  // `done` was set before the refusal was returned, so the manager gets a moment to act on it and,
  // if it were wrong, to try again.
  std::this_thread::sleep_for(100ms);
  std::lock_guard g(h.mutex);
  EXPECT_EQ(h.urls.size(), 1u) << "no further attempt";
  EXPECT_TRUE(h.sleeps.empty());
  EXPECT_EQ(health_body(), R"({"status":"healthy","mode":"awaiting_enrollment","detail":"explicit_token_required"})");
}

TEST(ConnectionManager, RefusedNodeReEnrollsWithThePublishedLocalToken) {
  Harness h;
  h.settings.controller_urls = {"ctl-a.lab"};
  h.settings.self_enroll_file = (h.dir / "enroll-token").string();
  // Two refusals are scripted because the first finds no token file. The attempts therefore run as
  // w1, w1 after the 30 s pause, and w2 once the token has been used.
  h.script.push_back(ConnectionEnd{end::Refused{"revoked"}});
  h.script.push_back(ConnectionEnd{end::Refused{"revoked"}});
  std::vector<std::string> tokens;
  h.ops.enroll_with_token = [&](std::string url, std::string token) -> asio::awaitable<WorkerResult<void>> {
    EXPECT_EQ(url, "wss://ctl-a.lab:8443/ws/worker");
    tokens.push_back(token);
    write_identity(h.dir.path(), "w2", "new-pin");
    co_return WorkerResult<void>{};
  };
  // First refusal: no file yet, so 30 s; then the controller publishes a token.
  h.ops.sleep = [&](std::chrono::nanoseconds d) -> asio::awaitable<void> {
    h.sleeps.push_back(d);
    // The surrounding blanks and the newline are there on purpose: the token handed to the
    // enrolment is expected without them.
    testing::write_text(*h.settings.self_enroll_file, "  tv_enroll_token\n");
    co_return;
  };
  h.run();
  EXPECT_EQ(h.sleeps, (std::vector<std::chrono::nanoseconds>{30s}));
  EXPECT_EQ(tokens, (std::vector<std::string>{"tv_enroll_token"}));
  EXPECT_EQ(h.worker_ids, (std::vector<std::string>{"w1", "w1", "w2"}));
}

// The environment of a process started as a handover replacement.
struct ReplacementEnv {
  // Has to exist before the manager starts and outlive its thread, so the tests declare it ahead
  // of the harness.
  explicit ReplacementEnv(const std::filesystem::path& runtime) {
    ::setenv("TLVN_HANDOVER_GENERATION", "gen-7", 1);
    ::setenv("TLVN_HANDOVER_TOKEN", "tok", 1);
    ::setenv("TLVN_HANDOVER_GATEWAY_PORT", "9001", 1);
    ::setenv("TLVN_HANDOVER_OLD_PID", "1", 1);
    ::setenv("TLVN_RUNTIME_DIR", runtime.c_str(), 1);
  }
  ~ReplacementEnv() {
    for (const char* v : {"TLVN_HANDOVER_GENERATION", "TLVN_HANDOVER_TOKEN", "TLVN_HANDOVER_GATEWAY_PORT",
                          "TLVN_HANDOVER_OLD_PID", "TLVN_RUNTIME_DIR", "NOTIFY_SOCKET"})
      ::unsetenv(v);
    // The tests in this process share these values; a port left bound would make the next
    // replacement look ready at once.
    set_replacement_aborting(false);
    set_gateway_active_stream_count(0);
    set_gateway_bound_port(0);
  }
};

// The token matches the one in ReplacementEnv, so tests tell records apart by generation and state
// alone. The file name is the one the manager looks for in the runtime directory.
void write_record(const std::filesystem::path& runtime, const std::string& generation, handover::HandoverState state) {
  handover::HandoverRecord r;
  r.generation = generation;
  r.token = "tok";
  r.state = state;
  ASSERT_TRUE(handover::write_handover_record(runtime / "worker-handover.json", r).has_value());
}

// Runs the manager to its end on the harness's context (for the cases that end it).
WorkerError run_to_end(Harness& h) {
  std::promise<WorkerError> ended;
  auto manager = [](WorkerSettings s, std::filesystem::path d, link::ConnectionManagerOps o,
                    std::promise<WorkerError>& out) -> asio::awaitable<void> {
    out.set_value(co_await link::controller_connection_manager(std::move(s), std::move(d), std::move(o)));
  };
  // The future is taken before the thread starts, so the result is picked up through it even if
  // the manager ends at once.
  auto result = ended.get_future();
  asio::co_spawn(h.io, manager(h.settings, h.dir.path(), h.ops, ended), asio::detached);
  h.thread = std::thread([&h] { h.io.run(); });
  if (result.wait_for(10s) != std::future_status::ready) {
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded and a
    // placeholder error returned.
    ADD_FAILURE() << "the manager did not end";
    return WorkerError::config("did not end");
  }
  return result.get();
}

TEST(ConnectionManager, ReplacementWhoseGatewayNeverBindsEndsAfterTheReadinessDeadline) {
  testing::TempDir runtime;
  ReplacementEnv env(runtime.path());
  Harness h;
  h.settings.controller_urls = {"ctl-a.lab"};
  // The gateway port stays 0 throughout. The deadline is counted in requested sleeps, which the
  // harness skips, so the 30 s pass without a real wait.
  const auto error = run_to_end(h);
  EXPECT_EQ(error.display(), "config: replacement data gateway did not bind before the readiness deadline");
  EXPECT_TRUE(h.urls.empty()) << "no attempt before the replacement is ready";
  std::chrono::nanoseconds waited{0};
  for (auto d : h.sleeps) waited += d;
  EXPECT_EQ(waited, 30s);
}

TEST(ConnectionManager, OldGenerationReleasesItsListenersAndWaitsOutTheHandover) {
  Harness h;
  h.settings.controller_urls = {"ctl-a.lab"};
  h.script.push_back(ConnectionEnd{end::Ended{}});
  // Set before the manager starts, so it is already in force when the first connection ends.
  set_handover_active(true);
  // Needs its own thread because run() blocks until the second attempt, and that attempt comes
  // only after this thread clears the handover.
  std::thread operator_abort([&] {
    // Released after the first connection ended; no second attempt while
    // the handover is in progress.
    for (int i = 0; i < 500 && !handover_link_parked(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(handover_link_parked());
    // Leaves time for a wrong second attempt to show up before the count is checked.
    std::this_thread::sleep_for(100ms);
    {
      std::lock_guard g(h.mutex);
      EXPECT_EQ(h.urls.size(), 1u);
    }
    set_handover_active(false);
  });
  h.run();
  operator_abort.join();
  EXPECT_FALSE(handover_link_parked()) << "cleared with the handover";
  EXPECT_EQ(h.urls.size(), 2u);
  EXPECT_TRUE(h.sleeps.empty()) << "reconnects at once after the abort";
}

// The replacement claimed its record and is marked ready at start; its first
// connection then ends after the operator aborted the handover and the record
// moved on (to `generation` in `state`).
void abort_during_first_connection(Harness& h, const std::filesystem::path& runtime, std::string generation) {
  write_record(runtime, "gen-7", handover::HandoverState::Claimed);
  h.settings.controller_urls = {"ctl-a.lab"};
  h.script.push_back(ConnectionEnd{end::Ended{}});
  auto inner = h.ops.connect;
  h.ops.connect = [runtime, generation, inner](std::string url,
                                               Identity identity) -> asio::awaitable<WorkerResult<ConnectionEnd>> {
    // The flag limits this to the first connection, so a later one could not put a finalised
    // record back to AbortRequested.
    if (!replacement_aborting()) {
      // The record is written before the flag is raised, so whoever sees the abort flag finds the
      // matching record already on disk.
      write_record(runtime, generation, handover::HandoverState::AbortRequested);
      set_replacement_aborting(true);
    }
    co_return co_await inner(std::move(url), std::move(identity));
  };
}

TEST(ConnectionManager, AbortedReplacementWaitsForFinalizationThenDrainsAndExits) {
  testing::TempDir runtime;
  ReplacementEnv env(runtime.path());
  NotifyListener notify(runtime / "notify");
  // Equals the port in ReplacementEnv and is set before the start, so the readiness wait is over
  // at once.
  set_gateway_bound_port(9001);

  Harness h;
  abort_during_first_connection(h, runtime.path(), "gen-7");
  std::promise<int> exit_status;
  std::atomic<bool> exited{false};
  std::atomic<bool> finalized{false};
  // Replaces the real exit, which would end the test program, and passes the status on to the
  // test.
  h.ops.exit_process = [&](int status) {
    exited = true;
    exit_status.set_value(status);
  };
  std::size_t polls = 0;
  h.ops.sleep = [&](std::chrono::nanoseconds d) -> asio::awaitable<void> {
    std::lock_guard g(h.mutex);
    h.sleeps.push_back(d);
    // At 480 polls for 120 s, each poll stands for 250 ms. Poll 963 is the third one of the third
    // round, so exactly two rounds have timed out and two status lines are due.
    if (d == handover::kHandoverRecordPoll && ++polls == 2 * 480 + 3) {
      // Two rounds of 120 s timed out; now the old generation finalises
      // while two streams still run through the gateway.
      set_gateway_active_stream_count(2);
      // Written after the stream count is set, so the drain that follows finds two streams and
      // cannot exit early.
      write_record(runtime.path(), "gen-7", handover::HandoverState::AbortFinalized);
      finalized = true;
    }
    co_return;
  };
  std::future<int> status = exit_status.get_future();
  auto manager = [](WorkerSettings s, std::filesystem::path d, link::ConnectionManagerOps o) -> asio::awaitable<void> {
    (void)co_await link::controller_connection_manager(std::move(s), std::move(d), std::move(o));
  };
  asio::co_spawn(h.io, manager(h.settings, h.dir.path(), h.ops), asio::detached);
  h.thread = std::thread([&h] { h.io.run(); });

  // The streams end one by one; the drain wakes on each change and the
  // process stays up until the last one is gone.
  for (int i = 0; i < 1000 && !finalized; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(finalized);
  // Gives a wrong early exit time to happen; without the pause the check below would pass before
  // the manager had looked at the count.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(exited) << "two streams still run";
  set_gateway_active_stream_count(1);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(exited) << "one stream still runs";
  set_gateway_active_stream_count(0);
  ASSERT_EQ(status.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(status.get(), 0);

  const auto lines = notify.lines();
  ASSERT_EQ(lines.size(), 2u) << "one status line per 120 s round";
  EXPECT_EQ(lines[0],
            "STATUS=Worker handover abort still awaits controller finalization: timed out after 120s waiting for the "
            "old generation to finalize the abort in handover generation gen-7 (last state: abort_requested); keep "
            "the replacement gateway active and retry finalization from the controller");
}

TEST(ConnectionManager, ReplacementTurnsReadyWhenItsGatewayBindsAndThenConnects) {
  testing::TempDir runtime;
  ReplacementEnv env(runtime.path());
  // Readiness is a step from an existing claimed record with the same generation and token, so the
  // record has to be there first.
  write_record(runtime.path(), "gen-7", handover::HandoverState::Claimed);
  Harness h;
  h.settings.controller_urls = {"ctl-a.lab"};
  // Real waits here: the deadline must not pass before the bind.
  h.ops.sleep = [](std::chrono::nanoseconds d) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  };
  // Binds the port 100 ms after the start, so the manager has to notice the change while it is
  // already polling.
  std::thread gateway([] {
    std::this_thread::sleep_for(100ms);
    set_gateway_bound_port(9001);
  });
  h.run();
  gateway.join();
  EXPECT_EQ(h.urls.size(), 1u);
  const auto record = handover::read_handover_record(runtime / "worker-handover.json");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->state, handover::HandoverState::ReplacementReady);
  // The manager runs inside the test program, so the pid it records is the test's own.
  EXPECT_EQ(record->replacement_pid, static_cast<std::uint32_t>(::getpid()));
}

TEST(ConnectionManager, AbortedReplacementWhoseRecordBelongsToAnotherGenerationEnds) {
  testing::TempDir runtime;
  ReplacementEnv env(runtime.path());
  set_gateway_bound_port(9001);
  Harness h;
  // The environment says gen-7 while the record moves on to gen-8, so the manager cannot wait for
  // its own finalisation. It returns an error instead of calling exit_process, which is why
  // run_to_end is used.
  abort_during_first_connection(h, runtime.path(), "gen-8");
  EXPECT_EQ(run_to_end(h).display(),
            "config: replacement cannot finish the handover abort: handover record was replaced by another generation");
}

}  // namespace
}  // namespace tlvn
