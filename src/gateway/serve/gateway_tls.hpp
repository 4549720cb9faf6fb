#pragma once
// The data gateway's TLS server side on OpenSSL: TLS 1.2 and 1.3, ALPN
// "http/1.1" only, a client certificate asked for but not required and no CA
// names sent. The leaf and the worker CA are taken from their holders at each
// handshake, so a reload reaches new connections and leaves open ones as
// they are.
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "core/worker_error.hpp"
#include "gateway/serve/gateway_credentials.hpp"

namespace tlvn::gateway {

struct GatewayTlsConfig {
  std::shared_ptr<LeafHolder> leaf;
  std::shared_ptr<VerifierHolder> worker_ca;
  boost::asio::ssl::context context;  // owns the SSL_CTX whose callbacks read the holders above

  GatewayTlsConfig(std::shared_ptr<LeafHolder> l, std::shared_ptr<VerifierHolder> v, SSL_CTX* ctx)
      : leaf(std::move(l)), worker_ca(std::move(v)), context(ctx) {}
};

[[nodiscard]] WorkerResult<std::shared_ptr<GatewayTlsConfig>> build_gateway_tls_config(
    std::shared_ptr<LeafHolder> leaf, std::shared_ptr<VerifierHolder> worker_ca);

// The caller's worker id from the first certificate of a verified peer: the
// one id that every "tlvn://worker/<id>?..." URI of its single subjectAltName
// extension names. Nothing on any doubt.
[[nodiscard]] std::optional<std::string> peer_worker_identity(const SSL* ssl);
[[nodiscard]] std::optional<std::string> worker_identity_of(X509* cert);

// SO_PRIORITY 1 / IP_TOS 0x20 for a worker peer, 6 / 0x88 otherwise. An error
// only when both fail (the priority's).
[[nodiscard]] std::error_code apply_gateway_socket_priority(int fd, bool worker_peer);

}  // namespace tlvn::gateway
