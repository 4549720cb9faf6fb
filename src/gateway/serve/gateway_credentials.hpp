#pragma once
// The data gateway's credentials, read from the identity folder, and the
// holders through which the reload task swaps them under a running gateway:
//   data_gateway_key.pem   PKCS#8 key, made on the node        required, not blank
//   data_gateway_cert.pem  leaf first, then its chain           required, not blank
//   data_token             bearer secret (trimmed)              required, not empty
//   metrics_scrape_token   bearer secret for metrics reads      optional
// plus the enrolled identity (worker id and the worker CA in ca.pem).
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/worker_error.hpp"
#include "link/trust/openssl_util.hpp"

namespace tlvn::gateway {

inline constexpr std::string_view kGatewayKeyFile = "data_gateway_key.pem";
inline constexpr std::string_view kGatewayCertFile = "data_gateway_cert.pem";
inline constexpr std::string_view kDataTokenFile = "data_token";
inline constexpr std::string_view kMetricsScrapeTokenFile = "metrics_scrape_token";

// A number no other stored value of any Swappable had: see version().
[[nodiscard]] std::uint64_t next_swappable_version() noexcept;

// A value that one writer replaces while many readers copy it; a reader sees
// the old or the new value, never a mix, and never waits for longer than a
// reference-count change.
template <class T>
class Swappable {
 public:
  explicit Swappable(T initial) : Swappable(std::make_shared<const T>(std::move(initial))) {}
  explicit Swappable(std::shared_ptr<const T> initial)
      : value_(std::move(initial)), version_(next_swappable_version()) {}
  [[nodiscard]] std::shared_ptr<const T> load() const { return value_.load(); }
  void store(T value) { store_shared(std::make_shared<const T>(std::move(value))); }
  void store_shared(std::shared_ptr<const T> value) {
    value_.store(std::move(value));
    version_.store(next_swappable_version(), std::memory_order_release);
  }
  // Which value is held: a number of this holder and this value alone,
  // changed after each store. A reader that keeps the copy it loaded last
  // tells by it whether that copy is still the one held, with a load of a
  // line written only by a store, where load() changes a lock and a
  // reference count that every reader shares.
  [[nodiscard]] std::uint64_t version() const noexcept { return version_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::shared_ptr<const T>> value_;
  std::atomic<std::uint64_t> version_;
};

// The value `holder` holds, as this thread loaded it last: loaded again only
// when the holder has stored another value since, or when the thread last
// read another holder. Valid until the thread's next call.
template <class T>
[[nodiscard]] const T& current_value(const Swappable<T>& holder) {
  thread_local std::uint64_t seen_version = 0;
  thread_local std::shared_ptr<const T> seen;
  const auto version = holder.version();
  if (version != seen_version || !seen) {
    seen = holder.load();
    seen_version = version;
  }
  return *seen;
}

struct GatewayCredentials {
  std::string cert_pem;
  std::string key_pem;
  std::string data_token;
  std::optional<std::string> metrics_scrape_token;
};

// Nothing when the key, the certificate or the data token is missing, not
// UTF-8 or blank.
[[nodiscard]] std::optional<GatewayCredentials> load_gateway_credentials(const std::filesystem::path& dir);

// The server's certificate chain and its key, handed to each handshake.
struct ServerLeaf {
  link::ossl::X509Ptr leaf;
  link::ossl::X509Stack chain;  // the certificates after the leaf, in file order
  link::ossl::Pkey key;
};

// Fails (TLS kind) with "no server cert in PEM", "server key not PKCS#8",
// "server key does not match the server certificate", or OpenSSL's text.
[[nodiscard]] WorkerResult<std::shared_ptr<const ServerLeaf>> load_gateway_server_cert(std::string_view cert_pem,
                                                                                       std::string_view key_pem);

// The worker CA certificates a client certificate must chain to.
struct WorkerCaSet {
  link::ossl::X509Stack roots;
};

// Fails (TLS kind) with "no worker CA cert in PEM" or "invalid worker CA: ...".
[[nodiscard]] WorkerResult<std::shared_ptr<const WorkerCaSet>> build_worker_client_verifier(std::string_view ca_pem);

using LeafHolder = Swappable<ServerLeaf>;
using VerifierHolder = Swappable<WorkerCaSet>;
using TextHolder = Swappable<std::string>;
using OptionalTextHolder = Swappable<std::optional<std::string>>;

// What a file's change test compares: the file itself, its modification time
// and size, or nothing when they cannot be read. Two absent fingerprints are
// equal. The file's identity counts because the file clock moves in ticks of
// milliseconds: a token of the same length stored within one tick of the last
// keeps time and size, but is a new file renamed over the old one.
struct CredentialFingerprint {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::uint64_t size = 0;
  bool operator==(const CredentialFingerprint&) const = default;
};
[[nodiscard]] std::optional<CredentialFingerprint> credential_fingerprint(const std::filesystem::path& path);

}  // namespace tlvn::gateway
