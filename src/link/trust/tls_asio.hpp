#pragma once
// Bridge from the pinned TLS configuration to Boost.Asio SSL streams. Only the
// files that open controller connections include this.
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <string>

#include "link/trust/pinned_tls.hpp"

namespace tlvn::link {

// An Asio context that shares the configuration's SSL_CTX (one more reference).
[[nodiscard]] boost::asio::ssl::context asio_ssl_context(const PinnedTlsConfig& config);

// Asks for the server name in the handshake when `host` is a DNS name (never
// for an address literal). The name is not checked against the certificate.
void set_server_name(SSL* ssl, const std::string& host);

// Text of a failed handshake: the pin verifier's refusal when it refused,
// otherwise the TLS library's own text.
[[nodiscard]] std::string tls_handshake_failure_text(const SSL* ssl, const boost::system::error_code& ec);

}  // namespace tlvn::link
