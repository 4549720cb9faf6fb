#pragma once
// Which i2c adapters belong to which GPU board, read from sysfs. Nothing here
// fails: an entry that cannot be examined disappears, an unreadable id is
// absent, and callers decide what an absence means.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rgb/i2c_bus.hpp"

namespace tlvn::rgb {

struct GpuI2cAdapter {
  std::uint32_t bus = 0;
  std::string pci_bdf;  // as sysfs spells it: 0000:01:00.0
  friend bool operator==(const GpuI2cAdapter&, const GpuI2cAdapter&) = default;
};

struct PciIds {
  std::optional<std::uint16_t> vendor;
  std::optional<std::uint16_t> device;
  std::optional<std::uint16_t> subsystem_vendor;
  std::optional<std::uint16_t> subsystem_device;
  friend bool operator==(const PciIds&, const PciIds&) = default;
};

// One board: its PCI address and the ascending numbers of its adapters.
struct GpuCard {
  std::string pci_bdf;
  std::vector<std::uint32_t> buses;
  friend bool operator==(const GpuCard&, const GpuCard&) = default;
};

// Where the RGB code meets the machine: the sysfs root ("/sys") and how an
// adapter number becomes an open bus ("/dev/i2c-N"). Tests point both at
// fixture trees and the simulated bus.
struct RgbPlatform {
  std::filesystem::path sysfs_root = "/sys";
  I2cBusOpener open_bus;

  [[nodiscard]] static RgbPlatform system();

  // Adapters under a GPU's PCI function, in directory-listing order.
  [[nodiscard]] std::vector<GpuI2cAdapter> scan_gpu_i2c_adapters() const;
  [[nodiscard]] PciIds read_pci_ids(std::string_view pci_bdf) const;
  [[nodiscard]] std::optional<std::uint16_t> read_pci_vendor(std::string_view pci_bdf) const;
};

// Reads "0x10de\n" or "10de"; none for anything else.
[[nodiscard]] std::optional<std::uint16_t> read_sysfs_hex_u16(const std::filesystem::path& path);
// "0x" and four lower-case hex digits.
[[nodiscard]] std::optional<std::string> format_pci_id(std::optional<std::uint16_t> id);
// Folds adapters into cards ordered by PCI address text.
[[nodiscard]] std::vector<GpuCard> group_gpu_cards(const std::vector<GpuI2cAdapter>& adapters);

}  // namespace tlvn::rgb
