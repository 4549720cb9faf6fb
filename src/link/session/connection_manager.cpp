/*
 * Keeps a worker linked to its controller in one loop: load the identity from disk, choose a URL,
 * connect, then turn the way the connection ended into a wait, an immediate retry or a permanent
 * stop. The wait length, the position in the URL list and a one-time redirect target carry over
 * from round to round. When the pinned CA no longer matches or the controller refuses the node,
 * re-enrollment writes a new identity, which the next round loads. A generation handover takes
 * precedence over the connection's result. The loop hands back an error when the identity cannot
 * be loaded or a handover step fails. The LAN search at the end supplies a URL when neither
 * settings nor identity name one.
 */
#include "link/session/connection_manager.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>

#include "core/clock.hpp"
#include "core/handover_flags.hpp"
#include "core/health.hpp"
#include "core/log.hpp"
#include "core/process_exit.hpp"
#include "core/race.hpp"
#include "core/runtime.hpp"
#include "core/use_tuple.hpp"
#include "handover/handover_start.hpp"
#include "handover/handover_store.hpp"
#include "handover/replacement.hpp"
#include "handover/systemd_notify.hpp"
#include "link/enroll/enrollment_token.hpp"
#include "link/session/controller_url.hpp"
#include "link/trust/spki_pin.hpp"
#include "util/atomic_file.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace tlvn::link {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr log::Logger kConnectionManagerLog{"tolvane_worker::connection"};
// Caps the growth in back_off(), not the values read_end() sets: a 900 s wait is taken in full,
// and the one after it falls to 30 s.
constexpr std::chrono::milliseconds kMaxBackoff = 30s;
// Matched as a substring of the displayed TLS error, so it has to stay in step with that error's
// wording. Without a match, a replaced CA counts as an ordinary connection error and recovery is
// not tried.
constexpr std::string_view kDeadPinMarker = "SPKI pin not found in server chain";

// What run() does after a connection: BackOff waits and lets the delay grow, Now loops at once and
// leaves delay and rotation as they are, Park makes no further attempt.
enum class Next { BackOff, Now, Park };

// Time as the sum of the injected sleeps taken, from the steady clock's epoch.
class InjectedSleepClock final : public Clock {
 public:
  using Sleep = std::function<asio::awaitable<void>(std::chrono::nanoseconds)>;
  // The elapsed time is shared with the creator, so several clocks built on the same counter agree
  // on the time.
  InjectedSleepClock(Sleep sleep, std::shared_ptr<std::chrono::nanoseconds> elapsed)
      : sleep_(std::move(sleep)), elapsed_(std::move(elapsed)) {}

  // Wall time stays real: injected sleeps move steady_now() only, so the two must not be compared
  // with each other.
  [[nodiscard]] std::int64_t unix_millis() const override { return real_clock()->unix_millis(); }
  [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point{} +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(*elapsed_);
  }
  // Time advances after the injected sleep has completed, so one that throws or is abandoned adds
  // nothing.
  asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
    co_await sleep_(d);
    *elapsed_ += d;
  }

 private:
  Sleep sleep_;
  std::shared_ptr<std::chrono::nanoseconds> elapsed_;
};

// Uniform over 0 to 999 ms, seeded per manager from the cryptographic source
// unless a seed is given (the clock when the source fails: still different
// per node, being nanoseconds since boot).
class JitterSource {
 public:
  explicit JitterSource(std::optional<std::uint64_t> seed) {
    if (!seed) {
      seed.emplace();
      if (!util::random_bytes(&*seed, sizeof *seed))
        seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    // A given seed makes the whole jitter sequence repeatable.
    engine_.seed(*seed);
  }
  std::chrono::milliseconds operator()() { return std::chrono::milliseconds(spread_(engine_)); }

 private:
  std::mt19937_64 engine_;
  std::uniform_int_distribution<int> spread_{0, 999};
};

// The wait's error code is dropped, so a cancelled timer ends the sleep early instead of throwing.
asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(use_tuple);
}

// Stays pending for good; dropping the manager ends it.
asio::awaitable<void> park_forever() {
  asio::steady_timer t(co_await asio::this_coro::executor);
  // The wait can still end if the timer is cancelled, so the loop arms it again rather than
  // letting the caller run on.
  for (;;) {
    t.expires_at(asio::steady_timer::time_point::max());
    co_await t.async_wait(use_tuple);
  }
}

// Holds the state that lasts across reconnects. Its coroutines await one another in a single chain
// and are not run side by side, so the fields need no lock.
class Manager {
 public:
  Manager(WorkerSettings settings, std::filesystem::path identity_dir, ConnectionManagerOps ops)
      : settings_(std::move(settings)),
        identity_dir_(std::move(identity_dir)),
        ops_(std::move(ops)),
        jitter_(ops_.jitter_seed) {}

  asio::awaitable<WorkerError> run() {
    // Loaded once up front purely as a check: without a usable identity the call ends before the
    // link tasks start or a handover is touched.
    if (auto first = load_identity(identity_dir_); !first) co_return std::move(first).error();
    // Outside the loop, so reconnects do not start these tasks again.
    if (ops_.start_link_tasks) ops_.start_link_tasks();
    if (auto ready = co_await confirm_replacement_ready(); !ready) co_return std::move(ready).error();
    for (;;) {
      // Read again each round because re-enrollment replaces the identity on disk; a copy kept
      // from the first load would go on presenting the old certificate.
      auto identity = load_identity(identity_dir_);
      if (!identity) co_return std::move(identity).error();
      const std::string url = co_await choose_url(identity->meta);
      kConnectionManagerLog.info("connecting", {{"url", url}});
      auto result = co_await ops_.connect(url, *identity);
      // Both handover checks come before read_end(), so a link that dropped because of a handover
      // neither changes the backoff nor sets off a re-enrollment.
      if (replacement_aborting()) {
        if (auto finished = co_await finish_aborted_replacement(); !finished) co_return std::move(finished).error();
      }
      if (handover_active()) {
        // The old generation hands its listeners over and stays off the
        // controller until the handover commits (this process ends) or is
        // aborted (it reconnects at once).
        set_handover_link_parked(true);
        co_await wait_until_flag([] { return !handover_active(); });
        backoff_ = 1s;
        continue;
      }
      const Next next = co_await read_end(result, url, *identity);
      if (next == Next::Park) co_await park_forever();
      // Skipping back_off() also skips the rotation, so a retry after re-enrollment goes to the
      // same configured controller.
      if (next == Next::Now) continue;
      co_await back_off();
    }
  }

 private:
  // A replacement started by a self-update tells the old generation it is
  // ready once its data gateway listens.
  asio::awaitable<WorkerResult<void>> confirm_replacement_ready() {
    // An ordinary start has no pending generation and goes straight on to connect.
    if (!handover::pending_handover_generation()) co_return WorkerResult<void>{};
    auto waiting = handover::await_replacement_gateway_readiness(handover_clock());
    auto ready = co_await std::move(waiting);
    if (!ready) co_return std::unexpected(WorkerError::config(std::move(ready).error()));
    co_return WorkerResult<void>{};
  }

  // A replacement whose handover was aborted keeps serving until the old
  // generation has finalised the abort, then drains its gateway and leaves.
  asio::awaitable<WorkerResult<void>> finish_aborted_replacement() {
    std::function<asio::awaitable<void>()> drain = ops_.drain_gateway;
    // Without a supplied drain, the gateway counts as drained once its active stream count reaches
    // zero.
    if (!drain) drain = [] { return wait_until_flag([] { return gateway_active_stream_count() == 0; }); };
    auto waiting = handover::await_handover_abort_finalization(handover_clock(), std::move(drain));
    auto finished = co_await std::move(waiting);
    if (!finished) co_return std::unexpected(WorkerError::config(std::move(finished).error()));
    exit_process_now(0, ops_.exit_process);
    co_await park_forever();  // a test's hook returns
    co_return WorkerResult<void>{};
  }

  // Outlives the single clocks: if the readiness wait used 3 s of injected sleep, the clock made
  // later for an abort starts at 3 s rather than at zero.
  std::shared_ptr<std::chrono::nanoseconds> virtual_elapsed_ = std::make_shared<std::chrono::nanoseconds>(0);

  // The handover's waits run on the manager's own sleeps; with injected
  // sleeps, time is the sum of the sleeps taken, so tests pass it virtually.
  ClockPtr handover_clock() {
    if (!ops_.sleep) return real_clock();
    return std::make_shared<InjectedSleepClock>(ops_.sleep, virtual_elapsed_);
  }

  // Sources in order of precedence: a pending leader redirect, the configured list, the URL stored
  // with the identity, LAN discovery. A configured list therefore hides the stored URL and
  // discovery completely.
  asio::awaitable<std::string> choose_url(const IdentityMeta& meta) {
    // Good for one attempt. It is cleared before use, so if the redirect target fails, the next
    // round returns to the usual sources.
    if (leader_override_) {
      std::string url = std::move(*leader_override_);
      leader_override_.reset();
      co_return url;
    }
    const auto& urls = settings_.controller_urls;
    // The counter grows without being wrapped and the remainder picks the entry: with 3 URLs, a
    // rotation of 4 gives index 1. The emptiness test has to come first, as it keeps the divisor
    // from being zero.
    if (!urls.empty()) co_return controller_url_or_placeholder(urls[rotation_ % urls.size()]);
    if (!meta.controller_url.empty()) co_return controller_url_or_placeholder(meta.controller_url);
    if (settings_.discovery_enabled) {
      auto found = co_await search_lan_for_controller(settings_.cluster, settings_.discovery_port, 10s);
      if (found) co_return worker_socket_url(found->host, found->mtls_port);
    }
    // Finding nothing still yields a string, so the round goes on to connect and that outcome
    // decides the wait.
    co_return controller_url_or_placeholder("");
  }

  // Maps the outcome to the next step. back_off() waits for the current backoff_ before growing
  // it, so a value set here is exactly the next wait. Plain connection errors leave it alone,
  // which is what lets repeated failures wait longer and longer.
  asio::awaitable<Next> read_end(const WorkerResult<ConnectionEnd>& result, const std::string& url,
                                 const Identity& identity) {
    if (!result) {
      const WorkerError& e = result.error();
      if (e.kind() == WorkerError::Kind::Tls && e.display().find(kDeadPinMarker) != std::string::npos) {
        kConnectionManagerLog.warn(
            "the controller does not present the pinned CA — this identity's trust anchor is dead",
            {{"error", e.display()}});
        // The pin is the one the CA file really carries: the record's copy
        // may disagree with it, which is the very case recovery exists for.
        // Named first: g++ 12 destroys a `?:` temporary of a co_await expression twice.
        std::string dead_pin = pem_first_cert_spki_pin(identity.ca_pem).value_or(identity.meta.spki_pin);
        auto recovery = recover_from_ca_replacement(url, std::move(dead_pin));
        co_return co_await std::move(recovery);
      }
      kConnectionManagerLog.warn("connection error", {{"error", e.display()}});
      co_return Next::BackOff;
    }
    const ConnectionEnd& end = *result;
    // A connection that ended normally clears earlier growth but still waits 1 s before the next
    // attempt.
    if (std::holds_alternative<connection_end::Ended>(end)) {
      backoff_ = 1s;
      co_return Next::BackOff;
    }
    if (std::holds_alternative<connection_end::RegistrationRejected>(end)) {
      kConnectionManagerLog.warn("registration rejected — backing off 30s");
      backoff_ = 30s;
      co_return Next::BackOff;
    }
    if (const auto* refused = std::get_if<connection_end::Refused>(&end)) {
      kConnectionManagerLog.warn("controller refused the connection", {{"reason", refused->reason}});
      // No dead pin is passed, since the refusal says nothing against the CA: a non-empty
      // published token is tried whatever pin it carries.
      if (co_await check_published_token_ca_pin(url, std::nullopt)) {
        backoff_ = 1s;
        co_return Next::Now;
      }
      if (settings_.self_enroll_file) {
        kConnectionManagerLog.warn("waiting for the controller-managed local enrollment token; backing off 30s");
      } else {
        kConnectionManagerLog.error(
            "this node was removed or its certificate revoked — re-enroll with a fresh token (issue an "
            "enrollment token on the controller, then on this host remove the identity directory " +
            identity_dir_.string() + " and run: tolvane-worker enroll --controller " + url +
            " --token <token>). Backing off 30s.");
      }
      backoff_ = 30s;
      co_return Next::BackOff;
    }
    if (const auto* redirect = std::get_if<connection_end::LeaderRedirect>(&end)) {
      kConnectionManagerLog.info("following leader redirect", {{"url", redirect->url}});
      leader_override_ = redirect->url;
      // A short pause, so that controllers redirecting to each other cannot make the loop spin
      // without delay.
      co_await wait(250ms);
      co_return Next::Now;
    }
    // The one alternative left after the tests above. A new kind of ConnectionEnd needs its own
    // branch before this line, or std::get throws.
    const auto& mismatch = std::get<connection_end::ProtocolMismatch>(end);
    record_protocol_mismatch(mismatch.expected_revision, mismatch.received_revision);
    (void)handover::sd_notify_status("Protocol mismatch: controller " + mismatch.expected_revision + ", worker " +
                                     mismatch.received_revision + "; rebuild worker");
    kConnectionManagerLog.warn(
        "worker protocol mismatch — rebuild or update this worker before retrying; backing off 15 minutes",
        {{"controller", url},
         {"expected_revision", mismatch.expected_revision},
         {"received_revision", mismatch.received_revision}});
    // Far above the usual cap, because retrying cannot cure a mismatch until one side is updated.
    backoff_ = 900s;
    co_return Next::BackOff;
  }

  // True when the node re-enrolled with the token the controller published in
  // the local enrollment file (the new identity is on disk).
  asio::awaitable<bool> check_published_token_ca_pin(std::string url, std::optional<std::string> dead_pin) {
    if (!settings_.self_enroll_file) co_return false;
    const std::string path = *settings_.self_enroll_file;
    // Set before the file is read and left set on the failing returns below, so health keeps
    // showing the wait between attempts. A successful enrollment clears it.
    set_health_mode_awaiting_enrollment(true);
    auto text = util::read_file(path);
    if (!text) {
      kConnectionManagerLog.warn("cannot read local enrollment file",
                                 {{"path", path}, {"error", text.error().display()}});
      co_return false;
    }
    const std::string token(util::trim(*text));
    if (token.empty()) {
      kConnectionManagerLog.warn("local enrollment file is empty", {{"path", path}});
      co_return false;
    }
    // A token with the dead pin would enroll against the CA that has just been replaced, so it is
    // not used. One that does not parse here is still passed on, and the enrollment call decides.
    if (dead_pin) {
      if (auto parsed = parse_enrollment_token(token); parsed && parsed->pin == *dead_pin) {
        kConnectionManagerLog.info(
            "the published local token still carries the dead CA pin — waiting for the controller to republish it",
            {{"path", path}});
        co_return false;
      }
    }
    kConnectionManagerLog.info("trying controller-managed local re-enrollment", {{"path", path}});
    auto enrolled = co_await ops_.enroll_with_token(url, token);
    if (!enrolled) {
      kConnectionManagerLog.warn("local re-enrollment is not ready; retrying after backoff",
                                 {{"error", enrolled.error().display()}});
      co_return false;
    }
    set_health_mode_awaiting_enrollment(false);
    kConnectionManagerLog.info("local worker re-enrolled; reconnecting with the replacement certificate");
    co_return true;
  }

  // Tries the published token first, then asks the controller's own address for an announcement
  // and enrolls through that. The old identity stays in use unless one of the two succeeds; nearly
  // every other outcome ends in a 30 s wait, after which the sequence can run again with a fresh
  // read of the file.
  asio::awaitable<Next> recover_from_ca_replacement(std::string url, std::string dead_pin) {
    if (co_await check_published_token_ca_pin(url, dead_pin)) {
      backoff_ = 1s;
      co_return Next::Now;
    }
    set_health_mode_awaiting_enrollment(true);
    std::vector<std::string> targets{url};
    // The failed URL is the one target passed. The reply must name a pin other than the dead one
    // before enrollment is tried, otherwise the node would enroll into the same failure.
    auto found = co_await ops_.directed_discovery(settings_.cluster, std::move(targets), settings_.discovery_port);
    if (!found) {
      kConnectionManagerLog.info(
          "no directed LAN discovery response from the controller; keeping the existing identity");
    } else if (found->spki_pin == dead_pin) {
      kConnectionManagerLog.info("the discovery response still names the dead CA pin; keeping the existing identity",
                                 {{"host", found->host}});
    } else if (found->enrollment_mode == EnrollmentMode::Disabled) {
      kConnectionManagerLog.info("controller found, but LAN re-enrollment is disabled", {{"host", found->host}});
    } else {
      kConnectionManagerLog.info("trying LAN re-enrollment after controller CA replacement",
                                 {{"host", found->host}, {"mode", enrollment_mode_wire(found->enrollment_mode)}});
      auto enrolled = co_await ops_.enroll_via_discovery(*found, settings_.cluster);
      if (enrolled) {
        set_health_mode_awaiting_enrollment(false);
        kConnectionManagerLog.info("LAN re-enrollment persisted; reconnecting with the replacement CA");
        backoff_ = 1s;
        co_return Next::Now;
      }
      // A refusal of tokenless enrollment is final for this manager, so it parks. Other errors
      // count as temporary and fall through to the 30 s backoff.
      if (enrolled.error().kind() == WorkerError::Kind::TokenlessRefused) {
        set_health_mode_explicit_token_required();
        kConnectionManagerLog.warn("LAN re-enrollment requires an explicit token",
                                   {{"reason", enrolled.error().text()}});
        kConnectionManagerLog.error("LAN re-enrollment was rejected — a fresh explicit enrollment token is required");
        co_return Next::Park;
      }
      kConnectionManagerLog.warn("LAN re-enrollment is not ready; keeping the existing identity",
                                 {{"error", enrolled.error().display()}});
    }
    // With an enrollment file configured, later rounds may still recover unaided, so the manual
    // instructions are logged only without one.
    if (!settings_.self_enroll_file) {
      kConnectionManagerLog.error(
          "the controller replaced its worker CA, but LAN automatic/approval recovery is unavailable — generate a "
          "fresh token and run: tolvane-worker enroll --controller " +
          url + " --token <token> (after removing the identity directory " + identity_dir_.string() + ")");
    }
    backoff_ = 30s;
    co_return Next::BackOff;
  }

  // Waits first, then grows the delay, with the jitter going into the next wait. From 1 s with 400
  // ms of jitter it waits 1 s and stores 2.4 s; with 100 ms the time after, it waits 2.4 s and
  // stores 4.9 s. From 30 s it stays at 30 s.
  asio::awaitable<void> back_off() {
    // Moves to the next controller after each backed-off round; a single URL has nothing to rotate
    // to.
    if (settings_.controller_urls.size() >= 2) ++rotation_;
    const auto jitter = jitter_();
    co_await wait(backoff_);
    backoff_ = std::min<std::chrono::milliseconds>(backoff_ * 2 + jitter, kMaxBackoff);
  }

  asio::awaitable<void> wait(std::chrono::nanoseconds d) {
    if (ops_.sleep) {
      co_await ops_.sleep(d);
    } else {
      co_await sleep_for(d);
    }
  }

  WorkerSettings settings_;
  std::filesystem::path identity_dir_;
  ConnectionManagerOps ops_;
  // Must stay declared after ops_: members are initialised in declaration order, and this one
  // reads ops_.jitter_seed.
  JitterSource jitter_;
  std::chrono::milliseconds backoff_ = 1s;
  std::uint64_t rotation_ = 0;
  std::optional<std::string> leader_override_;
};

}  // namespace

// The arguments are taken by value and the manager lives in this coroutine's frame, so they stay
// valid across suspensions, and destroying the coroutine destroys them.
asio::awaitable<WorkerError> controller_connection_manager(WorkerSettings settings, std::filesystem::path identity_dir,
                                                           ConnectionManagerOps ops) {
  Manager manager(std::move(settings), std::move(identity_dir), std::move(ops));
  co_return co_await manager.run();
}

// Sends the query about once a second until an announcement for the cluster arrives or the limit
// passes. Socket setup failures and a query that cannot be serialised give nullopt, just as a
// timeout does.
asio::awaitable<std::optional<DiscoveredController>> search_lan_for_controller(std::string cluster,
                                                                               std::uint16_t discovery_port,
                                                                               std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind({asio::ip::address_v4::any(), 0}, ec);
  if (!ec) socket.set_option(asio::socket_base::broadcast(true), ec);
  if (ec) co_return std::nullopt;
  auto query = serialize_discovery_query(cluster, std::nullopt);
  if (!query) co_return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::uint8_t> buf(kDiscoveryDatagramMax);
  asio::steady_timer timer(ex);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return std::nullopt;
    // Loopback is queried as well, to reach a controller on the same host. Send errors are
    // ignored, so a host without a usable network still gets the second query out.
    for (const char* to : {"255.255.255.255", "127.0.0.1"}) {
      co_await socket.async_send_to(asio::buffer(*query), udp::endpoint(asio::ip::make_address(to), discovery_port),
                                    use_tuple);
    }
    // The last wait is shortened to fit the limit: with 10 s allowed and 9.4 s gone, it lasts 0.6
    // s.
    timer.expires_after(std::min<std::chrono::nanoseconds>(1s, deadline - now));
    udp::endpoint from;
    auto got = co_await tlvn::race(socket.async_receive_from(asio::buffer(buf), from, use_tuple), timer.async_wait(use_tuple));
    // Index 0 is the receive; otherwise the timer won and the query is sent again.
    if (got.index() != 0) continue;
    auto [rec, n] = std::get<0>(got);
    if (rec) continue;
    // A datagram that does not decode as an announcement for this cluster is dropped, and the next
    // round begins at once with a new query. The deadline is fixed before the loop, so stray
    // traffic cannot extend the search.
    if (auto announce = deserialize_announce(std::span(buf.data(), n), cluster)) co_return announce;
  }
}

}  // namespace tlvn::link
