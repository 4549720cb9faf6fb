/*
 * Trades an enrollment token for a stored identity in one straight pass, where the first step that
 * fails ends the call with its error. The pin parsed from the token ties the steps together: it
 * configures the TLS connection, then must equal the pin in the reply, then the pin computed from
 * the returned CA. Writing the identity comes last, after both comparisons.
 */
#include "link/enroll/token_enrollment.hpp"

#include <nlohmann/json.hpp>

#include "link/session/controller_url.hpp"
#include "link/enroll/enroll_http_client.hpp"
#include "link/enroll/enrollment_replies.hpp"
#include "link/enroll/enrollment_steps.hpp"
#include "link/enroll/enrollment_token.hpp"
#include "link/trust/pinned_tls.hpp"
#include "link/trust/spki_pin.hpp"

namespace tlvn::link {

boost::asio::awaitable<WorkerResult<void>> enroll_with_token(std::string controller, std::string token,
                                                             std::filesystem::path identity_dir) {
  auto parsed_token = parse_enrollment_token(token);
  if (!parsed_token) co_return std::unexpected(parsed_token.error());
  const std::string pin = parsed_token->pin;

  // Token and address are both parsed before the request material is prepared, so malformed input
  // ends the call without a request.
  auto endpoint = parse_controller_url(controller);
  if (!endpoint) co_return std::unexpected(endpoint.error());

  auto basis = co_await prepare_enrollment_request();
  if (!basis) co_return std::unexpected(basis.error());

  auto tls = build_pinned_tls_client_config(pin, std::nullopt);
  if (!tls) co_return std::unexpected(tls.error());

  nlohmann::ordered_json body;
  body["csr"] = basis->material.csr_pem;
  body["token"] = token;
  body["installation_id"] = basis->installation_id;

  auto reply = co_await enroll_post_json(*tls, endpoint->host, endpoint->port, "/enroll", body.dump());
  if (!reply) co_return std::unexpected(reply.error());

  // The reply may echo the token, so both steps that can put its text into an error, the status
  // check and the reply reader, get this list.
  const std::string secrets[] = {token};
  if (reply->status != 200 && reply->status != 201)
    co_return std::unexpected(WorkerError::enroll_http(reply->status, redact_reply_body(reply->body, secrets)));

  auto issued = read_enroll_response(reply->body, secrets);
  if (!issued) co_return std::unexpected(issued.error());
  // The pin the controller claims is checked before the CA it sends.
  if (issued->spki_pin != pin)
    co_return std::unexpected(
        WorkerError::pin_verification("controller returned a different CA than the enrollment pin"));
  // Comparing with a filled optional makes a PEM that yields no pin count as a mismatch.
  if (pem_first_cert_spki_pin(issued->ca) != std::optional<SpkiPin>(pin))
    co_return std::unexpected(WorkerError::pin_verification("returned CA PEM does not hash to the enrollment pin"));

  co_return co_await persist_issued_identity(std::move(identity_dir), endpoint->host, endpoint->port,
                                             std::move(*issued), std::move(basis->material.key_pem));
}

}  // namespace tlvn::link
