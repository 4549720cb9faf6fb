#pragma once
// The node's key pairs and their certificate requests (PKCS#10, PEM).
// Every key the node generates is RSA 2048 with exponent 65537, signing with
// sha256WithRSAEncryption; a stored key may also be Ed25519 or ECDSA.
#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/worker_error.hpp"
#include "link/trust/pem.hpp"

namespace tlvn::link {

class ClientKeyPair {
 public:
  ClientKeyPair(ClientKeyPair&&) noexcept;
  ClientKeyPair& operator=(ClientKeyPair&&) noexcept;
  ~ClientKeyPair();

  // PKCS#8 PrivateKeyInfo.
  [[nodiscard]] const DerBytes& pkcs8_der() const { return pkcs8_; }
  [[nodiscard]] EVP_PKEY* pkey() const { return pkey_; }
  // The digest that signs with this key; null for Ed25519 (which hashes itself).
  [[nodiscard]] const EVP_MD* digest() const { return md_; }

  // Takes ownership of `pkey`.
  static ClientKeyPair adopt(EVP_PKEY* pkey, const EVP_MD* md, DerBytes pkcs8);

 private:
  ClientKeyPair(EVP_PKEY* pkey, const EVP_MD* md, DerBytes pkcs8) : pkey_(pkey), md_(md), pkcs8_(std::move(pkcs8)) {}
  EVP_PKEY* pkey_ = nullptr;
  const EVP_MD* md_ = nullptr;
  DerBytes pkcs8_;
};

// The error text is the crypto library's; callers add their own context.
[[nodiscard]] std::expected<ClientKeyPair, std::string> generate_rsa_key_pair();
// PEM "PRIVATE KEY" (PKCS#8); the caller stores it with mode 0600.
[[nodiscard]] std::string private_key_pem(const ClientKeyPair& key);
// PEM "CERTIFICATE REQUEST": version 0, one fixed commonName that says
// nothing about the node, the key's public key, no attributes.
[[nodiscard]] WorkerResult<std::string> csr_for_key(const ClientKeyPair& key);
// Request for a stored key (renewal keeps the client key; the data gateway
// reuses its key). The first PEM section is read whatever its label.
[[nodiscard]] WorkerResult<std::string> csr_from_key_pem(std::string_view key_pem);

struct EnrollmentKeyMaterial {
  std::string key_pem;
  std::string csr_pem;
};
// A fresh client key and its request, for an enrollment request.
[[nodiscard]] WorkerResult<EnrollmentKeyMaterial> enroll_key_and_csr();

}  // namespace tlvn::link
