#pragma once
// PEM armour: reading the sections of one label out of a text, and writing one
// section in the layout the controller and OpenSSL tools expect.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tlvn::link {

using DerBytes = std::vector<std::uint8_t>;

// The DER of every section "-----BEGIN <label>-----" ... "-----END <label>-----"
// in text order. Never fails: a section whose body is not canonical base64 is
// skipped, and the scan stops at a begin marker without its end marker.
[[nodiscard]] std::vector<DerBytes> load_pem_sections(std::string_view pem, std::string_view label);

[[nodiscard]] std::vector<DerBytes> parse_pem_certificates(std::string_view pem);
// The first unencrypted PKCS#8 key ("PRIVATE KEY"); "RSA PRIVATE KEY" and
// "EC PRIVATE KEY" blocks are not read.
[[nodiscard]] std::optional<DerBytes> parse_pem_private_key(std::string_view pem);

// "-----BEGIN <label>-----\n", base64 in 64-column lines, "-----END <label>-----\n".
[[nodiscard]] std::string pem_encode(std::string_view label, const DerBytes& der);

}  // namespace tlvn::link
