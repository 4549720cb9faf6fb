/*
 * Splits an enrollment token into its secret and its pin purely by position and checks the
 * alphabet of both, without decoding them.
 */
#include "link/enroll/enrollment_token.hpp"

#include <algorithm>

namespace tlvn::link {
namespace {
constexpr std::size_t kPartLength = 43;
}  // namespace

bool is_base64url_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

WorkerResult<ParsedEnrollmentToken> parse_enrollment_token(std::string_view token) {
  if (!token.starts_with(kEnrollmentTokenPrefix))
    return std::unexpected(WorkerError::enrollment_token("missing tv_enroll_ prefix"));
  const auto rest = token.substr(kEnrollmentTokenPrefix.size());
  // The rest must be 43 + 1 + 43 = 87 bytes; this check also keeps the index and both substr calls
  // below in range.
  if (rest.size() != 2 * kPartLength + 1) return std::unexpected(WorkerError::enrollment_token("wrong length"));
  // "_" is part of the alphabet, so the separator is found by position.
  if (rest[kPartLength] != '_') return std::unexpected(WorkerError::enrollment_token("missing separator"));
  // Even with underscores inside the secret the cut is at byte 43, and the pin starts at 44.
  const auto secret = rest.substr(0, kPartLength);
  const auto pin = rest.substr(kPartLength + 1);
  if (!is_base64url_text(secret) || !is_base64url_text(pin))
    return std::unexpected(WorkerError::enrollment_token("non-base64url content"));
  return ParsedEnrollmentToken{std::string(secret), std::string(pin)};
}

}  // namespace tlvn::link
