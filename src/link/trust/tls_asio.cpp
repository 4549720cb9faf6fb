#include "link/trust/tls_asio.hpp"

#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>

namespace tlvn::link {

boost::asio::ssl::context asio_ssl_context(const PinnedTlsConfig& config) {
  SSL_CTX* ctx = config.native_handle();
  SSL_CTX_up_ref(ctx);
  return boost::asio::ssl::context(ctx);
}

void set_server_name(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(host, ec);
  if (ec && !host.empty()) SSL_set_tlsext_host_name(ssl, host.c_str());
}

std::string tls_handshake_failure_text(const SSL* ssl, const boost::system::error_code& ec) {
  if (auto refusal = pin_refusal_text(ssl)) return "invalid peer certificate: " + *refusal;
  return ec.message();
}

}  // namespace tlvn::link
