#pragma once
// Token enrollment: the node turns an operator's enrollment token into its
// identity. A fresh key and certificate request go to the controller over TLS
// pinned to the key the token names; the CA the controller returns must be
// exactly that key; then the identity is written. The controller either
// issues at once or refuses: there is no pending state.
//
//   POST https://<host>:<port>/enroll   (content-type application/json)
//     {"csr":"<PEM>","token":"tv_enroll_...","installation_id":"<machine id>"}
//   200 or 201: {"certificate","worker_id","org_id","ca","not_after","role","spki_pin"}
//
// Callers: the `enroll` subcommand, the daemon's local enrollment-file loop
// and trust recovery. One call makes one request and never retries; callers
// that want another try call again. It logs nothing (the token is a secret;
// callers log the outcome).
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>

#include "core/worker_error.hpp"

namespace tlvn::link {

// `controller` is an address as parse_controller_url reads it; `token` is sent
// exactly as given (no trimming). The identity lands in `identity_dir`
// (persist_identity); nothing is written there before every check has
// passed, and on failure only the machine id may have been created. The
// record's controller_url becomes "wss://host:port/ws/worker".
//
// Errors: EnrollmentToken (the parser's reason), Config (address),
// CertGeneration ("keypair: ..."), Tls/Io/WebSocket (transport, pin refused in
// the handshake, reply over 1 MiB), EnrollHttp (status other than 200/201,
// with the body, secrets redacted), IdentityStore ("enroll response: ..."),
// PinVerification ("controller returned a different CA than the enrollment
// pin", "returned CA PEM does not hash to the enrollment pin"), and whatever
// the identity store reports.
[[nodiscard]] boost::asio::awaitable<WorkerResult<void>> enroll_with_token(std::string controller, std::string token,
                                                                           std::filesystem::path identity_dir);

}  // namespace tlvn::link
