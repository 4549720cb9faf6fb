#pragma once
// What the staging end-to-end tests share: their node (a worker with its
// primary cache in the test's folder), a command reply as one line, and the
// peer file route's path of a file.
#include <cctype>
#include <string>

#include "enrolled_worker/cache_node.hpp"

namespace tlvn::staging_e2e {

using testing::outcome;

// The peer file route's encoding: every byte but letters, digits and "/" as %XX.
inline std::string peer_path(const std::string& rel) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "/files/";
  for (const char ch : rel) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '/' || std::isalnum(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace tlvn::staging_e2e
