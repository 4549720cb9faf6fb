// Release signatures made by the real minisign with the throwaway keys of the
// build tree, in both of its forms (prehashed, the default, and legacy).
#include "release/release_signature.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "util/text.hpp"

namespace tlvn::release {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Signs a generated artifact by running minisign, then checks what verify_release_signature
// accepts and the exact text of each refusal. The trusted comment carries the program name and
// build id, joined by "@", and verification compares both with what the caller expects. The tests
// share one artifact and one running build, so a case differs only in the part it alters. Key and
// signature files damaged by hand cover the format errors that minisign itself would not write.
constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";
// Passed to the verifier as the running build. Its form is 14 digits, a hyphen and a 40-digit
// lower-case hex commit, and the cases below vary one of these parts at a time.
const std::string kOwnBuild = std::string("20260102030405-") + kCommit;

// Drops the first line of the .pub file and trims the rest, which is the base64 key. A file
// without a newline is used whole, since npos + 1 wraps to 0.
std::string key_text(const std::string& name) {
  const auto text = testing::read_text(fs::path(TLVN_TEST_KEY_DIR) / (name + ".pub"));
  const auto first_end = text.find('\n');
  return std::string(util::trim(text.substr(first_end + 1)));
}

enum class Form { Prehashed, Legacy };

// The artifact's signature text as minisign writes it.
std::string minisign(const std::string& artifact, const std::string& trusted_comment, Form form,
                     const std::string& key = "update") {
  // Lives until the signature has been read into the return value, so no path into it leaves this
  // function.
  TempDir tmp;
  testing::write_text(tmp / "artifact", artifact);
  std::vector<std::string> argv{"minisign", "-S",
                                "-s",       (fs::path(TLVN_TEST_KEY_DIR) / (key + ".key")).string(),
                                "-m",       (tmp / "artifact").string(),
                                "-x",       (tmp / "artifact.minisig").string(),
                                "-t",       trusted_comment};
  if (form == Form::Legacy) argv.push_back("-l");
  const auto r = testing::run_process(argv);
  // Thrown because a gtest ASSERT can only be used in a function returning void. Without it a
  // failed signing would show up later as a confusing verification error.
  if (r.exit_code != 0) throw std::runtime_error("minisign failed: " + r.err);
  return testing::read_text(tmp / "artifact.minisig");
}

// i * 131 repeats every 256 bytes in its low byte, so the shifted index is mixed in to tell the
// blocks apart: byte 0 is 0, byte 256 is 0 ^ 2 = 2.
const std::string kArtifact = [] {
  std::string bytes(70'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 7));
  return bytes;
}();

TEST(ReleaseSignature, AcceptsBothFormsAndReturnsTheSignedBuild) {
  // One second after the running build, the smallest step forward the stamp can express.
  const std::string later = std::string("20260102030406-") + kCommit;
  // An equal stamp is no downgrade, whatever the commit: only a smaller stamp is refused.
  const std::string same_stamp_other_commit = "20260102030405-fedcba9876543210fedcba9876543210fedcba98";
  for (const auto form : {Form::Prehashed, Form::Legacy}) {
    for (const auto& build : {kOwnBuild, kOwnBuild + "-dirty", later, same_stamp_other_commit}) {
      const auto sig = minisign(kArtifact, "tolvane-worker@" + build, form);
      const auto verified = verify_release_signature(key_text("update"), kArtifact, sig, "tolvane-worker", kOwnBuild);
      ASSERT_TRUE(verified) << build << ": " << verified.error();
      EXPECT_EQ(verified->artifact, "tolvane-worker");
      EXPECT_EQ(verified->build_id, build);
    }
  }
}

TEST(ReleaseSignature, RefusesWithTheTextThatNamesTheFault) {
  struct Case {
    std::string name;
    std::string comment;
    std::string error;
    // The last three members have defaults, so most rows give only name, comment and error. This
    // key verifies, while signing_key signs; they differ only in the second-key row.
    std::string key = "update";
    std::string artifact_checked = kArtifact;
    std::string signing_key = "update";
  };
  std::string flipped = kArtifact;
  // Flips one bit of byte 35000. The signature is still made over kArtifact, so only the verified
  // copy differs.
  flipped[kArtifact.size() / 2] ^= 0x01;
  const std::string good = "tolvane-worker@" + kOwnBuild;
  const std::vector<Case> cases = {
      {"flipped artifact byte", good, "signature verification failed", "update", flipped},
      {"second key signed", good, "signature verification failed", "update", kArtifact, "other"},
      {"no @", "tolvane-worker " + kOwnBuild,
       "signature is not bound to a release (trusted comment \"tolvane-worker " + kOwnBuild + "\")"},
      {"quotes in the comment", "say \"hi\"",
       "signature is not bound to a release (trusted comment \"say \\\"hi\\\"\")"},
      {"13-digit stamp", std::string("tolvane-worker@2026010203040-") + kCommit,
       std::string("signature binds no build id (trusted comment \"tolvane-worker@2026010203040-") + kCommit + "\")"},
      {"upper-case hex", "tolvane-worker@20260102030405-0123456789ABCDEF0123456789abcdef01234567",
       "signature binds no build id (trusted comment "
       "\"tolvane-worker@20260102030405-0123456789ABCDEF0123456789abcdef01234567\")"},
      {"two @", "tolvane-worker@" + kOwnBuild + "@x",
       "signature binds no build id (trusted comment \"tolvane-worker@" + kOwnBuild + "@x\")"},
      {"another program", "tolvane-bench@" + kOwnBuild, "signature is for tolvane-bench, not tolvane-worker"},
      {"one second older", std::string("tolvane-worker@20260102030404-") + kCommit,
       std::string("downgrade refused: signed tolvane-worker build 20260102030404-") + kCommit + " is older than " +
           kOwnBuild},
  };
  for (const auto form : {Form::Prehashed, Form::Legacy}) {
    for (const auto& c : cases) {
      // Signing uses kArtifact even for the flipped row; artifact_checked goes to the verifier
      // alone.
      const auto sig = minisign(kArtifact, c.comment, form, c.signing_key);
      const auto verified =
          verify_release_signature(key_text(c.key), c.artifact_checked, sig, "tolvane-worker", kOwnBuild);
      ASSERT_FALSE(verified) << c.name;
      EXPECT_EQ(verified.error(), c.error) << c.name;
    }
  }
}

TEST(ReleaseSignature, RefusesAMalformedKeyOrSignatureFile) {
  const auto sig = minisign(kArtifact, "tolvane-worker@" + kOwnBuild, Form::Prehashed);
  const auto key = key_text("update");
  const auto raw_key = *util::base64_decode(key);
  // Re-encodes the key without its last byte, 41 instead of 42, so the base64 stays valid and only
  // the length is wrong.
  const auto short_key =
      util::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(raw_key.data()), raw_key.size() - 1));
  // Gives the first n lines with their newlines. lines_of(4).substr(lines_of(k).size()) is then
  // what follows line k, which lets a row replace one line and keep the others.
  const auto lines_of = [&](std::size_t n) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto end = sig.find('\n', at);
      out += sig.substr(at, end + 1 - at);
      at = end + 1;
    }
    return out;
  };
  struct Case {
    std::string key;
    std::string signature;
    std::string error;
  };
  // Each row breaks one thing and leaves the other argument intact. "AAAA" is valid base64 for
  // three bytes, so that row gets past decoding and fails on the length.
  const Case cases[] = {
      {short_key, sig, "embedded public key invalid: decodes to 41 bytes, a minisign key has 42"},
      {"RW!!", sig, "embedded public key invalid: not valid base64"},
      {key, lines_of(3), "invalid signature format: expected 4 lines, found 3"},
      {key, "trusted comment: x\n" + lines_of(4).substr(lines_of(1).size()),
       "invalid signature format: line 1 must start with \"untrusted comment: \""},
      {key, lines_of(1) + "AAAA\n" + lines_of(4).substr(lines_of(2).size()),
       "invalid signature format: signature decodes to 3 bytes, expected 74"},
  };
  for (const auto& c : cases) {
    const auto verified = verify_release_signature(c.key, kArtifact, c.signature, "tolvane-worker", kOwnBuild);
    ASSERT_FALSE(verified) << c.error;
    EXPECT_EQ(verified.error(), c.error);
  }
}

TEST(ReleaseSignature, BuildStampIsTheFirstFourteenBytesWhenTheyEndACharacter) {
  EXPECT_EQ(build_stamp_prefix(kOwnBuild), "20260102030405");
  EXPECT_EQ(build_stamp_prefix("20260102030405"), "20260102030405");
  EXPECT_EQ(build_stamp_prefix("2026010203040"), "");
  EXPECT_EQ(build_stamp_prefix(""), "");
  // Thirteen digits and a two-byte character: byte 14 is 0xC3, the first half of it, so a cut
  // there would split the character and the result is empty.
  EXPECT_EQ(build_stamp_prefix("2026010203040\xC3\xA9-x"), "");
}

}  // namespace
}  // namespace tlvn::release
