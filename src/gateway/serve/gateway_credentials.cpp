/*
 * Turns the gateway's credential files into checked, ready-to-use values. Loading has two stages:
 * load_gateway_credentials reads the files as text, and load_gateway_server_cert and
 * build_worker_client_verifier parse PEM text into OpenSSL objects. Each stage returns either a
 * finished result or a failure, so a caller never gets a half-built one. The objects come back as
 * shared pointers to const, the form that Swappable::store_shared takes.
 */
#include "gateway/serve/gateway_credentials.hpp"

#include <sys/stat.h>

#include "link/trust/pem.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"

namespace tlvn::gateway {

namespace ossl = link::ossl;

namespace {

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  auto text = util::read_file(path);
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// Blankness is tested on a trimmed copy, but the text is returned as read: a file holding only a
// newline is refused, while a PEM file keeps its last newline.
std::optional<std::string> read_required(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text || util::trim(*text).empty()) return std::nullopt;
  return text;
}

std::optional<std::string> read_token(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  // A token file holding "abc" and a newline yields "abc".
  const auto trimmed = util::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

ossl::X509Ptr x509_from_der(const link::DerBytes& der) {
  // d2i_X509 moves the pointer it is given past what it parsed, so it gets a local copy. It
  // returns null on bad DER, which callers see as an empty X509Ptr.
  const unsigned char* p = der.data();
  return ossl::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace

std::uint64_t next_swappable_version() noexcept {
  // Never 0, which a reader that has loaded nothing yet holds.
  static std::atomic<std::uint64_t> last{0};
  // fetch_add returns the value before the addition, so the first call gives 1. Relaxed order is
  // enough for unique numbers; Swappable's release store does the publishing.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::optional<GatewayCredentials> load_gateway_credentials(const std::filesystem::path& dir) {
  GatewayCredentials creds;
  auto key = read_required(dir / kGatewayKeyFile);
  auto cert = read_required(dir / kGatewayCertFile);
  auto token = read_token(dir / kDataTokenFile);
  if (!key || !cert || !token) return std::nullopt;
  creds.key_pem = std::move(*key);
  creds.cert_pem = std::move(*cert);
  creds.data_token = std::move(*token);
  // Optional: a missing, blank or non-UTF-8 file leaves this empty and the load still succeeds.
  creds.metrics_scrape_token = read_token(dir / kMetricsScrapeTokenFile);
  return creds;
}

WorkerResult<std::shared_ptr<const ServerLeaf>> load_gateway_server_cert(std::string_view cert_pem,
                                                                         std::string_view key_pem) {
  const auto certs = link::parse_pem_certificates(cert_pem);
  if (certs.empty()) return std::unexpected(WorkerError::tls("no server cert in PEM"));
  const auto key_der = link::parse_pem_private_key(key_pem);
  if (!key_der) return std::unexpected(WorkerError::tls("server key not PKCS#8"));

  auto leaf = std::make_shared<ServerLeaf>();
  leaf->chain.reset(sk_X509_new_null());
  for (std::size_t i = 0; i < certs.size(); ++i) {
    auto x = x509_from_der(certs[i]);
    if (!x) return std::unexpected(WorkerError::tls(ossl::take_error_text("unparsable server certificate")));
    // With three certificates, index 0 becomes the leaf and 1 and 2 go to the chain in that order.
    if (i == 0) {
      leaf->leaf = std::move(x);
    } else if (sk_X509_push(leaf->chain.get(), x.get()) > 0) {
      (void)x.release();
    }
  }
  const unsigned char* p = key_der->data();
  leaf->key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_der->size())));
  if (!leaf->key) return std::unexpected(WorkerError::tls(ossl::take_error_text("unusable server key")));
  // A leaf whose key is not ours would fail every handshake; refuse it here
  // so a reload keeps the working leaf instead.
  if (X509_check_private_key(leaf->leaf.get(), leaf->key.get()) != 1) {
    // The failed check leaves its error on this thread's OpenSSL queue, where a later
    // take_error_text could pick it up.
    ERR_clear_error();
    return std::unexpected(WorkerError::tls("server key does not match the server certificate"));
  }
  return std::shared_ptr<const ServerLeaf>(std::move(leaf));
}

WorkerResult<std::shared_ptr<const WorkerCaSet>> build_worker_client_verifier(std::string_view ca_pem) {
  const auto certs = link::parse_pem_certificates(ca_pem);
  if (certs.empty()) return std::unexpected(WorkerError::tls("no worker CA cert in PEM"));
  auto set = std::make_shared<WorkerCaSet>();
  set->roots.reset(sk_X509_new_null());
  // One unparsable certificate fails the whole set.
  for (const auto& der : certs) {
    auto x = x509_from_der(der);
    if (!x) return std::unexpected(WorkerError::tls("invalid worker CA: " + ossl::take_error_text()));
    // The push returns the new count, or 0 on failure, and takes no reference: x gives up
    // ownership only after it succeeds.
    if (sk_X509_push(set->roots.get(), x.get()) <= 0) {
      return std::unexpected(WorkerError::tls("client verifier: " + ossl::take_error_text()));
    }
    (void)x.release();
  }
  return std::shared_ptr<const WorkerCaSet>(std::move(set));
}

std::optional<CredentialFingerprint> credential_fingerprint(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows symbolic links, so the fingerprint is that of the target.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return CredentialFingerprint{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                               static_cast<std::int64_t>(st.st_mtim.tv_sec),
                               static_cast<std::int64_t>(st.st_mtim.tv_nsec), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace tlvn::gateway
