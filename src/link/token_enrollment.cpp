/*
 * Enrolls this node with a controller by exchanging a token for a signed client certificate. The
 * token supplies the pin that guards the TLS connection and is later compared with the CA in the
 * reply. Each step feeds the next and the first failure ends the coroutine with that step's error.
 * The enrolled identity is persisted only after both pin checks pass.
 */
#include "link/token_enrollment.hpp"

#include <nlohmann/json.hpp>

#include "core/identity_store.hpp"
#include "core/runtime.hpp"
#include "link/client_key.hpp"
#include "link/controller_url.hpp"
#include "link/enroll_http_client.hpp"
#include "link/enrollment_replies.hpp"
#include "link/enrollment_token.hpp"
#include "link/pinned_tls.hpp"
#include "link/spki_pin.hpp"

namespace tlvn::link {

// The parameters are taken by value so that they live in the coroutine's frame across every
// suspension.
boost::asio::awaitable<WorkerResult<void>> enroll_with_token(std::string controller, std::string token,
                                                             std::filesystem::path identity_dir) {
  // Token and URL are checked first, so a malformed one fails before any key is generated or
  // connection opened.
  auto parsed_token = parse_enrollment_token(token);
  if (!parsed_token) co_return std::unexpected(parsed_token.error());
  const std::string pin = parsed_token->pin;

  auto endpoint = parse_controller_url(controller);
  if (!endpoint) co_return std::unexpected(endpoint.error());

  auto machine_id_job = [] { return load_or_create_machine_id(); };
  auto installation_id = co_await spawn_blocking(std::move(machine_id_job));
  if (!installation_id) co_return std::unexpected(installation_id.error());

  // RSA key generation takes a while: keep it off the I/O threads.
  auto keygen_job = [] { return enroll_key_and_csr(); };
  auto material = co_await spawn_blocking(std::move(keygen_job));
  if (!material) co_return std::unexpected(material.error());

  // No client identity is given, since the certificate this node will present is what the request
  // asks for.
  auto tls = build_pinned_tls_client_config(pin, std::nullopt);
  if (!tls) co_return std::unexpected(tls.error());

  nlohmann::ordered_json body;
  body["csr"] = material->csr_pem;
  body["token"] = token;
  body["installation_id"] = *installation_id;

  auto reply = co_await enroll_post_json(*tls, endpoint->host, endpoint->port, "/enroll", body.dump());
  if (!reply) co_return std::unexpected(reply.error());

  const std::string secrets[] = {token};
  if (reply->status != 200 && reply->status != 201)
    co_return std::unexpected(WorkerError::enroll_http(reply->status, redact_reply_body(reply->body, secrets)));

  auto issued = read_enroll_response(reply->body, secrets);
  if (!issued) co_return std::unexpected(issued.error());
  // The pin the controller claims is checked before the CA it sends.
  if (issued->spki_pin != pin)
    co_return std::unexpected(
        WorkerError::pin_verification("controller returned a different CA than the enrollment pin"));
  // The expected side is an engaged optional, so an empty result for the CA text compares unequal
  // and is refused as well.
  if (pem_first_cert_spki_pin(issued->ca) != std::optional<SpkiPin>(pin))
    co_return std::unexpected(WorkerError::pin_verification("returned CA PEM does not hash to the enrollment pin"));

  EnrolledIdentity enrolled{
      .controller_host = endpoint->host,
      .controller_port = endpoint->port,
      .worker_id = std::move(issued->worker_id),
      .org_id = std::move(issued->org_id),
      .role = std::move(issued->role),
      .cert_pem = std::move(issued->certificate),
      .ca_pem = std::move(issued->ca),
      .spki_pin = std::move(issued->spki_pin),
      .not_after = std::move(issued->not_after),
      .key_pem = std::move(material->key_pem),
  };
  // The job owns the directory and the identity, so it refers to nothing in this coroutine's frame
  // while it runs on another thread. Until it runs, the new private key exists only in memory.
  auto persist_job = [dir = std::move(identity_dir), enrolled = std::move(enrolled)] {
    return persist_identity(dir, enrolled);
  };
  co_return co_await spawn_blocking(std::move(persist_job));
}

}  // namespace tlvn::link
