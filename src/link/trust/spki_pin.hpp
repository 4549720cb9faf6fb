#pragma once
// The controller pin: SHA-256 over a certificate's DER SubjectPublicKeyInfo,
// unpadded base64url (43 characters). Pins are compared as texts.
#include <openssl/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tlvn::link {

using SpkiPin = std::string;
inline constexpr std::size_t kSpkiPinLength = 43;

// None when the bytes are not an X.509 certificate.
[[nodiscard]] std::optional<SpkiPin> spki_pin_of_cert(std::span<const std::uint8_t> der);
[[nodiscard]] std::optional<SpkiPin> spki_pin_of_x509(const X509* cert);
// Pin of the first "CERTIFICATE" section; none when there is none or it does not parse.
[[nodiscard]] std::optional<SpkiPin> pem_first_cert_spki_pin(std::string_view pem);

}  // namespace tlvn::link
