/*
 * Answers two yes-or-no questions about a process from the text of its status file. Both go
 * through one helper that finds a line by its prefix, and each then parses the value strictly, so
 * that unreadable or malformed input gives false.
 */
#include "core/proc_status.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/atomic_file.hpp"
#include "util/text.hpp"

namespace tlvn::core {
namespace {

// The text after the prefix of the first line that begins with it.
std::optional<std::string> status_line(const std::filesystem::path& file, std::string_view prefix) {
  auto text = util::read_file(file);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const auto line = rest.substr(0, nl);
    // Copied into a string because the view points into text, which dies with this function.
    if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

}  // namespace

bool read_proc_status_uid(const std::filesystem::path& status_file) {
  auto ids = status_line(status_file, "Uid:");
  if (!ids) return false;
  // real, effective, saved, filesystem
  std::string_view rest = *ids;
  // Field 0 is stepped over and field 1 decides. For "\t1000\t0\t0\t0" the first pass drops 1000
  // and the second compares "0", giving true.
  for (int field = 0; field < 2; ++field) {
    const auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) return false;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \t");
    const auto value = rest.substr(0, end);
    if (field == 1) return value == "0";
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end);
  }
  return false;
}

bool proc_status_has_cap_sys_admin(const std::filesystem::path& status_file) {
  auto line = status_line(status_file, "CapEff:");
  if (!line) return false;
  std::string_view hex = util::trim(*line);
  // from_chars accepts no leading plus sign, so it is removed first.
  if (hex.starts_with('+')) hex.remove_prefix(1);
  std::uint64_t caps = 0;
  auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), caps, 16);
  // The whole value must be consumed: trailing characters fail the pointer test, and a number
  // wider than 64 bits sets ec.
  if (hex.empty() || ec != std::errc{} || p != hex.data() + hex.size()) return false;
  // The mask is 0x200000, so a value of 0000000000200000 gives true and 00000000001fffff gives
  // false.
  constexpr std::uint64_t kCapSysAdmin = std::uint64_t{1} << 21;
  return (caps & kCapSysAdmin) != 0;
}

}  // namespace tlvn::core
