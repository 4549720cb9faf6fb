/*
 * Fits the pinned configuration to Asio: shares its context, chooses the name sent in the
 * handshake and words a failed handshake.
 */
#include "link/trust/tls_asio.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>

namespace tlvn::link {

boost::asio::ssl::context asio_ssl_context(const PinnedTlsConfig& config) {
  SSL_CTX* ctx = config.native_handle();
  // The Asio context frees its handle when destroyed; this extra reference is the one it gives up,
  // so the configuration keeps its own.
  SSL_CTX_up_ref(ctx);
  return boost::asio::ssl::context(ctx);
}

namespace {

// Labels of letters, digits, '-' and '_' (1 to 63, no '-' at either end),
// 253 characters at most, one trailing dot allowed.
bool is_dns_name(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  bool all_digits_last = true;
  // With "a.b" start goes 0, 2, 4 and the loop ends past size 3. The <= matters for "a..": one dot
  // is stripped, and the empty label after the other is still seen and refused.
  for (std::size_t start = 0; start <= host.size();) {
    const auto dot = std::min(host.find('.', start), host.size());
    const auto label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    all_digits_last = true;
    for (const char c : label) {
      const bool digit = c >= '0' && c <= '9';
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!digit && !letter && c != '-' && c != '_') return false;
      all_digits_last = all_digits_last && digit;
    }
    start = dot + 1;
  }
  // A final label of digits only would read as an address, not a name.
  return !all_digits_last;
}

}  // namespace

std::optional<std::string> tls_server_name(std::string_view host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(host, ec);
  if (!ec) return std::nullopt;
  if (is_dns_name(host)) return std::string(host);
  return std::string("localhost");
}

void set_server_name(SSL* ssl, const std::string& host) {
  if (const auto name = tls_server_name(host)) SSL_set_tlsext_host_name(ssl, name->c_str());
}

std::string tls_handshake_failure_text(const SSL* ssl, const boost::system::error_code& ec) {
  if (auto refusal = pin_refusal_text(ssl)) return "invalid peer certificate: " + *refusal;
  return ec.message();
}

}  // namespace tlvn::link
