#pragma once
// Input shaping while a controller connection is set up: the entries of
// TLVN_HTTP_FORWARD_ALLOWED_HOSTS, and the UTF-16 length limits applied to
// the texts and labels sent at registration.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tlvn::link {

struct ForwardHostEntry {
  std::string host;  // as written (no case change, no brackets)
  bool has_port = false;
  std::uint16_t port = 0;  // meaningful only with has_port
  bool operator==(const ForwardHostEntry&) const = default;
};

// One comma-separated piece: trimmed; none when nothing is left. Handles
// "host", "host:port", "[v6]", "[v6]:port" and bare IPv6 (several colons).
[[nodiscard]] std::optional<ForwardHostEntry> parse_host_and_port(std::string_view piece);
// Every entry of the variable's value, in order, duplicates kept.
[[nodiscard]] std::vector<ForwardHostEntry> parse_forward_allowed_hosts(std::string_view value);
// The entries of TLVN_HTTP_FORWARD_ALLOWED_HOSTS; empty when unset or not UTF-8.
[[nodiscard]] std::vector<ForwardHostEntry> forward_allowed_hosts_from_env();

inline constexpr std::size_t kMaxRegisterLabels = 32;
inline constexpr std::size_t kLabelKeyLimitUnits = 64;  // a key must count fewer units
inline constexpr std::size_t kLabelValueUnits = 253;
inline constexpr std::size_t kHostNameUnits = 253;  // host name and display name
inline constexpr std::size_t kServerFactUnits = 512;

// Length in UTF-16 code units (1 per character up to U+FFFF, 2 above).
[[nodiscard]] std::size_t utf16_units(std::string_view utf8);
// The longest prefix of whole characters that counts at most `limit` units.
[[nodiscard]] std::string truncate_utf16_units(std::string_view utf8, std::size_t limit);

// The labels sent at registration: the first 32 whose key is not empty and
// counts fewer than 64 units, in ascending key order, values cut to 253 units.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> register_labels(
    const std::map<std::string, std::string>& labels);

}  // namespace tlvn::link
