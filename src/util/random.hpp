#pragma once
// Cryptographic randomness (OpenSSL's generator).
#include <cstddef>
#include <expected>
#include <string>

namespace tlvn::util {

// Fills buf from the cryptographic random source; false when it fails.
[[nodiscard]] bool random_bytes(void* buf, std::size_t len);
// n random bytes as 2n lower-case hex digits; aborts if the source fails.
[[nodiscard]] std::string random_hex(std::size_t n);
// A version-4 UUID in its 36-character lower-case text form, or nothing when
// the random source fails.
[[nodiscard]] std::expected<std::string, std::string> new_uuid_v4();
// Formats 16 bytes as a version-4 UUID (sets the version and variant bits).
[[nodiscard]] std::string format_uuid_v4(unsigned char bytes[16]);

}  // namespace tlvn::util
