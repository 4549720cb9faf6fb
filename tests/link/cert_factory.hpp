/*
 * Turns a Spec into a signed X.509 certificate with its key. The function mint works in a fixed
 * order: key, names and validity, extensions, then the signature, which covers all the rest. The
 * two helpers fill in a Spec for a CA or a leaf, and the result of one call can be the issuer of
 * the next, which makes a chain. The issuer is only read through a raw pointer, so it must live
 * until the call returns.
 */
#pragma once
// Certificates minted in memory for the trust tests: CAs, leaves with chosen
// validity and extended key usage, and their PEM forms.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <optional>
#include <string>
#include <vector>

#include "link/trust/openssl_util.hpp"
#include "link/trust/pem.hpp"

namespace tlvn::link::testcerts {

struct Minted {
  ossl::X509Ptr cert;
  ossl::Pkey key;

  [[nodiscard]] DerBytes der() const {
    unsigned char* p = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself and returns its length, so the
    // bytes are copied out and the buffer is released with OPENSSL_free.
    const int n = i2d_X509(cert.get(), &p);
    DerBytes out(p, p + n);
    OPENSSL_free(p);
    return out;
  }
  [[nodiscard]] std::string pem() const { return pem_encode("CERTIFICATE", der()); }
  [[nodiscard]] DerBytes key_der() const {
    // PKCS#8 is the form that the unencrypted "PRIVATE KEY" label stands for.
    ossl::P8Info p8(EVP_PKEY2PKCS8(key.get()));
    unsigned char* p = nullptr;
    const int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p);
    DerBytes out(p, p + n);
    OPENSSL_free(p);
    return out;
  }
  [[nodiscard]] std::string key_pem() const { return pem_encode("PRIVATE KEY", key_der()); }
};

struct Spec {
  std::string cn;
  bool ca = false;
  const Minted* issuer = nullptr;  // self-signed when null
  long not_before = -3600;         // seconds from now
  long not_after = 86400;
  // This and san are written for leaves only; mint skips both when ca is set.
  std::optional<std::string> eku = "serverAuth";  // extendedKeyUsage value, none when empty
  std::optional<std::string> san = "DNS:controller.test";
  // Use this key instead of a new one (a second certificate for the same key).
  const EVP_PKEY* reuse_key = nullptr;
  // The issuer name to write instead of the issuer's subject (forged chains).
  std::optional<std::string> issuer_cn;
};

// Returns void because ASSERT_NE needs it; after a failure mint still goes on. The certificate
// takes a copy of the extension, so the original is freed here.
inline void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

inline Minted mint(const Spec& spec) {
  // Gives each certificate of the process its own serial number, starting at 1001.
  static long serial = 1000;
  Minted m;
  if (spec.reuse_key != nullptr) {
    // The smart pointer will release one reference, so one is added for it; the earlier owner
    // keeps its own.
    EVP_PKEY_up_ref(const_cast<EVP_PKEY*>(spec.reuse_key));
    m.key.reset(const_cast<EVP_PKEY*>(spec.reuse_key));
  } else {
    m.key.reset(EVP_EC_gen("P-256"));
  }
  m.cert.reset(X509_new());
  X509* c = m.cert.get();
  X509_set_version(c, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(c), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(c), spec.not_before);
  X509_gmtime_adj(X509_getm_notAfter(c), spec.not_after);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(spec.cn.c_str()), -1, -1,
                             0);
  X509* issuer = spec.issuer ? spec.issuer->cert.get() : c;
  // Only the written name changes. The signature below still comes from the real issuer's key, so
  // name and signer disagree.
  if (spec.issuer_cn) {
    ossl::Deleter<X509_NAME_free> d;
    X509_NAME* in = X509_NAME_new();
    X509_NAME_add_entry_by_txt(in, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(spec.issuer_cn->c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(c, in);
    d(in);
  } else {
    X509_set_issuer_name(c, X509_get_subject_name(issuer));
  }
  // The key must be set before the extensions, since the "hash" identifier is computed from it.
  X509_set_pubkey(c, m.key.get());
  add_ext(c, issuer, NID_basic_constraints, spec.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_ext(c, issuer, NID_subject_key_identifier, "hash");
  if (spec.ca)
    add_ext(c, issuer, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  else
    add_ext(c, issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  if (spec.eku && !spec.ca) add_ext(c, issuer, NID_ext_key_usage, *spec.eku);
  if (spec.san && !spec.ca) add_ext(c, issuer, NID_subject_alt_name, *spec.san);
  EVP_PKEY* signer = spec.issuer ? spec.issuer->key.get() : m.key.get();
  // X509_sign returns the signature's size, or 0 on failure.
  EXPECT_GT(X509_sign(c, signer, EVP_sha256()), 0);
  return m;
}

inline Minted mint_ca(const std::string& cn, long not_after = 86400 * 30, const Minted* issuer = nullptr) {
  return mint(Spec{.cn = cn, .ca = true, .issuer = issuer, .not_after = not_after});
}

inline Minted mint_leaf(const std::string& cn, const Minted& issuer, std::optional<std::string> eku = "serverAuth") {
  return mint(Spec{.cn = cn, .issuer = &issuer, .eku = std::move(eku)});
}

}  // namespace tlvn::link::testcerts
