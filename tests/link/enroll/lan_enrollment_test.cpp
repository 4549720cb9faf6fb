// LAN discovery enrollment: the directed UDP query against a scripted
// announcer on loopback, and enrollment through the announcement against the
// fake controller, with the claim poll's waits on a virtual clock.
#include "link/enroll/lan_enrollment.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/identity_store.hpp"
#include "enroll_test_util.hpp"
#include "fake_clock/fake_clock.hpp"
#include "fake_controller/discovery_announcer.hpp"
#include "fake_controller/enrollment_endpoints.hpp"
#include "fake_controller/fake_controller.hpp"
#include "support/test_support.hpp"

namespace tlvn::enrolltest {
namespace {

using namespace std::chrono_literals;
using link::DiscoveredController;
using link::EnrollmentMode;
using tlvn::testing::AnnouncerReply;
using tlvn::testing::DiscoveryAnnouncer;
using tlvn::testing::EnrollmentAnswer;
using tlvn::testing::FakeController;
using tlvn::testing::FakeEnrollment;
using tlvn::testing::FakeClock;
using tlvn::testing::PendingOptions;
using tlvn::testing::TempDir;
using tlvn::testing::TestPki;

// The discovery tests compare this pin as text and connect to no controller, so it need not belong
// to a real certificate.
const std::string kPin(43, 'P');

// The announcer's own port is passed as the discovery port, so the port in a URL plays no part in
// where the query goes. With the default URL the query reaches the announcer on loopback, not
// 9443.
std::optional<DiscoveredController> discover(const DiscoveryAnnouncer& announcer, std::chrono::milliseconds limit,
                                             std::vector<std::string> urls = {"wss://127.0.0.1:9443"}) {
  return run(link::run_lan_discovery(limit, "lab", std::move(urls), announcer.port()));
}

// An announcement the node should accept for cluster "lab". Passing another cluster name gives a
// well-formed reply that differs in that one field, which is how the stranger test builds its
// second datagram.
AnnouncerReply good(const std::string& cluster = "lab") {
  return {DiscoveryAnnouncer::announce(cluster, "127.0.0.1", 9443, kPin, "approval")};
}

TEST(LanDiscovery, AsksTheHostOnTheDiscoveryPortAndTakesItsAnnouncement) {
  DiscoveryAnnouncer announcer;
  // The first argument holds replies that are used up one per query, and the second is the reply
  // once they are gone. An empty list therefore answers the first query with the good
  // announcement.
  announcer.script({}, good());
  const auto found = discover(announcer, 5s);
  ASSERT_TRUE(found);
  // The whole struct is compared, so this also shows that the announced text "approval" becomes
  // EnrollmentMode::Approval and that an announcement without an expiry leaves the optional field
  // empty.
  EXPECT_EQ(*found, (DiscoveredController{"127.0.0.1", kPin, std::nullopt, 9443, EnrollmentMode::Approval}));
  const auto queries = announcer.queries();
  ASSERT_EQ(queries.size(), 1u);
  const auto q = queries[0].json();
  std::vector<std::string> keys;
  for (auto it = q.begin(); it != q.end(); ++it) keys.push_back(it.key());
  // The order of the keys is checked as well as their names. A JSON type that sorts its keys would
  // put "cluster" first and fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "kind", "cluster", "directed_to", "ts"}));
  EXPECT_EQ(q["v"], 2);
  EXPECT_EQ(q["kind"], "tolvane.query");
  EXPECT_EQ(q["cluster"], "lab");
  EXPECT_EQ(q["directed_to"], "127.0.0.1");
  // The bound shows that the time is sent in milliseconds: a Unix time in seconds has only ten
  // digits and would fall far below it.
  EXPECT_GT(q["ts"].get<std::int64_t>(), 1'600'000'000'000);
}

// Three datagrams have to be passed over before the good one: a valid announcement sent from a
// port that was not asked, one for another cluster, and one that is not JSON. With one query for
// each of them and one for the accepted reply, the count is 3 + 1 = 4.
TEST(LanDiscovery, IgnoresAStrangerPortAndAnotherClusterAndAsksAgain) {
  DiscoveryAnnouncer announcer;
  AnnouncerReply stranger = good();
  stranger.from_other_port = true;
  announcer.script({stranger, good("other-cluster"), AnnouncerReply{"not json"}}, good());
  const auto found = discover(announcer, 5s);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->host, "127.0.0.1");
  // Each ignored datagram made the node send its batch again.
  EXPECT_EQ(announcer.queries().size(), 4u);
}

TEST(LanDiscovery, GivesUpAtTheLimitAndSkipsAddressesThatDoNotResolve) {
  DiscoveryAnnouncer announcer;  // silent
  const auto start = std::chrono::steady_clock::now();
  // The first name cannot resolve, since .invalid is a reserved domain, and the second URL has no
  // host. Neither may end the search, so the silent announcer must still be asked, and the lower
  // bound on the elapsed time shows that the full limit was waited out.
  EXPECT_FALSE(discover(announcer, 300ms, {"wss://no-such-host.invalid:9443", "wss://:1", "wss://127.0.0.1:9443"}));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 20s);  // generous: CI machines are busy
  EXPECT_GE(announcer.queries().size(), 1u);

  // Nothing to ask: no announcement, at once.
  const auto again = std::chrono::steady_clock::now();
  // Neither URL gives a host to ask, so the result must come before the 5s limit. A search that
  // waited for replies anyway would reach the limit and fail the check below.
  EXPECT_FALSE(discover(announcer, 5s, {"wss://:1", "bad port in:x:y"}));
  EXPECT_LT(std::chrono::steady_clock::now() - again, 5s);
}

// Enrollment through an announcement of the fake controller.
class DiscoveryEnrollment : public ::testing::Test {
 protected:
  // Builds what discovery would have returned, without any UDP traffic, from the fake's real pin
  // and port. Tests that use it start straight at the enrollment request.
  DiscoveredController announce(EnrollmentMode mode = EnrollmentMode::Approval) const {
    return {"127.0.0.1", fake.pin(), std::nullopt, controller.port(), mode};
  }

  // Runs the whole enrollment to its end on the fixture's virtual clock, so a test with more than
  // 40 seconds of waits still finishes quickly. The cluster passed here is the one SetUp() tells
  // the fake to expect.
  WorkerResult<void> enroll(DiscoveredController found) {
    return run(link::enroll_via_discovery({"node-a", "Node A", "2 GPU(s)"}, std::move(found), "lab",
                                          {.identity_dir = identity, .clock = clock}));
  }

  // The waits asked of the virtual clock, in order. The tests read the back-off from this list
  // rather than from elapsed time.
  std::vector<std::chrono::milliseconds> waits() const { return clock->sleeps(); }

  // setenv changes the whole process and is not undone after the test. Each test of this fixture
  // sets the variable again before it enrolls, so it points into its own temporary folder.
  void SetUp() override {
    ::setenv("TLVN_MACHINE_ID_FILE", (dir / "machine-id").c_str(), 1);
    fake.expect_cluster("lab");
  }

  // The order of the members matters, because they are built from top to bottom and destroyed in
  // reverse: identity reads dir, controller uses pki, and fake uses both controller and pki.
  TempDir dir;
  std::filesystem::path identity = dir / "identity";
  TestPki pki;
  // A node that is still enrolling has no certificate to present, so the controller must accept
  // connections without one.
  FakeController controller{pki, {.require_client_cert = false}};
  FakeEnrollment fake{controller, pki, "req-42"};
  // The pointer is shared with the enrollment options, so the recorded sleeps can still be read
  // after the coroutine has ended.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(1'700'000'000'000);
  LogCapture logs;
};

TEST_F(DiscoveryEnrollment, FoundByQueryThenApprovedAfterPollsThatBackOff) {
  DiscoveryAnnouncer announcer;
  announcer.script({}, AnnouncerReply{DiscoveryAnnouncer::announce("lab", "127.0.0.1", controller.port(), fake.pin(),
                                                                   "approval", "2031-01-01T00:00:00Z")});
  // The URL names port 1, while the enrollment below must reach the fake controller. It can do so
  // only by taking the port from the announcement, which the stored controller_url confirms
  // further down.
  const auto found = run(link::run_lan_discovery(5s, "lab", {"wss://127.0.0.1:1"}, announcer.port()));
  ASSERT_TRUE(found);

  fake.script(FakeEnrollment::kDiscoveryPath, {FakeEnrollment::pending()});
  // "approved" does not end the polling: the node keeps asking until a reply carries the
  // certificate. That makes four claim requests: two pending, one approved and one with the issued
  // identity.
  fake.script(fake.claim_path(), {FakeEnrollment::claim_status("pending"), FakeEnrollment::claim_status("pending"),
                                  FakeEnrollment::claim_status("approved"), FakeEnrollment::issue()});
  const auto result = enroll(*found);
  ASSERT_TRUE(result) << result.error().display();

  // Four waits for four claims mean that the node waits before the first claim too, not just
  // between claims. The wait doubles each time and does not start over when the status changes to
  // approved.
  EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s}));
  EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
  const auto requests = fake.calls(FakeEnrollment::kDiscoveryPath);
  ASSERT_EQ(requests.size(), 1u);
  // The dumped text is compared, so the order of the keys and the exact spelling of the values
  // count.
  EXPECT_EQ(requests[0].body["metadata"].dump(),
            R"j({"hostname":"node-a","display_name":"Node A","gpu_summary":"2 GPU(s)"})j");
  EXPECT_EQ(fake.calls(fake.claim_path()).size(), 4u);

  auto stored = load_identity(identity);
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(stored->meta.controller_url, "wss://127.0.0.1:" + std::to_string(controller.port()) + "/ws/worker");
  const auto key_spki = tlvn::testing::public_key_der_of_private_key_pem(stored->key_pem);
  // The key in the request, the stored private key and the issued certificate must all be one key
  // pair. Otherwise the node would hold a certificate it cannot prove ownership of.
  EXPECT_EQ(requests[0].csr_public_key_der, key_spki);
  EXPECT_EQ(tlvn::testing::public_key_der_of_cert_pem(stored->cert_pem), key_spki);

  const auto waiting = logs.matching("LAN enrollment is awaiting administrator approval");
  // The line is logged once for the whole wait, although the controller answered "pending" three
  // times: once to the first request and twice to claims.
  ASSERT_EQ(waiting.size(), 1u) << logs.all();
  EXPECT_NE(waiting[0].find("request_id=req-42"), std::string::npos) << waiting[0];
  EXPECT_NE(waiting[0].find("expires_at=2031-01-01T00:00:00Z"), std::string::npos) << waiting[0];
  EXPECT_EQ(logs.all().find(PendingOptions{}.claim_secret), std::string::npos);
}

TEST_F(DiscoveryEnrollment, ClaimPollWaitStopsGrowingAtTenSeconds) {
  fake.script(FakeEnrollment::kDiscoveryPath, {FakeEnrollment::pending()});
  // Six pending replies and one issue make seven waits. Doubling gives 1, 2, 4 and 8 seconds; the
  // next step would be 16, so the last three are held at 10.
  std::vector<EnrollmentAnswer> claims(6, FakeEnrollment::claim_status("pending"));
  claims.push_back(FakeEnrollment::issue());
  fake.script(fake.claim_path(), claims);
  ASSERT_TRUE(enroll(announce()));
  EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 10s, 10s, 10s}));
}

TEST_F(DiscoveryEnrollment, AutomaticModeIssuedAtOnce) {
  // The certificate comes in the answer to the first request, with status 201 rather than 200. No
  // claim is needed, so the clock must not have been asked to sleep.
  fake.script(FakeEnrollment::kDiscoveryPath, {FakeEnrollment::issue({.status = 201})});
  ASSERT_TRUE(enroll(announce(EnrollmentMode::Automatic)));
  EXPECT_TRUE(waits().empty());
  EXPECT_TRUE(std::filesystem::exists(identity / "identity.json"));
}

// One way for the controller to turn the node away, with the exact error it must lead to. The
// claims list is empty where the flow must stop at the first answer, and claims_sent is then 0.
struct RefusalCase {
  const char* name;
  std::vector<EnrollmentAnswer> first;  // the discovery request's answer
  std::vector<EnrollmentAnswer> claims;
  WorkerError::Kind kind;
  std::string display;
  std::size_t claims_sent;
};
// GoogleTest finds this by its name and namespace when it prints a parameter. Without it a failing
// case would be shown as raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class DiscoveryRefusals : public DiscoveryEnrollment, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DiscoveryRefusals, EndAsTheControllerSaidAndWriteNothing) {
  const auto& c = GetParam();
  fake.script(FakeEnrollment::kDiscoveryPath, c.first);
  fake.script(fake.claim_path(), c.claims);
  const auto result = enroll(announce());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), c.kind);
  EXPECT_EQ(result.error().display(), c.display);
  EXPECT_EQ(fake.calls(fake.claim_path()).size(), c.claims_sent);
  EXPECT_FALSE(std::filesystem::exists(identity / "identity.json"));
  EXPECT_EQ(result.error().display().find(PendingOptions{}.claim_secret), std::string::npos);
  EXPECT_EQ(logs.all().find(PendingOptions{}.claim_secret), std::string::npos);
}

// Must stay above kRefusals, whose initializers read it: globals in one source file are
// initialized in the order of their definitions.
const std::string kSecret = PendingOptions{}.claim_secret;

// A rejection shows the controller's reason, or the word "rejected" if none was given. A 403
// counts as TokenlessRefused only with the code discovery_ip_blocked; another code keeps the HTTP
// error and its body. In UnreadableClaimReply the column is the length of the body before
// redaction, while the quoted body is the redacted one. A first answer with another pin, or a
// pending one whose status is not "pending", ends the flow before any claim is sent.
const RefusalCase kRefusals[] = {
    {"RejectedWithoutReason",
     {FakeEnrollment::pending()},
     {FakeEnrollment::claim_status("rejected")},
     WorkerError::Kind::TokenlessRefused,
     "tokenless enrollment refused; an explicit enrollment token is required: rejected",
     1},
    {"RejectedWithReason",
     {FakeEnrollment::pending()},
     {FakeEnrollment::claim_status("pending"), FakeEnrollment::claim_status("rejected", "not in this rack")},
     WorkerError::Kind::TokenlessRefused,
     "tokenless enrollment refused; an explicit enrollment token is required: not in this rack",
     2},
    {"Expired",
     {FakeEnrollment::pending()},
     {FakeEnrollment::claim_status("expired")},
     WorkerError::Kind::EnrollHttp,
     "enroll HTTP 403: expired",
     1},
    {"UnknownClaimStatus",
     {FakeEnrollment::pending()},
     {FakeEnrollment::claim_status("APPROVED")},
     WorkerError::Kind::IdentityStore,
     "identity store: unknown enrollment claim status: APPROVED",
     1},
    {"ClaimAnswered201",
     {FakeEnrollment::pending()},
     {FakeEnrollment::reply(201, R"({"status":"pending"})")},
     WorkerError::Kind::EnrollHttp,
     R"(enroll HTTP 201: {"status":"pending"})",
     1},
    {"UnreadableClaimReply",
     {FakeEnrollment::pending()},
     {FakeEnrollment::reply(202, R"({"reason":"x","claim_secret":")" + kSecret + R"("})")},
     WorkerError::Kind::IdentityStore,
     "identity store: claim response: missing field `status` at line 1 column " +
         std::to_string(std::string(R"({"reason":"x","claim_secret":")" + kSecret + R"("})").size()) +
         " \xE2\x80\x94 body={\"reason\":\"x\",\"claim_secret\":\"[redacted]\"}",
     1},
    {"SourceIpBlocked",
     {FakeEnrollment::reply(403, R"({"error":{"code":"discovery_ip_blocked"}})")},
     {},
     WorkerError::Kind::TokenlessRefused,
     "tokenless enrollment refused; an explicit enrollment token is required: this source IP was rejected by the "
     "controller",
     0},
    {"RefusedWithAnotherCode",
     {FakeEnrollment::reply(403, R"({"error":{"code":"cluster_full"}})")},
     {},
     WorkerError::Kind::EnrollHttp,
     R"(enroll HTTP 403: {"error":{"code":"cluster_full"}})",
     0},
    {"PendingUnderAnotherPin",
     {FakeEnrollment::pending({.spki_pin = std::string(43, 'Q')})},
     {},
     WorkerError::Kind::PinVerification,
     "pin verification failed: pending enrollment response changed the discovery CA pin",
     0},
    {"PendingNotPending",
     {FakeEnrollment::pending({.status = "approved"})},
     {},
     WorkerError::Kind::PinVerification,
     "pin verification failed: pending enrollment response changed the discovery CA pin",
     0},
    {"IssuedUnderAnotherPin",
     {FakeEnrollment::issue({.spki_pin = std::string(43, 'Q')})},
     {},
     WorkerError::Kind::PinVerification,
     "pin verification failed: controller returned a different CA than the discovery pin",
     0},
};

// The case name becomes part of the test name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Replies, DiscoveryRefusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DiscoveryEnrollment, UnreadablePendingReplyIsReportedWithTheSecretRedacted) {
  fake.script(FakeEnrollment::kDiscoveryPath, {FakeEnrollment::pending({.unreadable = true})});
  const auto result = enroll(announce());
  ASSERT_FALSE(result);
  const std::string shown = result.error().display();
  EXPECT_TRUE(shown.starts_with("identity store: pending enrollment response: missing field `expires_at`")) << shown;
  // Only the beginning of the quoted body is matched, up to the status, so the fields after it may
  // change without breaking this test.
  EXPECT_NE(shown.find(R"( — body={"request_id":"req-42","claim_secret":"[redacted]","status":"pending")"),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find(PendingOptions{}.claim_secret), std::string::npos);
}

TEST_F(DiscoveryEnrollment, DisabledModeAsksNobody) {
  const auto result = enroll(announce(EnrollmentMode::Disabled));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "enroll HTTP 403: controller discovery enrollment is disabled");
  // The 403 in the message is therefore the node's own: no request reached the controller that
  // could have answered it.
  EXPECT_TRUE(fake.calls().empty());
}

// The one wait of the approval flow in real time.
TEST_F(DiscoveryEnrollment, RealClockSmoke) {
  fake.script(FakeEnrollment::kDiscoveryPath, {FakeEnrollment::pending()});
  const auto start = std::chrono::steady_clock::now();
  // No clock is given here, so the default one is used and the first wait of one second really
  // passes. No claim reply is scripted either; the fake's default answer issues the certificate on
  // the first claim.
  const auto result =
      run(link::enroll_via_discovery({"node-a", "node-a", "0 GPU(s)"}, announce(), "lab", {.identity_dir = identity}));
  ASSERT_TRUE(result) << result.error().display();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 1s);
  EXPECT_LT(elapsed, 30s);  // generous: CI machines are busy
  EXPECT_TRUE(std::filesystem::exists(identity / "identity.json"));
}

}  // namespace
}  // namespace tlvn::enrolltest
