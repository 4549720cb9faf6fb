// The certificate renewal watchdog against the fake controller over mutual
// TLS, with the weeks-long waits and the retry delays on a virtual clock; one
// smoke run in real time.
#include "link/enroll/cert_renewal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "core/identity_store.hpp"
#include "enroll_test_util.hpp"
#include "fake_clock/fake_clock.hpp"
#include "fake_controller/enrollment_endpoints.hpp"
#include "fake_controller/fake_controller.hpp"
#include "link/trust/client_key.hpp"
#include "support/test_support.hpp"

namespace tlvn::enrolltest {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using tlvn::testing::FakeController;
using tlvn::testing::FakeEnrollment;
using tlvn::testing::FakeClock;
using tlvn::testing::read_text;
using tlvn::testing::TempDir;
using tlvn::testing::TestPki;

// In seconds, like the expiry times. The checks on sleeps multiply by 1000 because those are
// counted in milliseconds.
constexpr std::int64_t kDay = 86'400;

std::int64_t now_secs() { return std::time(nullptr); }

// The system clock, counting the waits that have begun.
class CountingClock final : public Clock {
 public:
  [[nodiscard]] std::int64_t unix_millis() const override { return real_clock()->unix_millis(); }
  asio::awaitable<void> sleep(milliseconds d) override {
    // Counted before the wait is entered, so a count of 2 means that the first cycle is over and
    // the second wait has begun.
    ++started;
    co_await real_clock()->sleep(d);
  }
  std::atomic<int> started{0};
};

// A test seeds an identity on disk, scripts the fake controller's replies, runs the watchdog and
// then looks at files, logs, recorded calls and sleeps. Scripting has to come before the run, as
// the watchdog's requests use up the replies in order.
class RenewalWatchdog : public ::testing::Test {
 protected:
  // An identity issued by the fake's CA, expiring `valid_for` seconds from now.
  void seed_identity(std::int64_t valid_for, std::string not_after = {}) {
    auto material = link::enroll_key_and_csr();
    ASSERT_TRUE(material);
    // The certificate gets this expiry in any case. A `not_after` argument changes just the
    // record's text, so the two can disagree, and the tests that do so show that the watchdog
    // plans its wait by the record.
    const auto expiry = now_secs() + valid_for;
    ASSERT_TRUE(persist_identity(identity,
                                 {.controller_host = "127.0.0.1",
                                  .controller_port = controller.port(),
                                  .worker_id = "worker-1",
                                  .org_id = "org-1",
                                  .role = "worker",
                                  .cert_pem = fake.sign_csr(material->csr_pem, "worker-1", expiry),
                                  .ca_pem = pki.ca_pem(),
                                  .spki_pin = fake.pin(),
                                  .not_after = not_after.empty() ? tlvn::testing::format_not_after(expiry) : not_after,
                                  .key_pem = material->key_pem}));
  }

  // Runs the watchdog until `done` holds (checked after every handler) or it
  // ends the process; false when neither happened within `limit`. The
  // io_context goes away afterwards, whatever file job is still out.
  bool run_watchdog(std::function<bool()> done, ClockPtr with_clock, std::chrono::seconds limit = 60s) {
    asio::io_context io;
    // The exit hook stores the status and returns, so the test goes on where the real worker would
    // end. The lambda holds `this`, and the coroutine cannot outlive the call because io is local.
    asio::co_spawn(io,
                   link::client_cert_renewal_watchdog(
                       identity, {.clock = std::move(with_clock), .exit_process = [this](int s) { exit_status = s; }}),
                   asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (exit_status || done()) return true;
      // An io_context stops when it has no work left. The watchdog has then returned without
      // asking for an exit, and waiting until the deadline would gain nothing.
      if (io.stopped()) return exit_status.has_value();
      // Runs one handler at most, so `done` is looked at between handlers. The 50 ms bound lets
      // the deadline be checked while nothing is ready.
      io.run_one_for(50ms);
    }
    return false;
  }

  std::string file(const char* name) const { return read_text(identity / name); }

  TempDir dir;
  std::filesystem::path identity = dir / "identity";
  // The order of these members matters: the controller is built from pki, and the enrollment fake
  // from both.
  TestPki pki;
  FakeController controller{pki};  // asks for the node's client certificate
  FakeEnrollment fake{controller, pki};
  // Starts at the real time, because the certificate expiries are computed from the system clock.
  // From there the virtual clock moves on through the sleeps.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(
      std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // Stays empty until the watchdog calls its exit hook, which tells "still running" apart from an
  // exit with status 0.
  std::optional<int> exit_status;
  LogCapture logs{true};
};

TEST_F(RenewalWatchdog, RenewsAtTwoThirdsOfTheLifeRetryingThroughTemporaryRefusals) {
  seed_identity(30 * kDay);
  const auto key_before = file("key.pem");
  const auto ca_before = file("ca.pem");
  const auto cert_before = file("cert.pem");
  const auto record_before = nlohmann::ordered_json::parse(file("identity.json"));
  // The replies are used in order: two refusals that count as temporary, then a certificate that
  // lives 60 days.
  fake.script(FakeEnrollment::kRenewPath,
              {FakeEnrollment::reply(503, R"({"error":"busy"})"),
               FakeEnrollment::reply(429, R"({"error":"slow down"})"), FakeEnrollment::renew(200, 60 * kDay)});

  // Done once the next cycle has started its wait.
  ASSERT_TRUE(run_watchdog([&] { return clock->sleeps().size() >= 4; }, clock)) << logs.all();
  // run_watchdog() also returns true when the watchdog exits, so this rules out that it ended that
  // way.
  ASSERT_FALSE(exit_status) << logs.all();

  // The four waits are the first cycle's wait, one delay after each of the two refusals, and the
  // next cycle's wait. That last one is two thirds of 3,455,910 seconds, or 2,303,940 seconds.
  const auto waits = clock->sleeps();
  // 20 days (the odd second or so the test took to start aside), then the retry delays.
  EXPECT_NEAR(static_cast<double>(waits[0].count()), 20.0 * kDay * 1000, 5'000.0);
  EXPECT_EQ(waits[1], 30s);
  EXPECT_EQ(waits[2], 60s);
  const auto warns = logs.records("cert renewal failed transiently \xE2\x80\x94 retrying");
  // Three requests give two warnings, since the successful one logs none. ASSERT, because the
  // lines below index into the list.
  ASSERT_EQ(warns.size(), 2u) << logs.all();
  EXPECT_EQ(warns[0]["level"], "WARN");
  EXPECT_EQ(warns[0]["fields"]["attempt"], 1);
  EXPECT_EQ(warns[0]["fields"]["retry_in_secs"], 30);
  EXPECT_EQ(warns[0]["fields"]["error"], R"(enroll HTTP 503: {"error":"busy"})");
  EXPECT_EQ(warns[1]["fields"]["attempt"], 2);
  EXPECT_EQ(warns[1]["fields"]["retry_in_secs"], 60);

  const auto renews = fake.calls(FakeEnrollment::kRenewPath);
  ASSERT_EQ(renews.size(), 3u);
  EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
  EXPECT_EQ(controller.client_subject(), "worker-1");  // the stored certificate was presented

  // Only the certificate and the record's expiry changed.
  EXPECT_EQ(file("key.pem"), key_before);
  EXPECT_EQ(file("ca.pem"), ca_before);
  EXPECT_NE(file("cert.pem"), cert_before);
  // Renewal keeps the key pair. The last request and the new certificate must both carry the
  // public key of the key file as it was before the run.
  const auto key_spki = tlvn::testing::public_key_der_of_private_key_pem(key_before);
  EXPECT_EQ(renews.back().csr_public_key_der, key_spki);
  EXPECT_EQ(tlvn::testing::public_key_der_of_cert_pem(file("cert.pem")), key_spki);
  auto record_after = nlohmann::ordered_json::parse(file("identity.json"));
  EXPECT_NE(record_after["not_after"], record_before["not_after"]);
  const auto renewed = logs.records("client cert renewed");
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_EQ(renewed[0]["fields"]["not_after"], record_after["not_after"]);
  // With the old expiry put back, the records must be equal. ordered_json compares members in
  // sequence, so a changed key order would fail as well.
  record_after["not_after"] = record_before["not_after"];
  EXPECT_EQ(record_after, record_before);
  // Replacing a file can change its mode, so the owner-only permissions are checked again after
  // the renewal.
  for (const char* name : {"key.pem", "cert.pem", "identity.json"}) EXPECT_EQ(mode_of(identity / name), 0600u);

  // The next cycle waits two thirds of what is left of the new 60-day life
  // on the virtual clock (20 days and 90 seconds have passed there).
  EXPECT_NEAR(static_cast<double>(waits[3].count()), (40.0 * kDay - 90) * 2 / 3 * 1000, 5'000.0);
}

// `answers` are the controller's replies in order, `error` is the exact text expected in the log,
// and `attempts` counts every renewal request, including those that were retried.
struct RefusedCase {
  const char* name;
  std::vector<tlvn::testing::EnrollmentAnswer> answers;
  std::string error;
  std::size_t attempts;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// the struct's raw bytes.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RenewalRefusals : public RenewalWatchdog, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RenewalRefusals, EndTheProcessWithStatusOneAndKeepTheIdentity) {
  seed_identity(30 * kDay);
  const auto before = file("key.pem") + file("cert.pem") + file("identity.json");
  fake.script(FakeEnrollment::kRenewPath, GetParam().answers);
  // `done` is false throughout, so run_watchdog() can succeed just by an exit. A watchdog that
  // kept retrying would fail here after the 60 second limit.
  ASSERT_TRUE(run_watchdog([] { return false; }, clock)) << logs.all();
  EXPECT_EQ(exit_status, 1);
  const auto refused = logs.records("cert renewal refused \xE2\x80\x94 exiting, re-enroll required");
  ASSERT_EQ(refused.size(), 1u) << logs.all();
  EXPECT_EQ(refused[0]["level"], "ERROR");
  EXPECT_EQ(refused[0]["fields"]["error"], GetParam().error);
  EXPECT_EQ(fake.calls(FakeEnrollment::kRenewPath).size(), GetParam().attempts);
  // The old identity must survive a refusal byte for byte, so the three files are compared as one
  // text.
  EXPECT_EQ(file("key.pem") + file("cert.pem") + file("identity.json"), before);
}

// The second row shows that 408, 307 and even a 201 carrying a renewal are retried until the 409
// ends the run, which makes four requests. In the third row a 200 without an expiry is final after
// one request. Column 19 in its error is the closing brace of the 19-character reply.
const RefusedCase kRefused[] = {
    {"Unauthorized",
     {FakeEnrollment::reply(401, R"({"error":"revoked"})")},
     R"(enroll HTTP 401: {"error":"revoked"})",
     1},
    {"ConflictAfterRetriedTimeoutRedirectAndCreated",
     {FakeEnrollment::reply(408, "{}"), FakeEnrollment::reply(307, "{}"), FakeEnrollment::renew(201),
      FakeEnrollment::reply(409, "{}")},
     "enroll HTTP 409: {}",
     4},
    {"ReplyWithoutExpiry",
     {FakeEnrollment::reply(200, R"({"certificate":"x"})")},
     "identity store: renew response: missing field `not_after` at line 1 column 19",
     1},
};

// The case name becomes part of the test name, where GoogleTest allows letters, digits and
// underscores, hence names without blanks.
INSTANTIATE_TEST_SUITE_P(Replies, RenewalRefusals, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// Nothing is seeded, so there is no identity to load. The watchdog must exit with status 1 and not
// wait for one to appear.
TEST_F(RenewalWatchdog, MissingIdentityEndsTheProcess) {
  ASSERT_TRUE(run_watchdog([] { return false; }, clock));
  EXPECT_EQ(exit_status, 1);
  const auto records = logs.records("renewal watchdog: cannot load identity");
  ASSERT_EQ(records.size(), 1u) << logs.all();
  EXPECT_EQ(records[0]["level"], "ERROR");
}

TEST_F(RenewalWatchdog, UnreadableExpiryRenewsAfterOneSecond) {
  // 2026 is not a leap year, so this date does not exist. It goes into the record alone, and the
  // certificate itself is valid for 30 days.
  seed_identity(30 * kDay, "2026-02-29T00:00:00Z");
  // Until the next cycle waits (no file work in flight when the test ends).
  ASSERT_TRUE(run_watchdog([&] { return clock->sleeps().size() >= 2; }, clock)) << logs.all();
  EXPECT_EQ(clock->sleeps().front(), 1s);
  EXPECT_EQ(logs.records("client cert renewed").size(), 1u);
  const auto warns = logs.records("invalid certificate expiry from controller; renewing immediately");
  // One warning for two cycles: the renewal replaced the unreadable text, so the second cycle can
  // plan its wait normally.
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0]["fields"]["not_after"], "2026-02-29T00:00:00Z");
  EXPECT_EQ(warns[0]["fields"]["expected"], "YYYY-MM-DDTHH:MM:SS[.SSS]Z");
}

// Real time: a record two seconds from its expiry is renewed after one second
// (the certificate itself lives longer, so a loaded machine cannot let it lapse).
TEST_F(RenewalWatchdog, RealClockSmoke) {
  // Two thirds of two seconds, rounded down, is the one second that the watchdog waits.
  seed_identity(3600, tlvn::testing::format_not_after(now_secs() + 2));
  const auto cert_before = file("cert.pem");
  const auto start = std::chrono::steady_clock::now();
  auto real = std::make_shared<CountingClock>();
  // The second wait begins after the renewed certificate has been stored, so the files can be read
  // once this returns.
  ASSERT_TRUE(run_watchdog([&] { return real->started >= 2; }, real)) << logs.all();
  EXPECT_EQ(logs.records("client cert renewed").size(), 1u);
  EXPECT_FALSE(exit_status);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The lower bound proves that the wait took place in real time and was not skipped.
  EXPECT_GE(elapsed, 1s);
  EXPECT_LT(elapsed, 30s);  // generous: CI machines are busy
  EXPECT_NE(file("cert.pem"), cert_before);
}

TEST(RenewalSchedule, ExpiryTextsWaitsAndRetryDelays) {
  using link::parse_not_after;
  EXPECT_EQ(parse_not_after("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(parse_not_after("2028-02-29T00:00:00Z"), 1835395200);
  // The milliseconds are dropped and not rounded up to the next second.
  EXPECT_EQ(parse_not_after("2026-12-31T23:59:59.999Z"), 1798761599);
  // 2000 is a leap year because it is divisible by 400. 2100 is not, so its 29 February is in the
  // list of bad texts.
  EXPECT_EQ(parse_not_after("2000-02-29T12:00:00Z"), 951825600);
  // A fraction needs exactly three digits, the zone must be "Z", and a second of 60, an hour of 24
  // and a signed year are refused.
  for (const char* bad :
       {"2026-02-29T00:00:00Z", "2100-02-29T00:00:00Z", "2026-12-31 23:59:59Z", "2026-12-31T23:59:59+00:00",
        "2026-12-31T23:59:59.5Z", "2026-13-01T00:00:00Z", "2026-04-31T00:00:00Z", "2026-12-31T24:00:00Z",
        "2026-12-31T23:60:00Z", "2026-12-31T23:59:60Z", "2026-12-31T23:59:59.99xZ", "+026-12-31T23:59:59Z", ""})
    EXPECT_FALSE(parse_not_after(bad)) << bad;

  using link::renewal_wait;
  // The wait is two thirds of the time left, rounded down and at least one second. Of 5 seconds,
  // 3.33 becomes 3, and an expiry already past gives the minimum.
  EXPECT_EQ(renewal_wait(0, 30 * kDay), std::chrono::seconds(20 * kDay));
  EXPECT_EQ(renewal_wait(100, 102), 1s);
  EXPECT_EQ(renewal_wait(100, 50), 1s);
  EXPECT_EQ(renewal_wait(0, 5), 3s);

  // The delay starts at 30 seconds and doubles per attempt up to 600: attempt 5 gives 480, and
  // attempt 6 would give 960 but is capped. Attempt 0 counts like 1, and the largest value checks
  // that the doubling does not overflow.
  const std::pair<std::uint32_t, int> delays[] = {{0, 30},  {1, 30},  {2, 60},  {3, 120},
                                                  {4, 240}, {5, 480}, {6, 600}, {UINT32_MAX, 600}};
  for (const auto& [attempt, secs] : delays) EXPECT_EQ(link::renewal_retry_delay(attempt).count(), secs) << attempt;

  // Timeouts, rate limits, server errors and TLS failures are worth a retry. A 403 or a broken
  // identity on disk would fail the same way again, so the watchdog gives up on them.
  EXPECT_TRUE(link::is_transient_renewal_failure(WorkerError::enroll_http(429, "")));
  EXPECT_TRUE(link::is_transient_renewal_failure(WorkerError::enroll_http(408, "")));
  EXPECT_TRUE(link::is_transient_renewal_failure(WorkerError::enroll_http(500, "")));
  EXPECT_TRUE(link::is_transient_renewal_failure(WorkerError::tls("x")));
  EXPECT_FALSE(link::is_transient_renewal_failure(WorkerError::enroll_http(403, "")));
  EXPECT_FALSE(link::is_transient_renewal_failure(WorkerError::identity_store("persisted CA has no SPKI")));
}

}  // namespace
}  // namespace tlvn::enrolltest
