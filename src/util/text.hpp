#pragma once
// Small text helpers shared by several areas.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tlvn::util {

// White space as the Unicode White_Space property has it for ASCII and the
// common multi-byte spaces (what trimming of environment values expects).
[[nodiscard]] std::string_view trim(std::string_view s);
[[nodiscard]] std::optional<std::string> trim_or_none(std::optional<std::string_view> s);
[[nodiscard]] bool is_valid_utf8(std::string_view s);
[[nodiscard]] bool iequals_ascii(std::string_view a, std::string_view b);

// One line of an HTTP response head as libcurl hands it over: the status of a
// status line ("HTTP/1.1 206 Partial Content"), or the trimmed value of the
// named header field (name compared case-insensitively).
[[nodiscard]] std::optional<long> http_status_of_line(std::string_view line);
[[nodiscard]] std::optional<std::string_view> http_header_value(std::string_view line, std::string_view name);
// The C locale's white space: space, tab, newline, vertical tab, form feed, return.
[[nodiscard]] constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
[[nodiscard]] std::string to_lower_ascii(std::string_view s);

[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);
[[nodiscard]] inline std::string to_hex(std::string_view bytes) {
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
[[nodiscard]] std::optional<std::string> from_hex(std::string_view hex);

// Base64url without padding (RFC 4648 section 5); the decoder refuses padding
// and characters outside the alphabet.
[[nodiscard]] std::string base64url_encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] inline std::string base64url_encode(std::string_view bytes) {
  return base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
[[nodiscard]] std::optional<std::string> base64url_decode(std::string_view text);
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

// Text with invalid UTF-8 sequences replaced by U+FFFD (how paths are shown).
[[nodiscard]] std::string lossy_utf8(std::string_view s);

// The debug form of a text that messages quote: in double quotes, with quotes
// and backslashes escaped and control characters written as \n, \r, \t, \0
// or \u{..}.
[[nodiscard]] std::string debug_quoted(std::string_view s);

}  // namespace tlvn::util
