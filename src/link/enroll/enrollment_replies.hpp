#pragma once
// The controller's replies to enrollment requests (JSON bodies of its HTTPS
// endpoints), read strictly: every value is a string, a key given twice is an
// error, a missing required key is an error naming it, unknown keys are
// skipped. An array holding the values in field order, exactly as many as the
// record has fields, is read like the object.
//
//   POST /enroll             200/201 EnrollResponse
//   POST /enroll/discovery   200/201 EnrollResponse, 202 PendingEnrollResponse,
//                            other: error body {"error":{"code":"..."}}
//   claim poll               200 EnrollResponse, 202 ClaimStatusResponse
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/worker_error.hpp"
#include "util/strict_json.hpp"

namespace tlvn::link {

struct EnrollResponse {
  std::string worker_id;
  std::string org_id;
  std::string role;
  std::string certificate;  // the node's client certificate, PEM
  std::string ca;           // the controller CA, PEM
  std::string spki_pin;     // the controller's statement of its pin
  std::string not_after;    // client certificate expiry, as text
};

struct PendingEnrollResponse {
  std::string request_id;
  std::string claim_secret;  // a credential: held in memory only, never logged
  std::string status;
  std::string expires_at;
  std::string spki_pin;
};

struct ClaimStatusResponse {
  std::string status;
  std::optional<std::string> reason;  // absent and null both mean none
};

enum class ClaimStatus : std::uint8_t { Pending, Approved, Rejected, Expired, Unknown };
// Exact, lower-case texts; anything else (also "APPROVED") is Unknown.
[[nodiscard]] ClaimStatus claim_status_of(std::string_view status);

[[nodiscard]] util::JsonResult<EnrollResponse> deserialize_enroll_response(std::string_view body);
[[nodiscard]] util::JsonResult<PendingEnrollResponse> deserialize_pending_enroll_response(std::string_view body);
[[nodiscard]] util::JsonResult<ClaimStatusResponse> deserialize_claim_status_response(std::string_view body);

// The readers as the enrollment flows use them: a reading error becomes
// WorkerError::IdentityStore "<reply>: <reader error> — body=<body>", with
// every secret in the body redacted (see redact_reply_body). `secrets` are
// further texts the caller holds (the token, the claim secret) that must not
// appear in the error either.
[[nodiscard]] WorkerResult<EnrollResponse> read_enroll_response(std::string_view body,
                                                                std::span<const std::string> secrets = {});
[[nodiscard]] WorkerResult<PendingEnrollResponse> read_pending_enroll_response(
    std::string_view body, std::span<const std::string> secrets = {});
[[nodiscard]] WorkerResult<ClaimStatusResponse> read_claim_status_response(std::string_view body,
                                                                           std::span<const std::string> secrets = {});

// A reply body made fit for an error text or a log line: string values of
// members whose name speaks of a secret, token, password or private key, any
// enrollment token, and every text of `secrets` are replaced by "[redacted]".
[[nodiscard]] std::string redact_reply_body(std::string_view body, std::span<const std::string> secrets = {});

// The text at "/error/code" of an error body, if it is JSON and has one.
[[nodiscard]] std::optional<std::string> error_body_code(std::string_view body);
inline constexpr std::string_view kDiscoveryIpBlockedCode = "discovery_ip_blocked";

// Accepts the reply of an approved LAN enrollment only when both the pin it
// states and the first certificate of its CA match the discovery pin.
[[nodiscard]] WorkerResult<EnrollResponse> verify_ca_against_pin(std::string_view body, std::string_view expected_pin);

}  // namespace tlvn::link
