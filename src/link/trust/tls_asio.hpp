#pragma once
// Bridge from the pinned TLS configuration to Boost.Asio SSL streams. Only the
// files that open controller connections include this.
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "link/trust/pinned_tls.hpp"

namespace tlvn::link {

// An Asio context that shares the configuration's SSL_CTX (one more reference).
[[nodiscard]] boost::asio::ssl::context asio_ssl_context(const PinnedTlsConfig& config);

// The name indication for `host`: none for an address literal, the host
// itself when it is a valid DNS name, otherwise "localhost" (a malformed
// name is never put on the wire).
[[nodiscard]] std::optional<std::string> tls_server_name(std::string_view host);
// Asks for tls_server_name(host) in the handshake, if any. The name is not
// checked against the certificate.
void set_server_name(SSL* ssl, const std::string& host);

// Text of a failed handshake: the pin verifier's refusal when it refused,
// otherwise the TLS library's own text.
[[nodiscard]] std::string tls_handshake_failure_text(const SSL* ssl, const boost::system::error_code& ec);

}  // namespace tlvn::link
