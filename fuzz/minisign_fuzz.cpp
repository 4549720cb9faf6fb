// The minisign signature file of a release artifact (fetched with it from the
// controller's release store) and the public key text, on arbitrary bytes:
// the signature is read against a fixed key and a fixed artifact, and the
// first line is read as a key for the rest. Each must refuse or verify
// without a fault; what verifies names the expected artifact.
//
// The key is a throwaway pair's public half; the seeds are real signatures
// of kArtifact made with its secret half (then discarded).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "release/release_signature.hpp"

namespace {

constexpr std::string_view kKey = "RWSIJTSzbyZOWQg6FLWcTK7vVyjhgwdqS5JFG/ICXPvWxYYpneKpZ4cf";
constexpr std::string_view kArtifact = "tolvane-worker artifact bytes";
constexpr std::string_view kOwnBuild = "20260102030405-0123456789abcdef0123456789abcdef01234567";

void check(std::string_view key, std::string_view signature) {
  auto verified = tlvn::release::verify_release_signature(key, kArtifact, signature, "tolvane-worker", kOwnBuild);
  if (verified && verified->artifact != "tolvane-worker") __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(kKey, text);
  const auto line_end = text.find('\n');
  if (line_end != std::string_view::npos) check(text.substr(0, line_end), text.substr(line_end + 1));
  (void)tlvn::release::build_stamp_prefix(text);
  return 0;
}
