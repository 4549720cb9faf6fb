/*
 * Derives a certificate's pin by hashing its DER public key structure alone, so a renewed
 * certificate that keeps its key keeps its pin. PEM input is cut down to its first certificate,
 * DER is parsed to an X509, and every route ends in spki_pin_of_x509.
 */
#include "link/trust/spki_pin.hpp"

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <memory>

#include "link/trust/pem.hpp"
#include "util/digest.hpp"
#include "util/text.hpp"

namespace tlvn::link {

std::optional<SpkiPin> spki_pin_of_x509(const X509* cert) {
  if (cert == nullptr) return std::nullopt;
  const X509_PUBKEY* spki = X509_get_X509_PUBKEY(cert);
  if (spki == nullptr) return std::nullopt;
  unsigned char* der = nullptr;
  // A null out pointer makes the encoder allocate the buffer, which is freed once hashed.
  const int len = i2d_X509_PUBKEY(spki, &der);
  if (len <= 0) return std::nullopt;
  const auto digest = util::sha256(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len)));
  OPENSSL_free(der);
  return util::base64url_encode(digest);
}

std::optional<SpkiPin> spki_pin_of_cert(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  // A failed parse leaves cert null, which spki_pin_of_x509 answers with none.
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  return spki_pin_of_x509(cert.get());
}

std::optional<SpkiPin> pem_first_cert_spki_pin(std::string_view pem) {
  const auto certs = parse_pem_certificates(pem);
  if (certs.empty()) return std::nullopt;
  return spki_pin_of_cert(certs.front());
}

}  // namespace tlvn::link
