/*
 * Builds TLS client contexts that trust a server by the pin of one key in its chain instead of by
 * a CA store. During the handshake OpenSSL calls verify_server_chain, which passes the peer's
 * certificates to the PinVerifier stored in the context; that finds the pinned certificate and
 * validates the chain with it as the only anchor. A refusal's text is kept on the SSL object,
 * where pin_refusal_text reads it after the handshake has failed.
 */
#include "link/trust/pinned_tls.hpp"

#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "link/trust/openssl_util.hpp"

namespace tlvn::link {
namespace {

// OpenSSL runs these callbacks for objects whose slot was never set too; the pointer is then null
// and the delete does nothing.
void free_verifier(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<PinVerifier*>(ptr); }
void free_text(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); }

// The verifier lives exactly as long as the SSL_CTX that calls it, whoever
// holds the last reference to that context.
int verifier_index() {
  // The static is initialised once, even with several threads, so all contexts use the same slot.
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_verifier);
  return idx;
}
int refusal_index() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_text);
  return idx;
}

// Lets the verify callback tell the anchor from the leaf; both pointers are borrowed for the
// length of one validation.
struct ValidationState {
  X509* leaf;
  X509* pinned;
};

// The anchor stands for its key and subject, not for its certificate's
// validity period: dates are checked on the certificates below it only
// (unless the pinned certificate is the leaf itself).
int anchor_dates_cb(int ok, X509_STORE_CTX* ctx) {
  // OpenSSL calls this for certificates that pass as well as for errors. Returning 1 on an error
  // overrides it and lets the validation go on; 0 keeps the refusal.
  if (ok) return 1;
  const int err = X509_STORE_CTX_get_error(ctx);
  if (err != X509_V_ERR_CERT_HAS_EXPIRED && err != X509_V_ERR_CERT_NOT_YET_VALID) return 0;
  const auto* state = static_cast<const ValidationState*>(X509_STORE_CTX_get_app_data(ctx));
  X509* current = X509_STORE_CTX_get_current_cert(ctx);
  // A pinned leaf gets no exemption: its own dates must hold.
  if (state == nullptr || current == nullptr || state->pinned == state->leaf) return 0;
  return X509_cmp(current, state->pinned) == 0 ? 1 : 0;
}

// Replaces OpenSSL's built-in chain validation for the handshake. The context passed in only
// supplies the certificates the peer sent; the validation itself runs on a separate context inside
// check_server_chain.
int verify_server_chain(X509_STORE_CTX* ctx, void* arg) {
  const auto* verifier = static_cast<const PinVerifier*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  std::vector<X509*> intermediates;
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(ctx)) {
    for (int i = 0; i < sk_X509_num(sent); ++i) {
      X509* c = sk_X509_value(sent, i);
      if (i == 0 && c == leaf) continue;  // the peer chain starts with the leaf
      intermediates.push_back(c);
    }
  }
  auto verdict = verifier->check_server_chain(leaf, intermediates);
  if (verdict) {
    // The error code set here becomes the connection's verify result, so it is set on both
    // outcomes.
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
  }
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl != nullptr) {
    // Setting a slot does not free its old value, so an earlier refusal's text is deleted first.
    // The new string belongs to the SSL object and is deleted by free_text along with it.
    delete static_cast<std::string*>(SSL_get_ex_data(ssl, refusal_index()));
    SSL_set_ex_data(ssl, refusal_index(), new std::string(std::move(verdict.error())));
  }
  X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

std::expected<void, std::string> PinVerifier::check_server_chain(X509* leaf, const std::vector<X509*>& intermediates,
                                                                 std::optional<std::time_t> at) const {
  ERR_clear_error();
  X509* pinned = nullptr;
  // The leaf is looked at first, then the intermediates in the order sent; the first certificate
  // whose key has the pin becomes the anchor.
  if (leaf != nullptr && spki_pin_of_x509(leaf) == pin_) pinned = leaf;
  for (std::size_t i = 0; pinned == nullptr && i < intermediates.size(); ++i) {
    if (spki_pin_of_x509(intermediates[i]) == pin_) pinned = intermediates[i];
  }
  if (pinned == nullptr) return std::unexpected(std::string(kPinNotFound));

  // The store holds the pinned certificate alone, so no system CA can complete the chain.
  ossl::X509Store store(X509_STORE_new());
  if (!store || X509_STORE_add_cert(store.get(), pinned) != 1)
    return std::unexpected("invalid pinned CA: " + ossl::take_error_text());

  // Partial-chain mode accepts a trusted leaf without looking at its
  // signature; a pinned leaf must at least be issued and signed by itself.
  if (pinned == leaf) {
    EVP_PKEY* key = X509_get0_pubkey(leaf);
    // Issuer name and signature only: as an anchor it needs no CA key usage.
    if (X509_NAME_cmp(X509_get_issuer_name(leaf), X509_get_subject_name(leaf)) != 0 || key == nullptr ||
        X509_verify(leaf, key) != 1) {
      ERR_clear_error();
      return std::unexpected(std::string("pinned end-entity certificate is not issued by itself"));
    }
  }

  ossl::X509Stack untrusted(sk_X509_new_null());
  if (!untrusted) return std::unexpected(ossl::take_error_text());
  for (X509* c : intermediates) {
    // The anchor is already in the store and is left out of the untrusted certificates.
    if (c == nullptr || X509_cmp(c, pinned) == 0) continue;
    // The stack frees its members, so each one needs a reference of its own; if the push fails,
    // that reference is released by hand.
    if (X509_up_ref(c) != 1) continue;
    if (sk_X509_push(untrusted.get(), c) <= 0) {
      X509_free(c);
      return std::unexpected(ossl::take_error_text());
    }
  }

  ossl::X509StoreCtx ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1)
    return std::unexpected(ossl::take_error_text());
  // The chain must also be fit for a TLS server, so a leaf whose extended key usage excludes that
  // is refused.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Lets the chain end at the pinned certificate even when it is an intermediate and not a
  // self-signed root.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  // Without a given time OpenSSL checks the dates against the current clock.
  if (at) X509_VERIFY_PARAM_set_time(param, *at);
  ValidationState state{leaf, pinned};
  X509_STORE_CTX_set_app_data(ctx.get(), &state);
  X509_STORE_CTX_set_verify_cb(ctx.get(), anchor_dates_cb);
  if (X509_verify_cert(ctx.get()) != 1) {
    ERR_clear_error();
    // The reason is taken from the validation's own error code, not from the error queue, which is
    // why the queue can be emptied first.
    return std::unexpected(std::string(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()))));
  }
  return {};
}

std::expected<void, std::string> PinVerifier::check_server_chain(const DerBytes& leaf_der,
                                                                 const std::vector<DerBytes>& intermediates_der,
                                                                 std::optional<std::time_t> at) const {
  auto parse = [](const DerBytes& der) {
    const unsigned char* p = der.data();
    return ossl::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  };
  ERR_clear_error();
  // Owns the parsed certificates while the vector of plain pointers is in use; moving a handle
  // does not move the certificate it points to.
  std::vector<ossl::X509Ptr> owned;
  std::vector<X509*> intermediates;
  for (const auto& der : intermediates_der) {
    // An intermediate that cannot be parsed is left out. The chain can still pass if it does not
    // need that certificate.
    if (auto c = parse(der)) {
      intermediates.push_back(c.get());
      owned.push_back(std::move(c));
    }
  }
  // Drops the errors of skipped intermediates so that the text below describes the leaf only.
  ERR_clear_error();
  auto leaf = parse(leaf_der);
  if (!leaf) {
    // The pin walk comes first: a chain without the pin is refused as such.
    bool found = false;
    for (X509* c : intermediates) found = found || spki_pin_of_x509(c) == pin_;
    if (!found) return std::unexpected(std::string(kPinNotFound));
    return std::unexpected("bad end-entity certificate: " + ossl::take_error_text());
  }
  return check_server_chain(leaf.get(), intermediates, at);
}

// Contexts are reference counted: this gives up one reference, and connections created from the
// context keep it, and its verifier, alive.
PinnedTlsConfig::~PinnedTlsConfig() { SSL_CTX_free(ctx_); }

WorkerResult<PinnedTlsConfigPtr> build_pinned_tls_client_config(std::string_view pin,
                                                                const std::optional<ClientIdentity>& identity) {
  ERR_clear_error();
  auto tls_error = [] { return std::unexpected(WorkerError::tls(ossl::take_error_text())); };
  ossl::SslCtx ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return tls_error();
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1)
    return tls_error();
  if (auto applied = apply_pinned_tls_client(ctx.get(), pin, identity); !applied) {
    return std::unexpected(std::move(applied).error());
  }
  // The context is released only here, so each earlier return frees it through the handle.
  return PinnedTlsConfigPtr(new PinnedTlsConfig(ctx.release(), SpkiPin(pin), identity.has_value()));
}

// Configures a context that stays the caller's property. After a failure, whatever was already set
// remains on it.
WorkerResult<void> apply_pinned_tls_client(SSL_CTX* ctx_handle, std::string_view pin,
                                           const std::optional<ClientIdentity>& identity) {
  ERR_clear_error();
  auto tls_error = [] { return std::unexpected(WorkerError::tls(ossl::take_error_text())); };
  // Has no destructor, so leaving this function does not free the caller's context.
  struct Borrowed {
    SSL_CTX* p;
    [[nodiscard]] SSL_CTX* get() const { return p; }
  } ctx{ctx_handle};

  auto verifier = std::make_unique<PinVerifier>(SpkiPin(pin));
  // The slot takes ownership. If setting it fails, the unique_ptr still deletes the verifier; once
  // it has succeeded, release() only hands the same pointer to the callback.
  if (SSL_CTX_set_ex_data(ctx.get(), verifier_index(), verifier.get()) != 1) return tls_error();
  SSL_CTX_set_cert_verify_callback(ctx.get(), verify_server_chain, verifier.release());
  // Without SSL_VERIFY_PEER a client would carry on with the handshake even after the callback had
  // refused the chain.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  if (identity) {
    if (identity->chain.empty()) return std::unexpected(WorkerError::tls("client certificate chain is empty"));
    // Entry 0 must be the client's own certificate and the rest its issuers. The context takes its
    // own reference to each, so the local handle may free it at the end of the turn.
    for (std::size_t i = 0; i < identity->chain.size(); ++i) {
      const unsigned char* p = identity->chain[i].data();
      ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(identity->chain[i].size())));
      if (!cert) return tls_error();
      const int ok =
          i == 0 ? SSL_CTX_use_certificate(ctx.get(), cert.get()) : SSL_CTX_add1_chain_cert(ctx.get(), cert.get());
      if (ok != 1) return tls_error();
    }
    const unsigned char* p = identity->pkcs8_key.data();
    ossl::P8Info p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(identity->pkcs8_key.size())));
    ossl::Pkey key(p8 ? EVP_PKCS82PKEY(p8.get()) : nullptr);
    // The key is set after the certificate because the final check compares the two; a key that
    // does not belong to entry 0 is an error.
    if (!key || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1)
      return tls_error();
  }
  return {};
}

// Returns a copy, so the text stays usable after the SSL object is freed. Nothing is returned when
// the verifier recorded no refusal on this connection, for instance when the handshake failed for
// another reason.
std::optional<std::string> pin_refusal_text(const SSL* ssl) {
  if (ssl == nullptr) return std::nullopt;
  const auto* text = static_cast<const std::string*>(SSL_get_ex_data(ssl, refusal_index()));
  if (text == nullptr) return std::nullopt;
  return *text;
}

}  // namespace tlvn::link
