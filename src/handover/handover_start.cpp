/*
 * Decides from the environment whether this process was started as a replacement in a handover.
 * The four variables count only together: one missing, blank or malformed value makes the whole
 * result empty, with no error reported. The generation lookup builds on the same read, so both
 * agree on what a valid start is.
 */
#include "handover/handover_start.hpp"

#include <charconv>
#include <string_view>

#include "core/handover_flags.hpp"
#include "util/env.hpp"
#include "util/text.hpp"

namespace tlvn::handover {
namespace {

// Decimal with an optional leading "+" (and "-" for signed types); no blanks.
template <class T>
std::optional<T> parse_decimal(std::string_view s) {
  // from_chars accepts no plus sign, so one is removed here; the check after it stops "+-5" from
  // being read as -5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<std::string> trimmed_nonblank(const char* name) {
  auto v = util::env_var_raw(name);
  if (!v) return std::nullopt;
  std::string t(util::trim(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

std::optional<HandoverStart> read_handover_env() {
  auto generation = trimmed_nonblank("TLVN_HANDOVER_GENERATION");
  auto token = trimmed_nonblank("TLVN_HANDOVER_TOKEN");
  auto port_text = util::env_var_raw("TLVN_HANDOVER_GATEWAY_PORT");
  auto pid_text = util::env_var_raw("TLVN_HANDOVER_OLD_PID");
  if (!generation || !token || !port_text || !pid_text) return std::nullopt;
  auto port = parse_decimal<std::uint16_t>(*port_text);
  auto pid = parse_decimal<std::int32_t>(*pid_text);
  if (!port || *port == 0 || !pid || *pid == 0) return std::nullopt;
  return HandoverStart{std::move(*generation), std::move(*token), *port, *pid};
}

std::optional<std::string> pending_handover_generation() {
  // Nothing here clears the variables, so without this test a finished replacement would still
  // report its generation.
  if (handover_completed()) return std::nullopt;
  auto start = read_handover_env();
  if (!start) return std::nullopt;
  return std::move(start->generation);
}

}  // namespace tlvn::handover
