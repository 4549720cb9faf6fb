/*
 * Turns the comma-separated forward host setting into host and optional port entries, and cuts
 * registration texts by UTF-16 length. The list parser hands each piece to the single-entry parser
 * and drops the blank ones. The label filter relies on the two UTF-16 helpers, which step through
 * UTF-8 by lead byte without validating it. Nothing here keeps state between calls.
 */
#include "link/session/registration_limits.hpp"

#include <algorithm>

#include "link/session/controller_url.hpp"
#include "util/env.hpp"
#include "util/text.hpp"

namespace tlvn::link {
namespace {

// Byte length of the UTF-8 character starting with `lead` (1 for a stray byte).
std::size_t char_len(unsigned char lead) {
  if (lead >= 0xf0) return 4;
  if (lead >= 0xe0) return 3;
  if (lead >= 0xc0) return 2;
  return 1;
}

}  // namespace

std::optional<ForwardHostEntry> parse_host_and_port(std::string_view piece) {
  piece = util::trim(piece);
  if (piece.empty()) return std::nullopt;
  if (piece.starts_with('[')) {
    const auto rest = piece.substr(1);
    if (const auto close = rest.find("]:"); close != std::string_view::npos) {
      ForwardHostEntry e{std::string(rest.substr(0, close))};
      // A port that does not parse is dropped but the bracketed host is kept, so "[::1]:x" yields
      // "::1" without a port.
      if (const auto port = parse_port(rest.substr(close + 2))) {
        e.has_port = true;
        e.port = *port;
      }
      return e;
    }
    if (rest.ends_with(']')) return ForwardHostEntry{std::string(rest.substr(0, rest.size() - 1))};
  }
  // Exactly one colon can separate a port; "::1" has more and falls through whole, as does
  // "host:abc", whose port does not parse.
  if (std::count(piece.begin(), piece.end(), ':') == 1) {
    const auto colon = piece.find(':');
    if (const auto port = parse_port(piece.substr(colon + 1)))
      return ForwardHostEntry{std::string(piece.substr(0, colon)), true, *port};
  }
  return ForwardHostEntry{std::string(piece)};
}

std::vector<ForwardHostEntry> parse_forward_allowed_hosts(std::string_view value) {
  std::vector<ForwardHostEntry> out;
  std::size_t start = 0;
  while (true) {
    const auto comma = value.find(',', start);
    // Without a further comma the count is npos minus start, which substr clamps to the end of the
    // value.
    if (auto e = parse_host_and_port(value.substr(start, comma - start))) out.push_back(std::move(*e));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::vector<ForwardHostEntry> forward_allowed_hosts_from_env() {
  const auto value = util::env_var("TLVN_HTTP_FORWARD_ALLOWED_HOSTS");
  if (!value) return {};
  return parse_forward_allowed_hosts(*value);
}

std::size_t utf16_units(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto len = char_len(static_cast<unsigned char>(s[i]));
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units;
}

std::string truncate_utf16_units(std::string_view s, std::size_t limit) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    // Clamped so that a character cut short at the end cannot push i past the text.
    const auto len = std::min(char_len(static_cast<unsigned char>(s[i])), s.size() - i);
    const std::size_t add = len == 4 ? 2 : 1;
    // A surrogate pair is never split: with limit 253 and 252 units used, a four-byte character
    // would make 254, so the cut falls before it.
    if (units + add > limit) break;
    units += add;
    i += len;
  }
  return std::string(s.substr(0, i));
}

std::vector<std::pair<std::string, std::string>> register_labels(const std::map<std::string, std::string>& labels) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, value] : labels) {
    // Counts accepted labels, so skipped keys use up no slot.
    if (out.size() == kMaxRegisterLabels) break;
    if (key.empty() || utf16_units(key) >= kLabelKeyLimitUnits) continue;
    out.emplace_back(key, truncate_utf16_units(value, kLabelValueUnits));
  }
  return out;
}

}  // namespace tlvn::link
