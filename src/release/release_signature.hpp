#pragma once
// Verification of a signed release artifact (the worker itself, the bench
// program) against the embedded minisign key.
//
// A minisign public key, base64 of 42 bytes:
//   "Ed" | key id (8) | Ed25519 public key (32)
// A minisign signature file, four lines:
//   untrusted comment: <anything>
//   base64 of 74 bytes: "Ed" (over the bytes) or "ED" (over their BLAKE2b-512)
//                       | key id (8) | Ed25519 signature (64)
//   trusted comment: <artifact>@<14 digits>-<40 lower-case hex>[-dirty]
//   base64 of 64 bytes: Ed25519 signature over signature (64) | trusted comment
// The trusted comment binds the bytes to one artifact name and one build, so
// a genuine signature of another program or of an older build is refused.
#include <expected>
#include <string>
#include <string_view>

namespace tlvn::release {

struct SignedRelease {
  std::string artifact;  // "tolvane-worker", "tolvane-bench"
  std::string build_id;  // as signed, "-dirty" kept
};

// The first 14 bytes of a build id (its build time), or empty when the id is
// shorter or the cut would split a character.
[[nodiscard]] std::string build_stamp_prefix(std::string_view build_id);

// Errors are the texts the controller sees.
[[nodiscard]] std::expected<SignedRelease, std::string> verify_release_signature(std::string_view public_key,
                                                                                 std::string_view artifact,
                                                                                 std::string_view signature_text,
                                                                                 std::string_view expected_name,
                                                                                 std::string_view own_build_id);

}  // namespace tlvn::release
