/*
 * Builds X.509 certificates in memory with OpenSSL and returns them as PEM text. All of them come
 * from make_cert, which the constructor calls first to create the self-signed CA and the issue
 * methods then call with that CA's certificate and key. Signing a request takes the same path, but
 * with the requester's public key in place of a new one. Failed checks surface as
 * std::runtime_error.
 */
#include "fake_controller/test_pki.hpp"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

namespace tlvn::testing {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using CertPtr = std::unique_ptr<X509, X509Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// The context carries issuer and subject because values such as "hash" and "keyid:always" are
// computed from those certificates. The subject's public key must therefore be set before this is
// called.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, value);
  // X509_add_ext stores a copy, so the extension is still ours to free. Position -1 appends it.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The data pointer refers to the BIO's own buffer, so the text is copied out before BIO_free.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);  // PKCS#8
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

struct Issued {
  CertPtr cert;
  PkeyPtr key;
};

// A null issuer_cert and issuer_key make the certificate self-signed, and a null subject_key
// generates a new P-256 key. A null eku or san leaves that extension out.
Issued make_cert(const std::string& cn, bool ca, X509* issuer_cert, EVP_PKEY* issuer_key, const char* eku,
                 const char* san, const char* second_san = nullptr, EVP_PKEY* subject_key = nullptr) {
  // The counter is shared by every TestPki in the process, so no two certificates get the same
  // serial; the first is 5001.
  static std::atomic<long> serial = 5000;
  Issued out;
  if (subject_key != nullptr) {
    // out.key frees one reference when destroyed, so an extra one is taken here and the caller
    // keeps its own.
    EVP_PKEY_up_ref(subject_key);
    out.key.reset(subject_key);
  } else {
    out.key.reset(EVP_EC_gen("P-256"));
  }
  check(out.key != nullptr, "key generation");
  out.cert.reset(X509_new());
  X509* c = out.cert.get();
  X509_set_version(c, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(c), ++serial);
  // Validity starts an hour in the past, so a slightly slow clock still accepts the certificate,
  // and ends 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400L * 30);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* issuer = issuer_cert != nullptr ? issuer_cert : c;
  X509_set_issuer_name(c, X509_get_subject_name(issuer));
  X509_set_pubkey(c, out.key.get());
  add_ext(c, issuer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_ext(c, issuer, NID_subject_key_identifier, "hash");
  // The identifier is copied from the issuer's subject key identifier, which make_cert puts in
  // every certificate, the CA's included.
  if (issuer_cert != nullptr) add_ext(c, issuer, NID_authority_key_identifier, "keyid:always");
  add_ext(c, issuer, NID_key_usage,
          ca ? "critical,keyCertSign,cRLSign,digitalSignature" : "critical,digitalSignature,keyEncipherment");
  if (eku != nullptr) add_ext(c, issuer, NID_ext_key_usage, eku);
  if (san != nullptr) add_ext(c, issuer, NID_subject_alt_name, san);
  if (second_san != nullptr) add_ext(c, issuer, NID_subject_alt_name, second_san);
  // The signature covers all the fields above, so this must stay the last step. X509_sign returns
  // the signature's length, or 0 on failure.
  check(X509_sign(c, issuer_key != nullptr ? issuer_key : out.key.get(), EVP_sha256()) > 0, "signing");
  return out;
}

}  // namespace

struct TestPki::Impl {
  Issued ca;
  std::string ca_pem;
};

TestPki::TestPki() : impl_(std::make_unique<Impl>()) {
  impl_->ca = make_cert("fake controller CA", true, nullptr, nullptr, nullptr, nullptr);
  impl_->ca_pem = cert_pem(impl_->ca.cert.get());
}

TestPki::~TestPki() = default;

const std::string& TestPki::ca_pem() const { return impl_->ca_pem; }
std::string TestPki::ca_key_pem() const { return key_pem(impl_->ca.key.get()); }

CertAndKey TestPki::issue_server(const std::string& cn) const {
  auto leaf =
      make_cert(cn, false, impl_->ca.cert.get(), impl_->ca.key.get(), "serverAuth", "DNS:localhost,IP:127.0.0.1");
  return {cert_pem(leaf.cert.get()), key_pem(leaf.key.get())};
}

CertAndKey TestPki::issue_client(const std::string& cn) const {
  auto leaf = make_cert(cn, false, impl_->ca.cert.get(), impl_->ca.key.get(), "clientAuth", nullptr);
  return {cert_pem(leaf.cert.get()), key_pem(leaf.key.get())};
}

CertAndKey TestPki::issue_client_with_uris(const std::string& cn, const std::vector<std::string>& uris) const {
  std::string san;
  // The URIs a and b give "URI:a,URI:b". An empty list leaves san empty, and the certificate then
  // has no subjectAltName.
  for (const auto& uri : uris) san += (san.empty() ? "URI:" : ",URI:") + uri;
  auto leaf = make_cert(cn, false, impl_->ca.cert.get(), impl_->ca.key.get(), "clientAuth",
                        san.empty() ? nullptr : san.c_str());
  return {cert_pem(leaf.cert.get()), key_pem(leaf.key.get())};
}

CertAndKey TestPki::issue_client_with_two_san_extensions(const std::string& cn, const std::string& uri_a,
                                                         const std::string& uri_b) const {
  const std::string a = "URI:" + uri_a;
  const std::string b = "URI:" + uri_b;
  auto leaf = make_cert(cn, false, impl_->ca.cert.get(), impl_->ca.key.get(), "clientAuth", a.c_str(), b.c_str());
  return {cert_pem(leaf.cert.get()), key_pem(leaf.key.get())};
}

// Only the public key is taken from the request; the name comes from cn and the SANs are fixed
// here, whatever the request asks for. The private half stays with the requester, so only a
// certificate is returned.
std::string TestPki::sign_server_csr(const std::string& csr_pem, const std::string& cn) const {
  BIO* bio = BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  check(req != nullptr, "certificate request");
  PkeyPtr key(X509_REQ_get_pubkey(req));
  X509_REQ_free(req);
  check(key != nullptr, "certificate request key");
  auto leaf = make_cert(cn, false, impl_->ca.cert.get(), impl_->ca.key.get(), "serverAuth",
                        "DNS:localhost,IP:127.0.0.1", nullptr, key.get());
  return cert_pem(leaf.cert.get());
}

CertAndKey self_signed(const std::string& cn, bool ca) {
  // A CA gets no extended key usage; a leaf gets both purposes, so it can stand on either side of
  // a connection.
  auto cert = make_cert(cn, ca, nullptr, nullptr, ca ? nullptr : "clientAuth,serverAuth", nullptr);
  return {cert_pem(cert.cert.get()), key_pem(cert.key.get())};
}

}  // namespace tlvn::testing
