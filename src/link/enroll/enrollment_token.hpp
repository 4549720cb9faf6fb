#pragma once
// The enrollment token an operator hands to a node:
//   "tv_enroll_" <43 base64url: secret> "_" <43 base64url: controller SpkiPin>
// 97 bytes in all. The token is a secret: no error text ever quotes it.
#include <string>
#include <string_view>

#include "core/worker_error.hpp"

namespace tlvn::link {

inline constexpr std::string_view kEnrollmentTokenPrefix = "tv_enroll_";

struct ParsedEnrollmentToken {
  std::string secret;
  std::string pin;
};

// The text is taken as it is (no trimming).
[[nodiscard]] WorkerResult<ParsedEnrollmentToken> parse_enrollment_token(std::string_view token);

// True when every byte is in the base64url alphabet (also for an empty text).
[[nodiscard]] bool is_base64url_text(std::string_view text);

}  // namespace tlvn::link
