/*
 * Reads and writes PEM sections by searching for the marker lines of one label. Reading strips
 * white space from each body before base64 decoding, so line length and line endings do not
 * matter; writing produces a single section with fixed line breaks.
 */
#include "link/trust/pem.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace tlvn::link {
namespace {

// Drops every Unicode white-space character (line breaks, tabs, blanks of
// any kind) from an armoured body; other characters are kept as they are.
std::string strip_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    // The lead byte gives the length of the UTF-8 character, so a multi-byte blank is tested as a
    // whole: U+2003 is E2 80 83, and 0xE2 selects 3 bytes.
    const auto c = static_cast<unsigned char>(s[0]);
    std::size_t len = 1;
    if (c >= 0xc0 && c < 0xe0)
      len = 2;
    else if (c >= 0xe0 && c < 0xf0)
      len = 3;
    else if (c >= 0xf0)
      len = 4;
    // A character cut off at the end of the text must not reach past it.
    len = std::min(len, s.size());
    const auto ch = s.substr(0, len);
    if (!util::trim(ch).empty()) out.append(ch);
    s.remove_prefix(len);
  }
  return out;
}

}  // namespace

std::vector<DerBytes> load_pem_sections(std::string_view pem, std::string_view label) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  std::vector<DerBytes> out;
  std::size_t pos = 0;
  while (true) {
    const auto b = pem.find(begin, pos);
    if (b == std::string_view::npos) break;
    const auto body_start = b + begin.size();
    const auto e = pem.find(end, body_start);
    if (e == std::string_view::npos) break;
    const auto decoded = util::base64_decode(strip_white_space(pem.substr(body_start, e - body_start)));
    if (decoded) out.emplace_back(decoded->begin(), decoded->end());
    // Scanning resumes after the end marker even when the body was skipped, so one bad section
    // does not hide the next.
    pos = e + end.size();
  }
  return out;
}

std::vector<DerBytes> parse_pem_certificates(std::string_view pem) { return load_pem_sections(pem, "CERTIFICATE"); }

std::optional<DerBytes> parse_pem_private_key(std::string_view pem) {
  auto keys = load_pem_sections(pem, "PRIVATE KEY");
  if (keys.empty()) return std::nullopt;
  return std::move(keys.front());
}

std::string pem_encode(std::string_view label, const DerBytes& der) {
  const auto b64 = util::base64_encode(der);
  std::string out;
  // The 40 covers the 32 fixed marker characters and the line break of a short last line. For 100
  // base64 characters and "PRIVATE KEY" it reserves 163, and 156 are written.
  out.reserve(b64.size() + b64.size() / 64 + 2 * label.size() + 40);
  out += "-----BEGIN ";
  out += label;
  out += "-----\n";
  // The append stops at the end of the text, so 100 characters give lines of 64 and 36.
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += "-----END ";
  out += label;
  out += "-----\n";
  return out;
}

}  // namespace tlvn::link
