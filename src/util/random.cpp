/*
 * Draws random bytes from OpenSSL and writes them as hex or UUID text. When the source fails,
 * random_hex ends the process while new_uuid_v4 returns an error.
 */
#include "util/random.hpp"

#include <openssl/rand.h>

#include <cstdlib>

#include "util/text.hpp"

namespace tlvn::util {

bool random_bytes(void* buf, std::size_t len) {
  return RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(len)) == 1;
}

std::string random_hex(std::size_t n) {
  std::string bytes(n, '\0');
  if (!random_bytes(bytes.data(), n)) std::abort();
  return to_hex(bytes);
}

std::string format_uuid_v4(unsigned char b[16]) {
  // Changes the caller's array in place: 0xff in byte 6 becomes 0x4f, and in byte 8 becomes 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  const std::string hex = to_hex(std::span<const std::uint8_t>(b, 16));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

std::expected<std::string, std::string> new_uuid_v4() {
  unsigned char b[16];
  if (!random_bytes(b, sizeof b)) return std::unexpected(std::string("random source failed"));
  return format_uuid_v4(b);
}

}  // namespace tlvn::util
