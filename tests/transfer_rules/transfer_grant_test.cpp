// Transfer grants: tokens from an independent signer against the node's
// checks, and the signer's HMAC against openssl's own.
#include "transfer_rules/transfer_grant.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/test_support.hpp"
#include "transfer_fixture/grant_maker.hpp"
#include "util/text.hpp"

namespace tlvn::transfer {
namespace {

// Passed to the verifier in place of the real time, so expiry results don't depend on when the
// test runs. The literal 1800000000000 used below is later than this, so a case carrying it can't
// be refused for being expired.
constexpr std::uint64_t kNow = 1'700'000'000'000;
constexpr std::string_view kGrantKey = "transfer-key";

std::string payload(std::string_view members) { return "{" + std::string(members) + "}"; }

// Returns the members without braces and with expiresAt last, so a case can append text such as
// ,"hfRepo":5 before payload() closes the object. By default the grant has 60 seconds left at
// kNow.
std::string base_members(std::uint64_t expires = kNow + 60'000) {
  return R"("sourceNodeId":"node-a","destNodeId":"node-b","kind":"models","expiresAt":)" + std::to_string(expires);
}

// One row of the table: a token, the key the verifier is given, and whether a grant must come
// back. The key may differ from the one that signed the token.
struct GrantCase {
  std::string name;
  std::string token;
  std::string key = std::string(kGrantKey);
  bool valid = false;
};

TEST(TransferGrant, TokensAreCheckedPartByPartSignatureFirst) {
  using testing::make_grant;
  // SHA-256 works on blocks of 64 bytes, and HMAC hashes a longer key down before use. Lengths 64
  // and 65 sit on either side of that limit.
  const std::string key65(65, 'k');
  const std::string key64(64, 'k');
  const auto good = make_grant(payload(base_members()), kGrantKey);
  const auto dot = good.find('.');
  const auto payload_part = good.substr(0, dot);
  // The space goes in after the opening brace: the same JSON value, but other bytes, so another
  // encoded part and another signature.
  const auto spaced = make_grant(payload(base_members()).insert(1, " "), kGrantKey);
  // Well-formed base64url of the wrong length: 31 bytes give 42 characters and 33 give 44, where a
  // SHA-256 signature has 43.
  const auto sig31 = testing::base64url_nopad(std::string(31, 'x'));
  const auto sig33 = testing::base64url_nopad(std::string(33, 'x'));
  const std::string sig = good.substr(dot + 1);
  // 32 bytes take 43 characters: the last carries 4 bits of data and 2
  // unused ones, so flipping its lowest bit sets an unused bit only.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string flipped = sig;
  // For example, a final E (index 4) becomes F (index 5). A decoder that drops the unused bits
  // would read the same 32 bytes from both, giving one grant two accepted spellings.
  flipped.back() = alphabet[alphabet.find(flipped.back()) ^ 1];
  const auto nonzero_bits = payload_part + "." + flipped;

  // Rows that test the payload are signed over exactly the text they carry, so a bad signature
  // can't be what refuses them. That includes the padded one, signed with its = in place. The row
  // with + keeps the length at 43, leaving the character as its only defect.
  const std::vector<GrantCase> cases{
      {"valid", good, std::string(kGrantKey), true},
      {"wrong key", good, "other-key", false},
      {"65-byte key hashed first", make_grant(payload(base_members()), key65), key65, true},
      {"64-byte key used raw", make_grant(payload(base_members()), key64), key64, true},
      {"payload padded with =", payload_part + "=." + testing::grant_signature(payload_part + "=", kGrantKey),
       std::string(kGrantKey), false},
      {"payload re-encoded with other spacing keeps the old signature", spaced.substr(0, spaced.find('.')) + "." + sig,
       std::string(kGrantKey), false},
      {"other spacing signed anew", spaced, std::string(kGrantKey), true},
      {"no dot", payload_part + sig, std::string(kGrantKey), false},
      {"three parts", good + "." + sig, std::string(kGrantKey), false},
      {"signature of 31 bytes", payload_part + "." + sig31, std::string(kGrantKey), false},
      {"signature of 33 bytes", payload_part + "." + sig33, std::string(kGrantKey), false},
      {"signature with non-zero unused bits", nonzero_bits, std::string(kGrantKey), false},
      {"character outside the alphabet", payload_part + "." + sig.substr(0, 42) + "+", std::string(kGrantKey), false},
      {"expired now", make_grant(payload(base_members(kNow)), kGrantKey), std::string(kGrantKey), false},
      {"one millisecond left", make_grant(payload(base_members(kNow + 1)), kGrantKey), std::string(kGrantKey), true},
      {"foreign source by letter case",
       make_grant(payload(R"("sourceNodeId":"Node-a","destNodeId":"b","kind":"models","expiresAt":1800000000000)"),
                  kGrantKey),
       std::string(kGrantKey), false},
      {"blank destination",
       make_grant(payload(R"("sourceNodeId":"node-a","destNodeId":"   ","kind":"models","expiresAt":1800000000000)"),
                  kGrantKey),
       std::string(kGrantKey), false},
      {"extra member ignored", make_grant(payload(base_members() + R"(,"anything":[1,2])"), kGrantKey),
       std::string(kGrantKey), true},
      {"kind given twice", make_grant(payload(base_members() + R"(,"kind":"models")"), kGrantKey),
       std::string(kGrantKey), false},
      {"missing kind",
       make_grant(payload(R"("sourceNodeId":"node-a","destNodeId":"b","expiresAt":1800000000000)"), kGrantKey),
       std::string(kGrantKey), false},
      {"negative expiry",
       make_grant(payload(R"("sourceNodeId":"node-a","destNodeId":"b","kind":"models","expiresAt":-1)"), kGrantKey),
       std::string(kGrantKey), false},
      {"fractional expiry",
       make_grant(payload(R"("sourceNodeId":"node-a","destNodeId":"b","kind":"models","expiresAt":1.8e12)"), kGrantKey),
       std::string(kGrantKey), false},
      {"quoted expiry",
       make_grant(payload(R"("sourceNodeId":"node-a","destNodeId":"b","kind":"models","expiresAt":"1800000000000")"),
                  kGrantKey),
       std::string(kGrantKey), false},
      {"numeric repository", make_grant(payload(base_members() + R"(,"hfRepo":5)"), kGrantKey), std::string(kGrantKey),
       false},
      {"trailing text", make_grant(payload(base_members()) + " x", kGrantKey), std::string(kGrantKey), false},
      {"trailing white space", make_grant(payload(base_members()) + " \n", kGrantKey), std::string(kGrantKey), true},
      {"not an object", make_grant("[1]", kGrantKey), std::string(kGrantKey), false},
  };
  for (const auto& c : cases) {
    // Only acceptance is compared, not the reason for a refusal. The node id is matched exactly,
    // so Node-a is foreign to node-a.
    EXPECT_EQ(verify_transfer_grant(c.token, c.key, "node-a", kNow).has_value(), c.valid) << c.name;
  }
}

// The spaces around node-b must survive, although a destination of nothing but spaces is refused
// above. A null revision reads as absent, not as an error.
TEST(TransferGrant, TheGrantCarriesItsFieldsUntrimmed) {
  const auto token = testing::make_grant(
      R"({"sourceNodeId":"node-a","destNodeId":"  node-b ","kind":"registry","hfRepo":"org/m","revision":null,"expiresAt":1800000000000})",
      kGrantKey);
  const auto grant = verify_transfer_grant(token, kGrantKey, "node-a", kNow);
  ASSERT_TRUE(grant.has_value());
  EXPECT_EQ(*grant, (TransferGrant{"node-a", "  node-b ", "registry", "org/m", std::nullopt, 1'800'000'000'000}));
}

TEST(TransferGrant, TheSignerAgreesWithOpensslHmac) {
  for (const std::string& key : {std::string("k"), std::string(64, 'a'), std::string(65, 'b'), std::string(200, 'c')}) {
    // The HMAC covers the encoded text, not the JSON beneath it, so openssl gets the encoded part
    // on standard input.
    const std::string part = testing::base64url_nopad(testing::grant_payload({.source_node_id = "n"}));
    testing::ProcessOptions opts;
    opts.stdin_data = part;
    // With sh -c, the first argument after the script becomes $0, so the key reaches openssl
    // without being parsed as shell code. tr drops the padding and the newline, which the signer's
    // form doesn't have.
    const auto r = testing::run_process(
        {"sh", "-c", "openssl dgst -sha256 -mac HMAC -macopt \"key:$0\" -binary | basenc --base64url | tr -d '=\\n'",
         key},
        opts);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, testing::grant_signature(part, key)) << key.size();
  }
}

// The clock is read first, so the result can't be lower unless the clock is set back. Five seconds
// allow for a slow machine, and a value in seconds would fail the lower bound.
TEST(TransferGrant, UnixTimeMillisFollowsTheWallClock) {
  const auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const auto now = unix_time_millis();
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  EXPECT_LT(now, static_cast<std::uint64_t>(before) + 5'000);
}

}  // namespace
}  // namespace tlvn::transfer
