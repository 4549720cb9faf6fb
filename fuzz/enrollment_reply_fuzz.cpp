// Enrollment reply bodies from the controller, read as each record, through
// the error texts that quote them (which must never carry a claim secret).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "link/enroll/enrollment_replies.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tlvn::link;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)read_enroll_response(body);
  (void)read_claim_status_response(body);
  (void)error_body_code(body);
  (void)verify_ca_against_pin(body, "pin");
  if (auto pending = deserialize_pending_enroll_response(body); !pending) {
    (void)read_pending_enroll_response(body);
  }
  const std::string secret = "held-claim-secret";
  const std::string with_secret = std::string(body) + secret;
  const auto redacted = redact_reply_body(with_secret, std::span(&secret, 1));
  if (redacted.find(secret) != std::string::npos) __builtin_trap();
  return 0;
}
