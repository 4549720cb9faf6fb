/*
 * Checks how the controller's enrollment replies are read and how their errors are worded, using
 * plain strings and no network. The three readers take a JSON object and, as the tables show, also
 * an array with the fields in order; a failure becomes an identity store error that quotes the
 * body. Since those bodies can hold secrets, other tests check that claim secrets and tokens are
 * replaced before the text is shown. The last group mints two CAs and checks that a reply is
 * accepted only if both its pin text and its CA certificate match the expected pin.
 */
#include "link/enroll/enrollment_replies.hpp"

#include <gtest/gtest.h>

#include "cert_factory.hpp"
#include "link/trust/spki_pin.hpp"

namespace tlvn::link {
namespace {

// Builds a complete reply with its keys in a fixed order, which keeps the column numbers in the
// expected errors stable. The extra text is put in just before the closing brace as raw
// characters, so it can repeat a key, which a JSON object built in code could not do.
std::string enroll_body(const std::string& ca_pem, const std::string& pin, const std::string& extra = "") {
  nlohmann::ordered_json j = {{"worker_id", "w1"},
                              {"org_id", "o1"},
                              {"role", "worker"},
                              {"certificate", "CERT"},
                              {"ca", ca_pem},
                              {"spki_pin", pin},
                              {"not_after", "2030-01-01T00:00:00Z"}};
  auto text = j.dump();
  if (!extra.empty()) text.insert(text.size() - 1, "," + extra);
  return text;
}

// The three escapes are the UTF-8 bytes of an em dash. The space after the last one is needed for
// the text and also ends the escape, which would otherwise take in the "b" of "body" as a hex
// digit.
const std::string kEmDashBody = " \xE2\x80\x94 body=";

struct ReplyCase {
  const char* name;
  std::string body;
  std::string error;  // empty: reads well
};

// Columns count characters from 1. A missing field is reported at the closing brace, here the 84th
// character, and a short array at its closing bracket, the 28th. A duplicate is reported as soon
// as the second key has been read: the first seven fields end at 130, the comma is 131 and the 11
// characters of the key end at 142. Rows that read well must use worker id "w1" and the same date,
// since the test checks both.
const ReplyCase kEnrollResponseTableCases[] = {
    ReplyCase{"extra_key_ignored", enroll_body("CA", "pin", R"("expires_at":{"nested":[1]})"), ""},
    ReplyCase{"array_form", R"(["w1","o1","r","c","ca","p","2030-01-01T00:00:00Z"])", ""},
    ReplyCase{"array_too_short", R"(["w1","o1","r","c","ca","p"])",
              "invalid length 6, expected struct EnrollResponse with 7 elements at line 1 column 28"},
    ReplyCase{"missing_not_after",
              R"({"worker_id":"w1","org_id":"o","role":"r","certificate":"c","ca":"a","spki_pin":"p"})",
              "missing field `not_after` at line 1 column 84"},
    ReplyCase{"duplicate_not_after", enroll_body("CA", "pin", R"("not_after":"x")"),
              "duplicate field `not_after` at line 1 column 142"},
    ReplyCase{"number_value", R"({"worker_id":5})", "invalid type: integer `5`, expected a string at line 1 column 14"},
    ReplyCase{"not_json", "<html>bad gateway</html>", "expected value at line 1 column 1"}};

TEST(EnrollResponseTable, ReadsStrictly) {
  for (const auto& c : kEnrollResponseTableCases) {
    // Names the row in a failure message, because all rows run inside one test. A failed ASSERT
    // ends the loop, so later rows are then not tried.
    SCOPED_TRACE(c.name);
    auto r = read_enroll_response(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->worker_id, "w1");
      EXPECT_EQ(r->not_after, "2030-01-01T00:00:00Z");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), WorkerError::Kind::IdentityStore);
      EXPECT_EQ(r.error().display(), "identity store: enroll response: " + c.error + kEmDashBody + c.body);
    }
  }
}

TEST(ClaimStatus, ReasonMayBeNullOrAbsent) {
  // In the object form the reason may be left out. In the array form its place must be filled, at
  // least with null, which is why the one-element array further down is refused.
  for (const char* body :
       {R"({"status":"rejected","reason":null})", R"({"status":"rejected"})", R"(["rejected",null])"}) {
    auto r = read_claim_status_response(body);
    ASSERT_TRUE(r) << body << ": " << r.error().display();
    EXPECT_EQ(r->status, "rejected");
    EXPECT_FALSE(r->reason);
  }
  auto with_reason = read_claim_status_response(R"({"status":"rejected","reason":"not yours"})");
  ASSERT_TRUE(with_reason);
  EXPECT_EQ(with_reason->reason, "not yours");
  EXPECT_FALSE(read_claim_status_response(R"(["rejected"])"));
  EXPECT_FALSE(read_claim_status_response(R"({"reason":"x"})"));
  // A reason of the wrong type makes the whole reply unreadable; it is not treated as if it were
  // absent.
  EXPECT_FALSE(read_claim_status_response(R"({"status":"pending","reason":7})"));
}

TEST(ClaimStatus, OnlyExactLowerCaseValuesAreKnown) {
  EXPECT_EQ(claim_status_of("pending"), ClaimStatus::Pending);
  EXPECT_EQ(claim_status_of("approved"), ClaimStatus::Approved);
  EXPECT_EQ(claim_status_of("rejected"), ClaimStatus::Rejected);
  EXPECT_EQ(claim_status_of("expired"), ClaimStatus::Expired);
  // Case matters, and an empty text is unknown too. In the LAN enrollment an unknown status ends
  // the polling with an error instead of counting as pending.
  EXPECT_EQ(claim_status_of("APPROVED"), ClaimStatus::Unknown);
  EXPECT_EQ(claim_status_of(""), ClaimStatus::Unknown);
}

TEST(PendingEnrollResponse, ErrorTextNeverCarriesTheClaimSecret) {
  const std::string secret = "cs_0123456789abcdefSECRET";
  // Missing spki_pin: unreadable, and the body is quoted in the error.
  const std::string body =
      R"({"request_id":"q1","claim_secret":")" + secret + R"(","status":"pending","expires_at":"t"})";
  auto r = read_pending_enroll_response(body);
  ASSERT_FALSE(r);
  const auto text = r.error().display();
  EXPECT_TRUE(text.starts_with("identity store: pending enrollment response: missing field `spki_pin`")) << text;
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
  EXPECT_NE(text.find(R"("claim_secret":"[redacted]")"), std::string::npos) << text;

  // In the array form the secret sits at its position without a name.
  auto arr = read_pending_enroll_response(R"(["q1",")" + secret + R"(","pending"])");
  ASSERT_FALSE(arr);
  EXPECT_EQ(arr.error().display().find(secret), std::string::npos) << arr.error().display();

  auto ok = read_pending_enroll_response(
      R"({"request_id":"q1","claim_secret":"s","status":"pending","expires_at":"t","spki_pin":"p"})");
  ASSERT_TRUE(ok);
  // Redaction applies to error text alone: a reply that reads well hands over the secret
  // unchanged.
  EXPECT_EQ(ok->claim_secret, "s");
}

TEST(RedactReplyBody, RemovesSecretsTokensAndGivenTexts) {
  // Built in the form the redaction looks for: the prefix, then two parts joined by an underscore.
  // The prefix stays in the result, so a reader can still tell that a token stood there.
  const std::string token = "tv_enroll_" + std::string(43, 'a') + "_" + std::string(43, 'b');
  const std::string body =
      R"({"error":"bad token )" + token + R"(","claimSecret":"xyz","data_token":"t","echo":"held-secret","code":"c"})";
  // Texts the caller knows to be secret are removed wherever they occur, even under a harmless key
  // such as "echo". "claimSecret" and "data_token" go because of their key names, and "code" stays
  // readable.
  const std::vector<std::string> held = {"held-secret"};
  const auto out = redact_reply_body(body, held);
  EXPECT_EQ(
      out,
      R"({"error":"bad token tv_enroll_[redacted]","claimSecret":"[redacted]","data_token":"[redacted]","echo":"[redacted]","code":"c"})");
  EXPECT_EQ(redact_reply_body("plain text"), "plain text");
}

// Gives a code only if "error" is an object whose "code" is a string. A plain string, a number or
// a body that is not JSON gives no value rather than an error, so the caller can fall back to the
// HTTP status.
TEST(ErrorBody, ReadsTheCodeAtErrorCode) {
  EXPECT_EQ(error_body_code(R"({"error":{"code":"discovery_ip_blocked","message":"no"}})"), "discovery_ip_blocked");
  EXPECT_EQ(error_body_code(R"({"error":{"code":"other"}})"), "other");
  EXPECT_FALSE(error_body_code(R"({"error":"discovery_ip_blocked"})"));
  EXPECT_FALSE(error_body_code("discovery_ip_blocked"));
  EXPECT_FALSE(error_body_code(R"({"error":{"code":5}})"));
}

class VerifyCaAgainstPin : public ::testing::Test {
 protected:
  testcerts::Minted ca = testcerts::mint_ca("controller CA");
  testcerts::Minted other = testcerts::mint_ca("other CA");
  // Worked out from ca, so it must be declared after it. The other CA has its own key and so does
  // not match this pin.
  std::string pin = *spki_pin_of_cert(ca.der());
};

TEST_F(VerifyCaAgainstPin, AcceptsTheDiscoveredCa) {
  // A second certificate after the pinned one does no harm.
  auto r = verify_ca_against_pin(enroll_body(ca.pem() + other.pem(), pin), pin);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->spki_pin, pin);
}

TEST_F(VerifyCaAgainstPin, RefusesInOrder) {
  auto wrong_pin = verify_ca_against_pin(enroll_body(ca.pem(), "different"), pin);
  ASSERT_FALSE(wrong_pin);
  EXPECT_EQ(wrong_pin.error().display(),
            "pin verification failed: controller returned a different CA than the discovery pin");

  // The same two certificates in the opposite order are refused: the first one in the text
  // decides, and finding the pinned CA further down is not enough.
  auto other_ca = verify_ca_against_pin(enroll_body(other.pem() + ca.pem(), pin), pin);
  ASSERT_FALSE(other_ca);
  EXPECT_EQ(other_ca.error().display(), "pin verification failed: returned CA PEM does not hash to the discovery pin");

  // Text without a certificate gets the same message as a wrong CA, so the pin check fails closed
  // when there is nothing to hash.
  auto no_cert = verify_ca_against_pin(enroll_body("no certificate here", pin), pin);
  ASSERT_FALSE(no_cert);
  EXPECT_EQ(no_cert.error().display(), "pin verification failed: returned CA PEM does not hash to the discovery pin");

  // A body that cannot be read is reported as a reading error, not as a pin failure, because there
  // is no pin or CA to compare yet.
  auto not_json = verify_ca_against_pin("upstream error", pin);
  ASSERT_FALSE(not_json);
  // The reader's own words sit between the reply's name and the quoted body.
  const auto text = not_json.error().display();
  EXPECT_TRUE(text.starts_with("identity store: enroll response: ")) << text;
  EXPECT_TRUE(text.ends_with(" at line 1 column 1" + kEmDashBody + "upstream error")) << text;
}

}  // namespace
}  // namespace tlvn::link
