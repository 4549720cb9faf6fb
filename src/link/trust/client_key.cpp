/*
 * Makes the node's private keys and the certificate requests signed with them. A key is either
 * generated here or read back from stored PEM; both ways end in a ClientKeyPair, which holds the
 * OpenSSL key, its signing digest and its PKCS#8 bytes, and csr_for_key builds the request from
 * that. Public functions that call OpenSSL directly empty the thread's error queue first, so that
 * the error text they return concerns their own calls.
 */
#include "link/trust/client_key.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "link/trust/openssl_util.hpp"

namespace tlvn::link {
namespace {

// The request's subject only has to be well formed; the controller takes the
// node's identity from the enrollment context, never from this name.
constexpr const char* kRequestCommonName = "tolvane worker key";

std::expected<DerBytes, std::string> pkcs8_of(EVP_PKEY* pkey) {
  ossl::P8Info p8(EVP_PKEY2PKCS8(pkey));
  if (!p8) return std::unexpected(ossl::take_error_text());
  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, and it must be freed here once
  // the bytes are copied.
  const int len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
  if (len <= 0) return std::unexpected(ossl::take_error_text());
  DerBytes out(der, der + len);
  // The buffer holds private key bytes, so it is wiped as it is freed.
  OPENSSL_clear_free(der, static_cast<std::size_t>(len));
  return out;
}

// The signing digest for the kinds of stored key that are accepted, in the
// order they are tried: Ed25519, ECDSA on P-256, P-384, P-521, then RSA.
std::optional<const EVP_MD*> digest_for(EVP_PKEY* pkey) {
  switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_ED25519:
      // An engaged optional holding null, which differs from nullopt: the key is accepted and
      // signs without a separate digest.
      return nullptr;
    case EVP_PKEY_EC: {
      char group[64] = {};
      std::size_t len = 0;
      if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1)
        return std::nullopt;
      const std::string_view g(group, len);
      // The group name may be OpenSSL's short name or the NIST name, so both spellings are
      // matched.
      if (g == SN_X9_62_prime256v1 || g == "P-256") return EVP_sha256();
      if (g == SN_secp384r1 || g == "P-384") return EVP_sha384();
      if (g == SN_secp521r1 || g == "P-521") return EVP_sha512();
      return std::nullopt;
    }
    case EVP_PKEY_RSA:
      return EVP_sha256();
    default:
      return std::nullopt;
  }
}

}  // namespace

// The source is left with a null key, and EVP_PKEY_free ignores null, so the key is freed exactly
// once.
ClientKeyPair::ClientKeyPair(ClientKeyPair&& o) noexcept
    : pkey_(std::exchange(o.pkey_, nullptr)), md_(o.md_), pkcs8_(std::move(o.pkcs8_)) {}

ClientKeyPair& ClientKeyPair::operator=(ClientKeyPair&& o) noexcept {
  // Without this test a self-assignment would free the key and then keep the dangling pointer.
  if (this != &o) {
    EVP_PKEY_free(pkey_);
    pkey_ = std::exchange(o.pkey_, nullptr);
    md_ = o.md_;
    pkcs8_ = std::move(o.pkcs8_);
  }
  return *this;
}

ClientKeyPair::~ClientKeyPair() {
  EVP_PKEY_free(pkey_);
  // Overwrites the private key bytes before the vector gives its memory back.
  OPENSSL_cleanse(pkcs8_.data(), pkcs8_.size());
}

ClientKeyPair ClientKeyPair::adopt(EVP_PKEY* pkey, const EVP_MD* md, DerBytes pkcs8) {
  return ClientKeyPair(pkey, md, std::move(pkcs8));
}

std::expected<ClientKeyPair, std::string> generate_rsa_key_pair() {
  ERR_clear_error();
  // EVP_RSA_gen uses the public exponent 65537.
  ossl::Pkey pkey(EVP_RSA_gen(2048));
  if (!pkey) return std::unexpected(ossl::take_error_text());
  auto der = pkcs8_of(pkey.get());
  if (!der) return std::unexpected(der.error());
  // Ownership passes from the handle to the pair only once the encoding has succeeded; an earlier
  // return lets the handle free the key.
  return ClientKeyPair::adopt(pkey.release(), EVP_sha256(), std::move(*der));
}

std::string private_key_pem(const ClientKeyPair& key) { return pem_encode("PRIVATE KEY", key.pkcs8_der()); }

WorkerResult<std::string> csr_for_key(const ClientKeyPair& key) {
  ERR_clear_error();
  ossl::X509Req req(X509_REQ_new());
  // The name belongs to the request and is filled in place, so it is not freed separately.
  X509_NAME* subject = req ? X509_REQ_get_subject_name(req.get()) : nullptr;
  if (!req || subject == nullptr || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1 ||
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(kRequestCommonName), -1, -1, 0) != 1 ||
      X509_REQ_set_pubkey(req.get(), key.pkey()) != 1) {
    return std::unexpected(WorkerError::cert_generation("csr params: " + ossl::take_error_text()));
  }
  // No attributes are added: the request asks for no names, usages or
  // extensions, and OpenSSL writes the attribute set as an empty [0].
  ossl::MdCtx md(EVP_MD_CTX_new());
  // The digest may be null here, which is the form Ed25519 signing requires. X509_REQ_sign_ctx
  // returns the signature's size, so success is any positive value rather than 1.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, key.digest(), nullptr, key.pkey()) != 1 ||
      X509_REQ_sign_ctx(req.get(), md.get()) <= 0) {
    return std::unexpected(WorkerError::cert_generation("csr sign: " + ossl::take_error_text()));
  }
  unsigned char* der = nullptr;
  const int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) return std::unexpected(WorkerError::cert_generation("csr sign: " + ossl::take_error_text()));
  const DerBytes bytes(der, der + len);
  OPENSSL_free(der);
  return pem_encode("CERTIFICATE REQUEST", bytes);
}

// Only the PKCS#8 structure is parsed. A section in another encoding, such as a traditional RSA
// key, is read as PEM but then fails with "could not parse key pair".
WorkerResult<std::string> csr_from_key_pem(std::string_view key_pem) {
  ERR_clear_error();
  auto fail = [](std::string why) { return std::unexpected(WorkerError::cert_generation("load key: " + why)); };
  // The BIO reads straight from the caller's memory without copying, so key_pem has to stay valid
  // while it is in use.
  ossl::Bio bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  if (!bio) return fail(ossl::take_error_text());
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return fail(ossl::take_error_text("no PEM section"));
  OPENSSL_free(name);
  OPENSSL_free(header);
  // The decoder advances the pointer it is given, so a copy is passed and `data` still marks the
  // start for the free below.
  const unsigned char* p = data;
  ossl::P8Info p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
  OPENSSL_clear_free(data, static_cast<std::size_t>(len));
  ossl::Pkey pkey(p8 ? EVP_PKCS82PKEY(p8.get()) : nullptr);
  const auto md = pkey ? digest_for(pkey.get()) : std::nullopt;
  if (!pkey || !md) {
    // The fixed message replaces OpenSSL's reasons, so these are dropped rather than left for a
    // later call to report.
    ERR_clear_error();
    return fail("could not parse key pair");
  }
  auto der = pkcs8_of(pkey.get());
  if (!der) return fail(der.error());
  return csr_for_key(ClientKeyPair::adopt(pkey.release(), *md, std::move(*der)));
}

// Both texts come from the same pair, so the certificate issued for the request will match the
// returned key.
WorkerResult<EnrollmentKeyMaterial> enroll_key_and_csr() {
  auto key = generate_rsa_key_pair();
  if (!key) return std::unexpected(WorkerError::cert_generation("keypair: " + key.error()));
  TLVN_TRY(csr, csr_for_key(*key));
  return EnrollmentKeyMaterial{private_key_pem(*key), std::move(csr)};
}

}  // namespace tlvn::link
