// `tolvane-worker enroll` end to end: the built binary against the fake
// controller's enrollment endpoint, and against openssl s_server holding a
// certificate outside the token's pin.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "enroll_test_util.hpp"
#include "fake_controller/enrollment_endpoints.hpp"
#include "fake_controller/fake_controller.hpp"
#include "support/openssl_server.hpp"
#include "support/test_support.hpp"

namespace tlvn::enrolltest {
namespace {

using tlvn::testing::EnrollmentAnswer;
using tlvn::testing::FakeController;
using tlvn::testing::FakeEnrollment;
using tlvn::testing::IssueOptions;
using tlvn::testing::OpensslServer;
using tlvn::testing::PendingOptions;
using tlvn::testing::ProcessResult;
using tlvn::testing::read_text;
using tlvn::testing::TempDir;
using tlvn::testing::TestPki;

// The largest reply the command accepts, in bytes. The tests try exactly this size and one byte
// more.
constexpr std::size_t kMiB = 1'048'576;

// Runs the real program as a child process, so the tests can look only at its exit code, its
// output, the files it leaves and the requests the fake received.
class EnrollCommand : public ::testing::Test {
 protected:
  // The token goes in through standard input, ended by a newline, and so never appears in the
  // argument list. The identity folder and machine id file are set in the child's environment,
  // which leaves the test process's own environment alone.
  ProcessResult enroll(std::uint16_t port, const std::string& token) {
    return tlvn::testing::run_process({tlvn::testing::worker_binary().string(), "enroll", "--controller",
                                       "wss://127.0.0.1:" + std::to_string(port), "--token-stdin"},
                                      {.env = {{"TLVN_IDENTITY_DIR", identity.string()},
                                               {"TLVN_MACHINE_ID_FILE", (dir / "machine-id").string()},
                                               {"RUST_LOG", "info"}},
                                       .stdin_data = token + "\n",
                                       .timeout = std::chrono::seconds(30)});
  }

  // The order of the members matters: each initializer uses members above it. The token comes last
  // because it contains the pin of the fake's CA.
  TempDir dir;
  std::filesystem::path identity = dir / "identity";
  TestPki pki;
  FakeController controller{pki, {.require_client_cert = false}};
  FakeEnrollment fake{controller, pki};
  std::string token = tlvn::testing::make_enrollment_token(fake.pin());
};

TEST_F(EnrollCommand, WritesAPrivateIdentityForTheKeyItSentAndThenKeepsIt) {
  fake.expect_token(token);
  const auto r = enroll(controller.port(), token);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Standard output is compared in full, so any extra line printed by a successful run fails the
  // test.
  EXPECT_EQ(r.out, "[worker] enrolling against wss://127.0.0.1:" + std::to_string(controller.port()) +
                       " ...\n[worker] enrolled. Identity persisted under " + identity.string() +
                       ". Start the daemon with `tolvane-worker`.\n");
  EXPECT_EQ(r.err.find(token), std::string::npos);  // the token is never logged

  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/enroll");
  EXPECT_TRUE(fake.problems().empty()) << ::testing::PrintToString(fake.problems());
  // Only the first 36 characters of the machine id file are compared, so a line end after them
  // does no harm.
  EXPECT_EQ(calls[0].body["installation_id"], tlvn::testing::read_text(dir / "machine-id").substr(0, 36));

  // mode_of() gives 0 for a path it cannot read, so these checks also fail if the folder or one of
  // the files is missing.
  EXPECT_EQ(mode_of(identity), 0700u);
  for (const char* name : {"key.pem", "cert.pem", "identity.json"}) EXPECT_EQ(mode_of(identity / name), 0600u) << name;
  const auto record = nlohmann::ordered_json::parse(read_text(identity / "identity.json"));
  EXPECT_EQ(record["controller_url"], "wss://127.0.0.1:" + std::to_string(controller.port()) + "/ws/worker");
  EXPECT_EQ(record["worker_id"], "worker-1");
  EXPECT_EQ(record["spki_pin"], fake.pin());
  EXPECT_EQ(read_text(identity / "ca.pem"), pki.ca_pem());
  // The CSR carried the stored key, and the certificate is for it.
  const auto key_spki = tlvn::testing::public_key_der_of_private_key_pem(read_text(identity / "key.pem"));
  // Without this check, two keys that could not be read would both be empty and compare as equal
  // below.
  ASSERT_FALSE(key_spki.empty());
  EXPECT_EQ(calls[0].csr_public_key_der, key_spki);
  EXPECT_EQ(tlvn::testing::public_key_der_of_cert_pem(read_text(identity / "cert.pem")), key_spki);

  // Enrolling again changes nothing and asks nobody.
  const auto before = read_text(identity / "key.pem") + read_text(identity / "identity.json");
  const auto again = enroll(controller.port(), token);
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.err.find("already enrolled; keeping the persisted identity"), std::string::npos) << again.err;
  // The count covers both runs: still one request means that the second run never contacted the
  // controller. The files compared next must also be unchanged byte for byte.
  EXPECT_EQ(fake.calls().size(), 1u);
  EXPECT_EQ(read_text(identity / "key.pem") + read_text(identity / "identity.json"), before);
}

// One failing reply of the controller: the exact error line, exit 1, nothing written.
struct FailureCase {
  // Both parts are functions of the fake because the table is built before any fixture exists,
  // while the pin and the CA are made anew for each test.
  const char* name;
  std::function<EnrollmentAnswer(const FakeEnrollment&)> answer;
  std::function<std::string(const FakeEnrollment&)> error_line;
};
// Lets GoogleTest print the case by its name instead of as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class EnrollFailures : public EnrollCommand, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(EnrollFailures, EndWithTheirErrorAndWriteNothing) {
  // One scripted answer is enough, since each failure must end the command after a single request.
  // A retry would raise the call count checked below.
  fake.script(FakeEnrollment::kEnrollPath, {GetParam().answer(fake)});
  const auto r = enroll(controller.port(), token);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const auto expected = GetParam().error_line(fake);
  // The prefix and the newline are part of the search, so the message must fill its line to the
  // end, with nothing added after it.
  EXPECT_NE(r.err.find("[worker] " + expected + "\n"), std::string::npos) << r.err << "\nexpected: " << expected;
  // Stricter than looking for identity.json: a failed enrollment must not even leave the folder
  // behind.
  EXPECT_FALSE(std::filesystem::exists(identity));
  EXPECT_EQ(fake.calls().size(), 1u);  // a redirect is not followed
  EXPECT_EQ(r.err.find(token), std::string::npos);
  EXPECT_EQ(r.err.find(PendingOptions{}.claim_secret), std::string::npos);
}

// The pin is checked in two ways, each with its own message: the spki_pin text in the reply, and
// the key of the returned CA. ReturnedCaIsAnotherKey changes just the CA, so the text check alone
// would let it pass. A 202 is an error here even with a well-formed pending body, because this
// command does not poll, and the claim secret is redacted in the quote. In UnreadableIssue the
// missing field is noticed at the closing brace, the 17th character of the body.
const FailureCase kFailures[] = {
    {"PendingStatusIsNotAnIssue", [](const FakeEnrollment&) { return FakeEnrollment::pending(); },
     [](const FakeEnrollment& f) {
       return R"(enroll HTTP 202: {"request_id":"req-1","claim_secret":"[redacted]","status":"pending",)"
              R"("expires_at":"2031-01-01T00:00:00Z","spki_pin":")" +
              f.pin() + R"("})";
     }},
    {"ClaimedPinDiffers",
     [](const FakeEnrollment&) {
       return FakeEnrollment::issue({.spki_pin = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"});
     },
     [](const FakeEnrollment&) {
       return std::string("pin verification failed: controller returned a different CA than the enrollment pin");
     }},
    {"ReturnedCaIsAnotherKey",
     [](const FakeEnrollment&) {
       return FakeEnrollment::issue({.ca_pem = tlvn::testing::self_signed("other CA", true).cert_pem});
     },
     [](const FakeEnrollment&) {
       return std::string("pin verification failed: returned CA PEM does not hash to the enrollment pin");
     }},
    {"ReplyOneByteOverOneMiB", [](const FakeEnrollment&) { return FakeEnrollment::issue({.reply_size = kMiB + 1}); },
     [](const FakeEnrollment&) { return std::string("io: enrollment HTTPS response exceeds 1 MiB"); }},
    {"RedirectIsReturnedNotFollowed",
     [](const FakeEnrollment&) {
       return FakeEnrollment::reply(307, R"({"moved":true})", {{"Location", "/enroll/elsewhere"}});
     },
     [](const FakeEnrollment&) { return std::string(R"(enroll HTTP 307: {"moved":true})"); }},
    {"UnreadableIssue", [](const FakeEnrollment&) { return FakeEnrollment::reply(200, R"({"worker_id":"w"})"); },
     [](const FakeEnrollment&) {
       return std::string(
           "identity store: enroll response: missing field `org_id` at line 1 column 17 \xE2\x80\x94 "
           R"(body={"worker_id":"w"})");
     }},
};

// Case names end up in the test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Replies, EnrollFailures, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// The accepted side of the size limit: 1,048,576 bytes pass, while the table above refuses
// 1,048,577. The reply also uses 201, which must count as success just like 200.
TEST_F(EnrollCommand, AcceptsAReplyOfExactlyOneMiBAndStatus201) {
  fake.script(FakeEnrollment::kEnrollPath, {FakeEnrollment::issue({.status = 201, .reply_size = kMiB})});
  const auto r = enroll(controller.port(), token);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(identity / "identity.json"));
}

// The pin is checked during the TLS handshake, before the request is written. A server with
// another key must therefore see neither the token nor the certificate request.
TEST_F(EnrollCommand, RefusesAServerOutsideThePinBeforeSendingAnything) {
  const auto rogue = tlvn::testing::self_signed("127.0.0.1", false);
  tlvn::testing::write_text(dir / "rogue.pem", rogue.cert_pem);
  tlvn::testing::write_text(dir / "rogue.key", rogue.key_pem);
  OpensslServer server(dir, {"-cert", (dir / "rogue.pem").string(), "-key", (dir / "rogue.key").string()});
  // Stops here if openssl did not start. Otherwise a refused connection would also give exit code
  // 1 and hide the real cause.
  ASSERT_TRUE(server.running()) << server.output();

  const auto r = enroll(server.port(), token);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("[worker] tls: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("SPKI pin not found in server chain"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(identity));
  // The server is stopped before its output is read, so that the text searched below is no longer
  // growing. openssl s_server prints the data it receives, so a request that had been sent would
  // show up as "POST" or "csr".
  server.stop();
  const auto seen = server.output();
  EXPECT_EQ(seen.find("POST"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("csr"), std::string::npos) << seen;
}

}  // namespace
}  // namespace tlvn::enrolltest
