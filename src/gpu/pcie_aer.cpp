/*
 * Builds a JSON report of PCIe error counters from the backend's GPU inventory. Each bus id is
 * turned into a device directory name, checked and joined to the sysfs root; the three counter
 * files there are parsed into name and count pairs and rendered as JSON. What cannot be read
 * becomes an availability or existence flag in the reply, so one unreadable GPU does not stop the
 * others.
 */
#include "gpu/pcie_aer.hpp"

#include <charconv>
#include <system_error>

#include "util/atomic_file.hpp"
#include "util/text.hpp"

namespace tlvn::gpu {

namespace {

bool is_address_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The returned views point into the caller's line, so the text behind it has to outlive them.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // One plus sign is accepted, so "+5" gives 5, while "-5", "++5" and a lone "+" give none.
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow past 64 bits sets ec, and the end check rejects trailing characters as in "12x".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> normalize_pci_address(std::optional<std::string_view> bus_id) {
  if (!bus_id) return std::nullopt;
  const std::string text = util::to_lower_ascii(util::trim(*bus_id));
  const auto first_colon = text.find(':');
  if (first_colon == std::string::npos || text.find(':', first_colon + 1) == std::string::npos) return std::nullopt;
  std::string_view domain = std::string_view(text).substr(0, first_colon);
  // Keeps the last four domain digits; a shorter domain is zero-padded below, so "1:3B:00.0"
  // becomes "0001:3b:00.0".
  if (domain.size() > 4) domain.remove_prefix(domain.size() - 4);
  std::string address(4 - domain.size(), '0');
  address += domain;
  address += text.substr(first_colon);
  for (char c : address) {
    if (!is_address_char(c)) return std::nullopt;
  }
  return address;
}

bool is_valid_pci_address(std::string_view address) {
  // The characters of a normalized address have been checked already, so in pcie_aer_report only
  // an address longer than 16 bytes fails here.
  if (address.empty() || address.size() > 16) return false;
  for (char c : address) {
    if (!is_address_char(c)) return false;
  }
  return true;
}

std::optional<AerCounterList> read_aer_counters(const std::filesystem::path& path) {
  auto text = util::read_file(path);
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
  AerCounterList counters;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto parts = words(line);
    if (parts.size() < 2) continue;
    // The name is copied because the parts are views into text, which ends with this function.
    if (auto count = parse_count(parts[1])) counters.emplace_back(std::string(parts[0]), *count);
  }
  return counters;
}

nlohmann::ordered_json aer_counters_to_json(const std::optional<AerCounterList>& counters) {
  if (!counters) return {{"available", false}};
  std::uint64_t total = 0;
  // A repeated name keeps the place of its first line and the count of its
  // last, even when an earlier count was zero or the last one is.
  auto latest = nlohmann::ordered_json::object();
  for (const auto& [name, count] : *counters) {
    total += count;  // unsigned: wraps
    latest[name] = count;
  }
  auto details = nlohmann::ordered_json::object();
  // Zeros are dropped only now, after repeats are merged: the lines "A 3" and "A 0" leave no A in
  // the details, yet add 3 to the total.
  for (const auto& [name, count] : latest.items()) {
    if (count.get<std::uint64_t>() != 0) details[name] = count;
  }
  return {{"available", true}, {"total", total}, {"details", std::move(details)}};
}

nlohmann::ordered_json pcie_aer_report(const GpuBackend& backend, const std::filesystem::path& sysfs_root) {
  auto gpus = nlohmann::ordered_json::array();
  auto inventory = backend.inventory();
  // Without an inventory the reply still carries an empty gpus array.
  if (inventory) {
    for (const auto& entry : *inventory) {
      nlohmann::ordered_json report = nlohmann::ordered_json::object();
      const auto address = normalize_pci_address(entry.pci_bus_id);
      if (!address) {
        report["index"] = entry.index;
        report["available"] = false;
        gpus.push_back(std::move(report));
        continue;
      }
      report["bdf"] = *address;
      if (!is_valid_pci_address(*address)) {
        report["exists"] = false;
        report["error"] = "invalid PCI address";
      } else {
        const auto dir = sysfs_root / *address;
        std::error_code ec;
        // With the error_code overload a failed lookup counts as no directory and does not throw.
        if (!std::filesystem::is_directory(dir, ec)) {
          report["exists"] = false;
        } else {
          report["exists"] = true;
          report["correctable"] = aer_counters_to_json(read_aer_counters(dir / "aer_dev_correctable"));
          report["nonfatal"] = aer_counters_to_json(read_aer_counters(dir / "aer_dev_nonfatal"));
          report["fatal"] = aer_counters_to_json(read_aer_counters(dir / "aer_dev_fatal"));
        }
      }
      // Also reached for an invalid address or a missing directory: available here means that an
      // address could be formed, and exists tells whether its directory was found.
      report["index"] = entry.index;
      report["bdf"] = *address;
      report["available"] = true;
      gpus.push_back(std::move(report));
    }
  }
  return {{"available", true}, {"gpus", std::move(gpus)}};
}

}  // namespace tlvn::gpu
