#pragma once
// The controller's HTTPS enrollment side, scripted, on top of FakeController:
//   POST /enroll                          token enrollment
//   POST /enroll/discovery                LAN discovery enrollment
//   POST /enroll/requests/<id>/claim      claim poll of a pending request
//   POST /renew                           client certificate renewal
// Each endpoint answers from its own script, in order; once a script is used
// up, the endpoint's default answer follows (issue 200 for the enrollment
// endpoints and the claim, a renewed certificate for /renew).
//
// Every call is checked against what a node must send, and each mismatch is
// kept as a problem text: content-type, the body's keys and their order, the
// token / cluster / claim secret when the test set one, a CSR whose signature
// holds, and on /renew a CSR for a key this fake has issued a certificate to.
// Certificates are issued by the TestPki's CA for the key in the CSR.
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_controller/fake_controller.hpp"
#include "fake_controller/test_pki.hpp"

namespace tlvn::testing {

// One call to an enrollment endpoint, as the fake read it.
struct EnrollmentCall {
  std::string path;
  HttpRequestRecord request;
  nlohmann::ordered_json body;     // null when the body is not JSON
  std::vector<std::string> keys;   // top-level keys in the order sent
  std::string csr_pem;             // empty without a "csr" text
  std::string csr_public_key_der;  // DER SubjectPublicKeyInfo of the CSR, empty when it does not parse
  std::vector<std::string> problems;
};

class FakeEnrollment;
using EnrollmentAnswer = std::function<HttpReply(const EnrollmentCall&, FakeEnrollment&)>;

struct IssueOptions {
  unsigned status = 200;
  std::optional<std::string> spki_pin;  // default: the CA's pin
  std::optional<std::string> ca_pem;    // default: the CA
  std::int64_t valid_for_secs = 30 * 86'400;
  std::string worker_id = "worker-1";
  // Pad the reply (an extra "padding" member) so that the node counts exactly
  // this many bytes of head and body against its budget.
  std::optional<std::size_t> reply_size;
  HeaderList headers;
};

struct PendingOptions {
  std::string status = "pending";
  std::optional<std::string> spki_pin;  // default: the CA's pin
  std::string claim_secret = "cs_9f2c4e1d7a8b6f3e5c0d2a4b";
  std::string expires_at = "2031-01-01T00:00:00Z";
  // Leave claim_secret's value in but break the record (a missing field).
  bool unreadable = false;
};

class FakeEnrollment {
 public:
  static constexpr std::string_view kEnrollPath = "/enroll";
  static constexpr std::string_view kDiscoveryPath = "/enroll/discovery";
  static constexpr std::string_view kRenewPath = "/renew";

  // Registers the four endpoints on `controller`; the claim path is
  // "/enroll/requests/" + request_id + "/claim".
  FakeEnrollment(FakeController& controller, const TestPki& pki, std::string request_id = "req-1");
  ~FakeEnrollment();
  FakeEnrollment(const FakeEnrollment&) = delete;
  FakeEnrollment& operator=(const FakeEnrollment&) = delete;

  [[nodiscard]] std::string claim_path() const;
  // Replaces the script of one endpoint path.
  void script(std::string_view path, std::vector<EnrollmentAnswer> answers);
  // What the node must send (checked only when set).
  void expect_token(std::string token);
  void expect_cluster(std::string cluster);

  // Answers.
  [[nodiscard]] static EnrollmentAnswer issue(IssueOptions options = {});
  [[nodiscard]] static EnrollmentAnswer reply(unsigned status, std::string body, HeaderList headers = {});
  [[nodiscard]] static EnrollmentAnswer pending(PendingOptions options = {});
  [[nodiscard]] static EnrollmentAnswer claim_status(std::string status,
                                                     std::optional<std::string> reason = std::nullopt);
  [[nodiscard]] static EnrollmentAnswer renew(unsigned status = 200, std::int64_t valid_for_secs = 60 * 86'400);

  [[nodiscard]] std::vector<EnrollmentCall> calls() const;
  [[nodiscard]] std::vector<EnrollmentCall> calls(std::string_view path) const;
  // Every problem of every call, each prefixed with the call's path.
  [[nodiscard]] std::vector<std::string> problems() const;

  // The CA's pin (unpadded base64url SHA-256 of its SubjectPublicKeyInfo).
  [[nodiscard]] std::string pin() const;
  [[nodiscard]] const TestPki& pki() const;
  // A client certificate from the CA for the key of `csr_pem`, valid until
  // `not_after` (seconds since 1970); the key counts as issued afterwards.
  [[nodiscard]] std::string sign_csr(std::string_view csr_pem, const std::string& cn, std::int64_t not_after) const;
  // The claim secret of the last pending answer.
  [[nodiscard]] std::string claim_secret() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// "YYYY-MM-DDTHH:MM:SSZ" (UTC) of seconds since 1970.
[[nodiscard]] std::string format_not_after(std::int64_t unix_secs);
// DER SubjectPublicKeyInfo of the key in a PEM private key text; empty when none.
[[nodiscard]] std::string public_key_der_of_private_key_pem(std::string_view key_pem);
// DER SubjectPublicKeyInfo of the first certificate of a PEM text; empty when none.
[[nodiscard]] std::string public_key_der_of_cert_pem(std::string_view cert_pem);
// The pin of the first certificate of a PEM text.
[[nodiscard]] std::string spki_pin_of_cert_pem(std::string_view cert_pem);
// A well-formed token naming `pin`: "tv_enroll_" + 43 base64url + "_" + pin.
[[nodiscard]] std::string make_enrollment_token(const std::string& pin);

}  // namespace tlvn::testing
