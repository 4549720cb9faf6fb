#pragma once
// What the staging end-to-end tests share: a command reply as one line, and
// the peer file route's path of a file.
#include <cctype>
#include <nlohmann/json.hpp>
#include <string>

namespace tlvn::staging_e2e {

// "ok: DATA" for a success, else the reply's error text.
inline std::string outcome(const nlohmann::ordered_json& reply) {
  if (reply.value("success", false)) return "ok: " + reply["data"].dump();
  return reply.value("error", std::string("no reply"));
}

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
