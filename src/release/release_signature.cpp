/*
 * Accepts a release only if the given key signed both its bytes and its trusted comment, and only
 * if that comment names the expected artifact and a build not older than the caller's own.
 * verify_release_signature runs the steps in order and returns the text of the first failure. The
 * two decoders turn the key and the signature file into structs of raw bytes with fixed lengths,
 * and signature_holds works on those structs. The comment may be interpreted only after
 * signature_holds succeeds, because until then its name and build are unproven. No state is kept
 * between calls.
 */
#include "release/release_signature.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "util/text.hpp"

namespace tlvn::release {
namespace {

// Field lengths count decoded bytes, not base64 characters. The 2 in the sums below is the
// algorithm tag in front of the key id.
constexpr std::size_t kKeyIdLen = 8;
constexpr std::size_t kEdKeyLen = 32;
constexpr std::size_t kEdSigLen = 64;
constexpr std::size_t kPublicKeyLen = 2 + kKeyIdLen + kEdKeyLen;  // 42
constexpr std::size_t kSignatureLen = 2 + kKeyIdLen + kEdSigLen;  // 74
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kDirtySuffix = "-dirty";

// Both strings hold raw bytes that may include zeros, so their length must come from size().
struct MinisignKey {
  std::string key_id;
  std::string ed25519;
};

struct MinisignSignature {
  bool prehashed = false;
  std::string key_id;
  std::string ed25519;
  // Kept without its "trusted comment: " prefix, because the global signature does not cover the
  // prefix.
  std::string trusted_comment;
  std::string global;
};

std::expected<MinisignKey, std::string> decode_public_key(std::string_view text) {
  auto raw = util::base64_decode(util::trim(text));
  if (!raw) return std::unexpected(std::string("not valid base64"));
  // The exact length is checked first, so the indexing and substr calls below stay in range and
  // the key field gets exactly 32 bytes.
  if (raw->size() != kPublicKeyLen) {
    return std::unexpected(fmt::format("decodes to {} bytes, a minisign key has {}", raw->size(), kPublicKeyLen));
  }
  if ((*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D')) {
    return std::unexpected(std::string("not an Ed25519 minisign key"));
  }
  return MinisignKey{raw->substr(2, kKeyIdLen), raw->substr(2 + kKeyIdLen)};
}

// Splits the file into views of the caller's text and copies only the fields that are kept. Every
// structural error is reported here, before any cryptography runs.
std::expected<MinisignSignature, std::string> decode_signature(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // Without a newline, end is npos and substr takes the rest. After a final newline text is
    // empty, so "a\nb\nc\nd\n" gives four lines, not five.
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  while (!lines.empty() && util::trim(lines.back()).empty()) lines.pop_back();
  if (lines.size() != 4) return std::unexpected(fmt::format("expected 4 lines, found {}", lines.size()));
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return std::unexpected(std::string("line 1 must start with \"untrusted comment: \""));
  }
  if (!lines[2].starts_with(kTrustedPrefix)) {
    return std::unexpected(std::string("line 3 must start with \"trusted comment: \""));
  }
  auto sig = util::base64_decode(util::trim(lines[1]));
  if (!sig) return std::unexpected(std::string("signature line is not valid base64"));
  if (sig->size() != kSignatureLen) {
    return std::unexpected(fmt::format("signature decodes to {} bytes, expected {}", sig->size(), kSignatureLen));
  }
  MinisignSignature out;
  // The tag decides what the first signature covers: "ED" the BLAKE2b-512 digest of the artifact,
  // "Ed" the artifact itself.
  if (sig->starts_with("ED")) {
    out.prehashed = true;
  } else if (!sig->starts_with("Ed")) {
    return std::unexpected(std::string("unknown signature algorithm"));
  }
  out.key_id = sig->substr(2, kKeyIdLen);
  out.ed25519 = sig->substr(2 + kKeyIdLen);
  // Taken byte for byte, since trimming even one trailing space would change the message the
  // global signature covers.
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = util::base64_decode(util::trim(lines[3]));
  if (!global || global->size() != kEdSigLen) {
    return std::unexpected(std::string("global signature line is not a base64 Ed25519 signature"));
  }
  out.global = std::move(*global);
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// True only for a valid signature. A failed allocation, a failed setup and a mismatch all give
// false, so callers cannot tell them apart.
bool ed25519_holds(const EVP_PKEY* key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  // The digest argument stays null because Ed25519 does its own hashing and OpenSSL rejects a
  // separate digest. For the same reason the whole message goes through the one-shot
  // EVP_DigestVerify call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, const_cast<EVP_PKEY*>(key)) != 1) return false;
  return EVP_DigestVerify(ctx.get(), bytes_of(signature), signature.size(), bytes_of(message), message.size()) == 1;
}

// Returns the digest as 64 raw bytes, not as hex, because those bytes are the message that a
// prehashed signature signs.
std::optional<std::string> blake2b512(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_blake2b512(), nullptr) != 1) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(digest.data()), len);
}

// Needs two valid signatures from the same key, one over the artifact and one over the comment.
// Comparing key ids first only rejects a wrong key early; the proof comes from the signatures.
bool signature_holds(const MinisignKey& key, const MinisignSignature& sig, std::string_view artifact) {
  if (key.key_id != sig.key_id) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(key.ed25519), key.ed25519.size()));
  if (!pkey) return false;
  if (sig.prehashed) {
    auto digest = blake2b512(artifact);
    if (!digest || !ed25519_holds(pkey.get(), sig.ed25519, *digest)) return false;
  } else if (!ed25519_holds(pkey.get(), sig.ed25519, artifact)) {
    return false;
  }
  // Covers the 64 signature bytes followed by the comment, which ties the comment to this
  // artifact. A 70-byte comment makes a 134-byte message. No separator is needed, since the first
  // part has a fixed length.
  return ed25519_holds(pkey.get(), sig.global, sig.ed25519 + sig.trusted_comment);
}

// <14 ASCII digits>-<40 lower-case hex digits>, "-dirty" already cut off.
bool is_build_id(std::string_view id) {
  const auto dash = id.find('-');
  if (dash == std::string_view::npos) return false;
  const auto stamp = id.substr(0, dash);
  // The cut is at the first dash, so a second dash would land in commit and fail the hex test. A
  // valid id is therefore 14 + 1 + 40 = 55 bytes.
  const auto commit = id.substr(dash + 1);
  return stamp.size() == 14 && std::ranges::all_of(stamp, [](char c) { return c >= '0' && c <= '9'; }) &&
         commit.size() == 40 &&
         std::ranges::all_of(commit, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// With bytes 0xC3 0xA9 at positions 13 and 14, 0xA9 & 0xC0 is 0x80, so the result is empty. An id
// of exactly 14 bytes skips that test, as no byte follows the cut.
std::string build_stamp_prefix(std::string_view build_id) {
  if (build_id.size() < 14) return {};
  // A UTF-8 continuation byte at the cut means the 14th byte ends inside a character.
  if (build_id.size() > 14 && (static_cast<unsigned char>(build_id[14]) & 0xC0) == 0x80) return {};
  return std::string(build_id.substr(0, 14));
}

std::expected<SignedRelease, std::string> verify_release_signature(std::string_view public_key,
                                                                   std::string_view artifact,
                                                                   std::string_view signature_text,
                                                                   std::string_view expected_name,
                                                                   std::string_view own_build_id) {
  auto key = decode_public_key(public_key);
  if (!key) return std::unexpected("embedded public key invalid: " + key.error());
  auto sig = decode_signature(signature_text);
  if (!sig) return std::unexpected("invalid signature format: " + sig.error());
  if (!signature_holds(*key, *sig, artifact)) return std::unexpected(std::string("signature verification failed"));

  const std::string_view comment = sig->trusted_comment;
  // The first '@' ends the name, so an artifact name cannot contain one.
  const auto at = comment.find('@');
  if (at == std::string_view::npos) {
    return std::unexpected(
        fmt::format("signature is not bound to a release (trusted comment {})", util::debug_quoted(comment)));
  }
  const auto name = comment.substr(0, at);
  const auto signed_build = comment.substr(at + 1);
  auto bare = signed_build;
  // The suffix is cut only for the format test; signed_build keeps it for the messages and the
  // result.
  if (bare.ends_with(kDirtySuffix)) bare.remove_suffix(kDirtySuffix.size());
  if (!is_build_id(bare)) {
    return std::unexpected(
        fmt::format("signature binds no build id (trusted comment {})", util::debug_quoted(comment)));
  }
  if (name != expected_name) return std::unexpected(fmt::format("signature is for {}, not {}", name, expected_name));
  // Stamps are 14 digits of equal length, so text order is numeric order: 20250102000000 sorts
  // after 20241231235959. An equal stamp passes, which allows the same build to be installed
  // again.
  if (build_stamp_prefix(signed_build) < build_stamp_prefix(own_build_id)) {
    return std::unexpected(fmt::format("downgrade refused: signed {} build {} is older than {}", expected_name,
                                       signed_build, own_build_id));
  }
  return SignedRelease{std::string(name), std::string(signed_build)};
}

}  // namespace tlvn::release
