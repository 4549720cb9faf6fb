// Enrollment tokens and controller addresses as an operator may type them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "link/session/controller_url.hpp"
#include "link/enroll/enrollment_token.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tlvn::link;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto token = parse_enrollment_token(text)) {
    if (token->secret.size() != 43 || token->pin.size() != 43 || !is_base64url_text(token->secret) ||
        !is_base64url_text(token->pin))
      __builtin_trap();
  } else {
    // The token is a secret: an error is one of the fixed texts, never a quote.
    const auto shown = token.error().display();
    if (shown != "enrollment token malformed: missing tv_enroll_ prefix" &&
        shown != "enrollment token malformed: wrong length" &&
        shown != "enrollment token malformed: missing separator" &&
        shown != "enrollment token malformed: non-base64url content")
      __builtin_trap();
  }
  (void)validate_controller_authority(text);
  if (auto endpoint = parse_controller_url(text); endpoint && endpoint->host.empty()) __builtin_trap();
  return 0;
}
