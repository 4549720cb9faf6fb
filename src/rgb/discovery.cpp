/*
 * Finds the i2c adapters that sit on NVIDIA or AMD graphics cards by following sysfs links, and
 * reads the PCI ids of those cards. scan_gpu_i2c_adapters lists the adapters with their owning PCI
 * address, and group_gpu_cards folds that list into one entry per card. The id readers share
 * read_sysfs_hex_u16, which turns any unreadable or malformed file into nullopt.
 */
#include "rgb/discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "rgb/i2c_device.hpp"
#include "util/text.hpp"

namespace tlvn::rgb {

namespace {

constexpr std::uint16_t kNvidia = 0x10DE;
constexpr std::uint16_t kAmd = 0x1002;

// The cast is needed because isxdigit is undefined for negative values, which a plain char can
// hold.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// HHHH:HH:HH.H
bool is_pci_address(std::string_view s) {
  if (s.size() != 12 || s[4] != ':' || s[7] != ':' || s[10] != '.') return false;
  for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11}) {
    if (!is_hex(s[i])) return false;
  }
  return true;
}

// Takes "4" or "+4" and gives 4. A lone "+", any other character, or a number above 4294967295
// gives nullopt.
std::optional<std::uint32_t> parse_bus_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint32_t n = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

RgbPlatform RgbPlatform::system() { return {"/sys", open_i2c_device}; }

std::optional<std::uint16_t> read_sysfs_hex_u16(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // sysfs id files hold one short line; anything long is not an id.
  std::string text(64, '\0');
  // A short file sets the stream's fail bit, which is expected here, so only gcount tells how much
  // was read. A full 64 bytes means the content may go on, and it is refused.
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (in.gcount() == 64 || !util::is_valid_utf8(text)) return std::nullopt;
  std::string_view s = util::trim(text);
  if (s.starts_with("0x")) s.remove_prefix(2);
  if (s.empty() || !std::ranges::all_of(s, is_hex)) return std::nullopt;
  std::uint32_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  // Parsing into 32 bits lets a value such as 0x10000 be seen and refused instead of being cut to
  // 16 bits.
  if (ec != std::errc() || ptr != s.data() + s.size() || v > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::optional<std::string> format_pci_id(std::optional<std::uint16_t> id) {
  if (!id) return std::nullopt;
  return fmt::format("0x{:04x}", *id);
}

std::optional<std::uint16_t> RgbPlatform::read_pci_vendor(std::string_view pci_bdf) const {
  return read_sysfs_hex_u16(sysfs_root / "bus/pci/devices" / pci_bdf / "vendor");
}

// Each id is read on its own, so one missing file leaves the other three intact.
PciIds RgbPlatform::read_pci_ids(std::string_view pci_bdf) const {
  const auto dir = sysfs_root / "bus/pci/devices" / pci_bdf;
  PciIds ids;
  ids.subsystem_vendor = read_sysfs_hex_u16(dir / "subsystem_vendor");
  ids.subsystem_device = read_sysfs_hex_u16(dir / "subsystem_device");
  ids.vendor = read_pci_vendor(pci_bdf);
  ids.device = read_sysfs_hex_u16(dir / "device");
  return ids;
}

std::vector<GpuI2cAdapter> RgbPlatform::scan_gpu_i2c_adapters() const {
  std::vector<GpuI2cAdapter> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(sysfs_root / "bus/i2c/devices", ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // A listing error midway ends the scan but keeps the adapters found so far.
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!util::is_valid_utf8(name) || !name.starts_with("i2c-")) continue;
    const auto bus = parse_bus_number(std::string_view(name).substr(4));
    if (!bus) continue;
    std::error_code cec;
    // Entries in this directory are links; the resolved path is what shows the PCI devices above
    // the adapter.
    const auto canonical = std::filesystem::canonical(it->path(), cec);
    if (cec) continue;
    // The nearest PCI function above the adapter owns it; a bridge further up
    // never does.
    std::optional<std::string> owner;
    // Copied into a vector because path iterators need not support reversing. From
    // .../0000:00:01.0/0000:01:00.0/i2c-4 the backward walk skips i2c-4 and stops at 0000:01:00.0,
    // the card, before it reaches the bridge.
    std::vector<std::filesystem::path> parts(canonical.begin(), canonical.end());
    for (auto p = parts.rbegin(); p != parts.rend(); ++p) {
      if (const auto s = p->string(); is_pci_address(s)) {
        owner = s;
        break;
      }
    }
    if (!owner) continue;
    const auto vendor = read_pci_vendor(*owner);
    // An unreadable vendor is an empty optional and equals neither constant, so that adapter is
    // dropped too.
    if (vendor != kNvidia && vendor != kAmd) continue;
    out.push_back({*bus, std::move(*owner)});
  }
  return out;
}

// The map orders cards by address text and the sort orders each card's buses, so the result does
// not depend on listing order. Adapters 5 and 3 of one card become a single card with buses 3 and
// 5.
std::vector<GpuCard> group_gpu_cards(const std::vector<GpuI2cAdapter>& adapters) {
  std::map<std::string, std::vector<std::uint32_t>> by_address;
  for (const auto& a : adapters) by_address[a.pci_bdf].push_back(a.bus);
  std::vector<GpuCard> cards;
  cards.reserve(by_address.size());
  for (auto& [bdf, buses] : by_address) {
    std::ranges::sort(buses);
    cards.push_back({bdf, std::move(buses)});
  }
  return cards;
}

}  // namespace tlvn::rgb
