#pragma once
// TLS client configuration for every conversation with the controller: the
// server is trusted only through the pinned controller key. A server chain is
// accepted when one of its certificates (leaf first) carries the pin; that
// certificate becomes the only trust anchor, the chain is validated against it
// for server authentication, and the host name is never compared. No system
// trust store is ever consulted.
#include <openssl/types.h>

#include <ctime>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/worker_error.hpp"
#include "link/trust/pem.hpp"
#include "link/trust/spki_pin.hpp"

namespace tlvn::link {

inline constexpr std::string_view kPinNotFound = "SPKI pin not found in server chain";

class PinVerifier {
 public:
  explicit PinVerifier(SpkiPin pin) : pin_(std::move(pin)) {}
  [[nodiscard]] const SpkiPin& pin() const { return pin_; }

  // Leaf first, then the intermediates in the order the server sent them.
  // The error is the refusal text. `at` replaces the current time (tests).
  [[nodiscard]] std::expected<void, std::string> check_server_chain(X509* leaf, const std::vector<X509*>& intermediates,
                                                                    std::optional<std::time_t> at = {}) const;
  // The same on DER input: a leaf that does not parse is refused with the
  // parser's text; intermediates that do not parse never match and are not
  // used for path building.
  [[nodiscard]] std::expected<void, std::string> check_server_chain(const DerBytes& leaf,
                                                                    const std::vector<DerBytes>& intermediates,
                                                                    std::optional<std::time_t> at = {}) const;

 private:
  SpkiPin pin_;
};

// The node's client certificate chain (DER, file order) and PKCS#8 key.
struct ClientIdentity {
  std::vector<DerBytes> chain;
  DerBytes pkcs8_key;
};

// Immutable once built; shared by everyone who connects with it.
class PinnedTlsConfig {
 public:
  ~PinnedTlsConfig();
  PinnedTlsConfig(const PinnedTlsConfig&) = delete;
  PinnedTlsConfig& operator=(const PinnedTlsConfig&) = delete;

  [[nodiscard]] const SpkiPin& pin() const { return pin_; }
  [[nodiscard]] bool presents_client_certificate() const { return has_identity_; }
  // TLS 1.3 and 1.2, the library's default suites and groups, the pin
  // verifier, no ALPN. Connections take their own reference (SSL_CTX_up_ref).
  [[nodiscard]] SSL_CTX* native_handle() const { return ctx_; }

 private:
  friend WorkerResult<std::shared_ptr<const PinnedTlsConfig>> build_pinned_tls_client_config(
      std::string_view, const std::optional<ClientIdentity>&);
  PinnedTlsConfig(SSL_CTX* ctx, SpkiPin pin, bool has_identity)
      : ctx_(ctx), pin_(std::move(pin)), has_identity_(has_identity) {}
  SSL_CTX* ctx_;
  SpkiPin pin_;
  bool has_identity_;
};
using PinnedTlsConfigPtr = std::shared_ptr<const PinnedTlsConfig>;

// Without an identity (before enrollment) no client certificate is offered.
// A chain or key that the TLS library refuses gives WorkerError::Tls with its text.
[[nodiscard]] WorkerResult<PinnedTlsConfigPtr> build_pinned_tls_client_config(
    std::string_view pin, const std::optional<ClientIdentity>& identity);

// The same trust and client certificate on a context that another client
// made (libcurl's): the pin verifier replaces its chain validation. The
// context owns the verifier from then on.
[[nodiscard]] WorkerResult<void> apply_pinned_tls_client(SSL_CTX* ctx, std::string_view pin,
                                                         const std::optional<ClientIdentity>& identity);

// Why the pin verifier refused the server of this connection, if it did; the
// TLS library only reports a generic verification failure.
[[nodiscard]] std::optional<std::string> pin_refusal_text(const SSL* ssl);

}  // namespace tlvn::link
