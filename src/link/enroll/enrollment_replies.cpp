/*
 * Turns reply bodies into typed records and masks credentials in the errors this produces. Each
 * read_json overload hands a field table to the strict reader and stores values by field index;
 * the deserialize functions run it over a whole text, and the read functions wrap a failure in a
 * WorkerError quoting the redacted body. verify_ca_against_pin adds the pin checks on top of
 * read_enroll_response.
 */
#include "link/enroll/enrollment_replies.hpp"

#include <re2/re2.h>

#include "link/json_dom.hpp"
#include "link/trust/pem.hpp"
#include "link/trust/spki_pin.hpp"

namespace tlvn::link {

namespace {

using util::JsonField;
using util::JsonReader;
using util::JsonRecord;
using util::JsonResult;
using util::UnknownKeys;

// The order here is that of the slots in read_json and of the values in the array form, so change
// them together. All values are strings, so the compiler cannot notice a mix-up.
constexpr JsonField kEnrollFields[] = {{"worker_id", true},   {"org_id", true}, {"role", true},
                                       {"certificate", true}, {"ca", true},     {"spki_pin", true},
                                       {"not_after", true}};
constexpr JsonRecord kEnroll{"struct EnrollResponse", kEnrollFields, UnknownKeys::Skip};

// claim_secret must stay second: read_pending_enroll_response masks element 1 of an array body by
// position.
constexpr JsonField kPendingFields[] = {
    {"request_id", true}, {"claim_secret", true}, {"status", true}, {"expires_at", true}, {"spki_pin", true}};
constexpr JsonRecord kPending{"struct PendingEnrollResponse", kPendingFields, UnknownKeys::Skip};

constexpr JsonField kClaimFields[] = {{"status", true}, {"reason"}};
constexpr JsonRecord kClaim{"struct ClaimStatusResponse", kClaimFields, UnknownKeys::Skip};
// In the array form both values must be given (the reason may be null).
constexpr JsonField kClaimArrayFields[] = {{"status", true}, {"reason", true}};
constexpr JsonRecord kClaimArray{"struct ClaimStatusResponse", kClaimArrayFields, UnknownKeys::Skip};

constexpr std::string_view kRedacted = "[redacted]";

WorkerError reply_error(std::string_view what, const util::JsonError& error, std::string_view body,
                        std::span<const std::string> secrets) {
  return WorkerError::identity_store(std::string(what) + error.display() +
                                     " \xE2\x80\x94 body=" + redact_reply_body(body, secrets));
}

}  // namespace

JsonResult<void> read_json(JsonReader& r, EnrollResponse& v) {
  return r.record(kEnroll, [&](std::size_t f, JsonReader& r) -> JsonResult<void> {
    std::string* const slots[] = {&v.worker_id, &v.org_id, &v.role, &v.certificate, &v.ca, &v.spki_pin, &v.not_after};
    return r.read(*slots[f]);
  });
}

JsonResult<void> read_json(JsonReader& r, PendingEnrollResponse& v) {
  return r.record(kPending, [&](std::size_t f, JsonReader& r) -> JsonResult<void> {
    std::string* const slots[] = {&v.request_id, &v.claim_secret, &v.status, &v.expires_at, &v.spki_pin};
    return r.read(*slots[f]);
  });
}

JsonResult<void> read_json(JsonReader& r, ClaimStatusResponse& v) {
  // The table is picked before reading starts, as {"status":"pending"} is accepted but ["pending"]
  // is not. Both tables put status at 0 and reason at 1, so one callback serves them.
  const auto& rec = r.peek() == util::JsonKind::Array ? kClaimArray : kClaim;
  return r.record(rec, [&](std::size_t f, JsonReader& r) -> JsonResult<void> {
    return f == 0 ? r.read(v.status) : r.read(v.reason);
  });
}

ClaimStatus claim_status_of(std::string_view status) {
  if (status == "pending") return ClaimStatus::Pending;
  if (status == "approved") return ClaimStatus::Approved;
  if (status == "rejected") return ClaimStatus::Rejected;
  if (status == "expired") return ClaimStatus::Expired;
  return ClaimStatus::Unknown;
}

JsonResult<EnrollResponse> deserialize_enroll_response(std::string_view body) {
  return util::read_json_text<EnrollResponse>(body);
}
JsonResult<PendingEnrollResponse> deserialize_pending_enroll_response(std::string_view body) {
  return util::read_json_text<PendingEnrollResponse>(body);
}
JsonResult<ClaimStatusResponse> deserialize_claim_status_response(std::string_view body) {
  return util::read_json_text<ClaimStatusResponse>(body);
}

WorkerResult<EnrollResponse> read_enroll_response(std::string_view body, std::span<const std::string> secrets) {
  auto r = deserialize_enroll_response(body);
  if (!r) return std::unexpected(reply_error("enroll response: ", r.error(), body, secrets));
  return std::move(*r);
}

WorkerResult<PendingEnrollResponse> read_pending_enroll_response(std::string_view body,
                                                                 std::span<const std::string> secrets) {
  auto r = deserialize_pending_enroll_response(body);
  if (r) return std::move(*r);
  // In the array form the claim secret has no name to recognise it by.
  std::vector<std::string> all(secrets.begin(), secrets.end());
  // The strict read has failed by now, so the body may be anything; length and type are checked
  // before element 1 is taken. For ["r1","s3cr",5] the text s3cr is added and masked wherever it
  // occurs.
  if (auto doc = parse_json_document(body); doc && doc->is_array() && doc->size() >= 2 && (*doc)[1].is_string())
    all.push_back((*doc)[1].get<std::string>());
  return std::unexpected(reply_error("pending enrollment response: ", r.error(), body, all));
}

WorkerResult<ClaimStatusResponse> read_claim_status_response(std::string_view body,
                                                             std::span<const std::string> secrets) {
  auto r = deserialize_claim_status_response(body);
  if (!r) return std::unexpected(reply_error("claim response: ", r.error(), body, secrets));
  return std::move(*r);
}

// Works in three passes on a copy: string members picked by name, then enrollment tokens by
// prefix, then the caller's exact texts, which catch a secret under an unremarkable name. Example:
// {"claim_secret":"abc","n":1} becomes {"claim_secret":"[redacted]","n":1}.
std::string redact_reply_body(std::string_view body, std::span<const std::string> secrets) {
  // A JSON string member whose name mentions a secret; the name is kept.
  static const RE2 kSecretMember(
      R"re(("(?:[^"\\]|\\.)*(?i:secret|token|password|passwd|private|credential)(?:[^"\\]|\\.)*"\s*:\s*)"(?:[^"\\]|\\.)*")re");
  static const RE2 kEnrollmentToken(R"re(tv_enroll_[A-Za-z0-9_\-]+)re");
  std::string out(body);
  RE2::GlobalReplace(&out, kSecretMember, R"(\1"[redacted]")");
  RE2::GlobalReplace(&out, kEnrollmentToken, "tv_enroll_[redacted]");
  for (const auto& secret : secrets) {
    // An empty text would be found at every position and the loop would never end.
    if (secret.empty()) continue;
    // The search resumes after the inserted marker, so a secret such as "red", itself part of
    // "[redacted]", is not matched inside it again.
    for (auto pos = out.find(secret); pos != std::string::npos; pos = out.find(secret, pos + kRedacted.size()))
      out.replace(pos, secret.size(), kRedacted);
  }
  return out;
}

std::optional<std::string> error_body_code(std::string_view body) {
  const auto doc = parse_json_document(body);
  // Each level's type is checked before it is used, so a body like {"error":"busy"} gives no code
  // rather than a failure.
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto error = doc->find("error");
  if (error == doc->end() || !error->is_object()) return std::nullopt;
  const auto code = error->find("code");
  if (code == error->end() || !code->is_string()) return std::nullopt;
  return code->get<std::string>();
}

WorkerResult<EnrollResponse> verify_ca_against_pin(std::string_view body, std::string_view expected_pin) {
  TLVN_TRY(reply, read_enroll_response(body));
  // The stated pin is only a claim, but it is stored with the identity later, so it must equal the
  // expected one.
  if (reply.spki_pin != expected_pin)
    return std::unexpected(WorkerError::pin_verification("controller returned a different CA than the discovery pin"));
  // The pin computed from the returned CA ties the certificate itself to the discovery pin; a PEM
  // that yields no pin is refused as well.
  const auto ca_pin = pem_first_cert_spki_pin(reply.ca);
  if (!ca_pin || *ca_pin != expected_pin)
    return std::unexpected(WorkerError::pin_verification("returned CA PEM does not hash to the discovery pin"));
  return reply;
}

}  // namespace tlvn::link
