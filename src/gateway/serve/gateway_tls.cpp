#include "gateway/serve/gateway_tls.hpp"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/log.hpp"
#include "util/text.hpp"

namespace tlvn::gateway {

namespace ossl = link::ossl;

namespace {

constexpr log::Logger kGatewayTlsLog{"tolvane_worker::gateway"};

// The leaf of this moment, installed on the handshake's own SSL object. A
// failure ends the handshake with an "internal error" alert, which tells the
// caller nothing: the log says which step failed and why.
int install_current_leaf(SSL* ssl, void* arg) {
  const auto* holder = static_cast<const LeafHolder*>(arg);
  const auto leaf = holder->load();
  const char* failed = nullptr;
  if (!leaf || !leaf->leaf || !leaf->key) {
    failed = "no server certificate loaded";
  } else if (SSL_use_certificate(ssl, leaf->leaf.get()) != 1) {
    failed = "certificate";
  } else if (SSL_use_PrivateKey(ssl, leaf->key.get()) != 1) {
    failed = "key";
  } else if (SSL_set1_chain(ssl, leaf->chain.get()) != 1) {
    failed = "chain";
  } else {
    return 1;
  }
  kGatewayTlsLog.warn("data-gateway handshake could not take the server certificate",
                      {{"step", failed}, {"error", ossl::take_error_text("no OpenSSL error")}});
  return 0;
}

// Runs in place of OpenSSL's own chain check (only when the client sent a
// certificate): the chain must end at one of the worker CA certificates of
// this moment. The purpose (TLS client) and the parameters are already set.
int verify_with_current_ca(X509_STORE_CTX* ctx, void* arg) {
  const auto* holder = static_cast<const VerifierHolder*>(arg);
  const auto roots = holder->load();  // keeps the set alive through the check
  if (!roots || !roots->roots) {
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  X509_STORE_CTX_set0_trusted_stack(ctx, roots->roots.get());
  const int ok = X509_verify_cert(ctx);
  // The context outlives this call inside OpenSSL; it must not point at a
  // set that a reload may free.
  X509_STORE_CTX_set0_trusted_stack(ctx, nullptr);
  return ok == 1 ? 1 : 0;
}

int select_http11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                  void*) {
  static const unsigned char kOurs[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kOurs, sizeof kOurs, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    // A client that offers protocols and none of ours is refused, as it
    // could not speak HTTP/1.1 to us anyway.
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

int uri_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XY" becomes its byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = uri_hex_digit(text[i + 1]);
      const int lo = uri_hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

WorkerResult<std::shared_ptr<GatewayTlsConfig>> build_gateway_tls_config(std::shared_ptr<LeafHolder> leaf,
                                                                         std::shared_ptr<VerifierHolder> worker_ca) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return std::unexpected(WorkerError::tls(ossl::take_error_text()));
  auto config = std::make_shared<GatewayTlsConfig>(std::move(leaf), std::move(worker_ca), ctx);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  // No session is ever resumed: a resumed session would skip the client
  // certificate's check against the worker CA set of this moment, which a
  // reload may have changed. So no tickets are sent, no session is cached,
  // and a client offering one from elsewhere gets a full handshake; the
  // session context is set only so that OpenSSL counts such an offer as a
  // miss instead of failing the handshake with an "internal error" alert.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  static constexpr unsigned char kSessionContext[] = "tolvane-data-gateway";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_cert_cb(ctx, install_current_leaf, config->leaf.get());
  // Asked for, not required; no CA list is set, so the request names none.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_with_current_ca, config->worker_ca.get());
  SSL_CTX_set_alpn_select_cb(ctx, select_http11, nullptr);
  return config;
}

std::optional<std::string> worker_identity_of(X509* cert) {
  if (cert == nullptr) return std::nullopt;
  int found = -1;
  int count = 0;
  for (int i = X509_get_ext_by_NID(cert, NID_subject_alt_name, -1); i >= 0;
       i = X509_get_ext_by_NID(cert, NID_subject_alt_name, i)) {
    found = i;
    ++count;
  }
  if (count != 1) return std::nullopt;
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(X509_get_ext(cert, found)));
  if (names == nullptr) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::optional<std::string> candidate;
  bool conflict = false;
  constexpr std::string_view kPrefix = "tlvn://worker/";
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !conflict; ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type != GEN_URI) continue;
    const auto* uri = name->d.uniformResourceIdentifier;
    const std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                                static_cast<std::size_t>(ASN1_STRING_length(uri)));
    if (!text.starts_with(kPrefix)) continue;
    const auto rest = text.substr(kPrefix.size());
    const auto query = rest.find('?');
    if (query == std::string_view::npos) continue;
    auto id = percent_decode(rest.substr(0, query));
    if (id.empty() || !util::is_valid_utf8(id) || id.find_first_of("/\\") != std::string::npos) {
      conflict = true;
      break;
    }
    if (!candidate) {
      candidate = std::move(id);
    } else if (*candidate != id) {
      conflict = true;
    }
  }
  GENERAL_NAMES_free(names);
  if (conflict) return std::nullopt;
  return candidate;
}

std::optional<std::string> peer_worker_identity(const SSL* ssl) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  return worker_identity_of(cert);
}

std::error_code apply_gateway_socket_priority(int fd, bool worker_peer) {
  const int priority = worker_peer ? 1 : 6;
  const int tos = worker_peer ? 0x20 : 0x88;
  // Linux derives the socket priority from a TOS that is set after it, so
  // the TOS goes first and the priority asked for is the one that stays.
  const bool tos_ok = ::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) == 0;
  const bool priority_ok = ::setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority) == 0;
  if (!priority_ok && !tos_ok) return std::error_code(errno, std::generic_category());
  return {};
}

}  // namespace tlvn::gateway
