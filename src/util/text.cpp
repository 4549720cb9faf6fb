/*
 * Trims, checks, encodes and picks apart byte strings, keeping no state between calls, so the
 * functions can be called in any order. Input that can't be decoded or matched comes back as an
 * empty optional, not as an exception or a partial result. The public base64 functions are thin
 * wrappers that choose an alphabet and a padding rule for one shared encoder and decoder. Header
 * parsing is built on the trimming and case-insensitive comparison here, and UTF-8 repair runs the
 * validator first and rebuilds the text only when that fails. Results typed as string_view point
 * into the caller's text, which must outlive them; the std::string results own their bytes.
 */
#include "util/text.hpp"

#include <array>
#include <charconv>

namespace tlvn::util {
namespace {

// Length of the white-space character at the front of s, 0 if none.
std::size_t leading_space_len(std::string_view s) {
  // The checks below compare UTF-8 bytes directly, without decoding. A multi-byte space cut short
  // by the end of s counts as no space, because each branch tests the size before it reads further
  // bytes.
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && s.size() >= 2 && (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xa0)) return 2;
  if (c == 0xe1 && s.size() >= 3 && static_cast<unsigned char>(s[1]) == 0x9a && static_cast<unsigned char>(s[2]) == 0x80) return 3;
  if (c == 0xe2 && s.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(s[1]), b2 = static_cast<unsigned char>(s[2]);
    // With e2 80 in front, the third byte selects U+2000 to U+200A, U+2028, U+2029 or U+202F. The
    // zero-width space U+200B (third byte 8b) is outside the range and so is not trimmed.
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf)) return 3;
    if (b1 == 0x81 && b2 == 0x9f) return 3;
  }
  if (c == 0xe3 && s.size() >= 3 && static_cast<unsigned char>(s[1]) == 0x80 && static_cast<unsigned char>(s[2]) == 0x80) return 3;
  return 0;
}

// Length of the white-space character at the back of s, 0 if none.
std::size_t trailing_space_len(std::string_view s) {
  // There is no backward decoder, so the last one, two and three bytes are each tried as a whole
  // space character. The length must equal n: a match shorter than the tail would mean that the
  // space is followed by other bytes.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    const auto tail = s.substr(s.size() - n);
    if (leading_space_len(tail) == n) {
      // Make sure tail starts at a character boundary.
      if (n == 1 || (static_cast<unsigned char>(tail[0]) & 0xc0) != 0x80) return n;
    }
  }
  return 0;
}

// A character's position is its 6-bit value, so the order must not change. The two alphabets
// differ only at positions 62 and 63.
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and emits four 6-bit characters, high bits first. One left-over
// byte gives two characters and two left-over bytes give three, with the missing low bits zero.
// The byte ff gives values 63 and 48: "_w" in the URL alphabet, "/w==" in the padded standard one.
std::string b64_encode(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = in.size() - i;
  if (rest == 1) {
    const std::uint32_t v = in[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Strict inverse of b64_encode: characters outside the alphabet, white space included, fail the
// whole decode. Empty text decodes to an empty string, which differs from nullopt.
std::optional<std::string> b64_decode(std::string_view text, const char* alphabet, bool padded) {
  std::array<int, 256> map{};
  // Unknown characters need -1 because 0 is a real value, that of 'A'.
  map.fill(-1);
  for (int i = 0; i < 64; ++i) map[static_cast<unsigned char>(alphabet[i])] = i;
  if (padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two '=' are stripped. A further one stays in the text and is refused by the map
    // lookup, as in "A===".
    std::size_t pads = 0;
    while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
    text.remove_suffix(pads);
  }
  // A single character left over carries only 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    const int v = map[static_cast<unsigned char>(ch)];
    if (v < 0) return std::nullopt;
    // Older bits may shift out of the top of acc. That loses nothing, since at most 12 bits are
    // waiting at any time and only those low bits are read.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Canonical form only: the unused low bits of the last character are zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

// Drops white space from both ends, one character per step, including the Unicode spaces known to
// leading_space_len. The result is a view into s and is empty when s is all white space.
std::string_view trim(std::string_view s) {
  while (auto n = leading_space_len(s)) s.remove_prefix(n);
  while (auto n = trailing_space_len(s)) s.remove_suffix(n);
  return s;
}

// Treats absent, empty and all-space input alike, so a returned string has at least one byte that
// is not white space.
std::optional<std::string> trim_or_none(std::optional<std::string_view> s) {
  if (!s) return std::nullopt;
  auto t = trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The lead byte gives the length and its payload bits. Each continuation byte then adds six
    // more, and the decoded value is range-checked at the end.
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Refuses overlong forms, values above U+10FFFF and surrogates. For example, c0 80 decodes to
    // 0, which would fit in one byte, and ed a0 80 decodes to d800.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += len;
  }
  return true;
}

namespace {

// The length of the well-formed character at the front of `s`, else the
// length of its maximal ill-formed prefix as a negative number (at least one
// byte): the byte ranges of Unicode's table of well-formed UTF-8 sequences,
// so overlongs, surrogates and values above U+10FFFF end the prefix where
// they become impossible.
int utf8_front(std::string_view s) {
  // Reads the first byte unchecked, so s must not be empty.
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return 1;
  int len = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    // Narrowing the second byte's range rules out overlongs (e0, f0), surrogates (ed) and values
    // past U+10FFFF (f4) without computing the code point.
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    // Input that ends mid-character reports the k good bytes seen so far, so a cut-off e2 82 gives
    // -2 and becomes one replacement.
    if (static_cast<std::size_t>(k) >= s.size()) return -k;
    const auto cc = static_cast<unsigned char>(s[k]);
    const bool ok = k == 1 ? (cc >= lo && cc <= hi) : (cc >= 0x80 && cc <= 0xbf);
    if (!ok) return -k;
  }
  return len;
}

}  // namespace

std::string lossy_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  std::size_t i = 0;
  while (i < s.size()) {
    // The result is never 0, so i advances on each pass. For e2 82 41 it is -2, which yields one
    // replacement character, and then 41 is kept as "A". For ed a0 80 it is -1 three times, giving
    // three replacements.
    const int n = utf8_front(s.substr(i));
    if (n > 0) {
      out.append(s.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      // One replacement for the whole ill-formed prefix, as decoders that
      // follow the Unicode recommendation (and browsers) do.
      out += "\xef\xbf\xbd";
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

// Folds only A to Z and ignores the locale. Bytes from 0x80 up must match exactly, so accented
// letters that differ in case are unequal.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

// Accepts both letter cases and returns raw bytes, which may include NUL. An odd length or a
// single bad digit refuses the whole input; empty input gives an empty string.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = val(hex[2 * i]), lo = val(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// The URL form neither writes nor accepts '=', while the standard form below requires padding to a
// multiple of four, so text from one pair may be refused by the other.
std::string base64url_encode(std::span<const std::uint8_t> bytes) { return b64_encode(bytes, kB64Url, false); }
std::optional<std::string> base64url_decode(std::string_view text) { return b64_decode(text, kB64Url, false); }
std::string base64_encode(std::span<const std::uint8_t> bytes) { return b64_encode(bytes, kB64, true); }
std::optional<std::string> base64_decode(std::string_view text) { return b64_decode(text, kB64, true); }

std::string debug_quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xf];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::optional<long> http_status_of_line(std::string_view line) {
  if (!line.starts_with("HTTP/")) return std::nullopt;
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  long status = 0;
  // substr stops at the end of the line, so "HTTP/2 204" without a reason phrase still gives 204.
  // If nothing follows the space, from_chars has no digits to read and the result is nullopt.
  const auto digits = line.substr(space + 1, 3);
  if (std::from_chars(digits.data(), digits.data() + digits.size(), status).ec != std::errc()) return std::nullopt;
  return status;
}

// Splits at the first colon, so "Host: a:80" yields "a:80". A matching header with no value
// returns an empty view, not nullopt. White space between the name and the colon prevents a match.
std::optional<std::string_view> http_header_value(std::string_view line, std::string_view name) {
  const auto trimmed = trim(line);
  const auto colon = trimmed.find(':');
  if (colon == std::string_view::npos || !iequals_ascii(trimmed.substr(0, colon), name)) return std::nullopt;
  return trim(trimmed.substr(colon + 1));
}

}  // namespace tlvn::util
