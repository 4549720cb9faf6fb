#pragma once
// A sysfs tree in a temporary folder, shaped like the kernel's: devices under
// <root>/devices/pci0000:00/..., and <root>/bus/{pci,i2c}/devices holding
// symbolic links to them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tlvn::testing {

// Raw contents of the four id files; an absent one is not created.
struct PciIdFiles {
  std::optional<std::string> vendor = "0x10de\n";
  std::optional<std::string> device = "0x2684\n";
  std::optional<std::string> subsystem_vendor;
  std::optional<std::string> subsystem_device;
};

class SysfsFixture {
 public:
  explicit SysfsFixture(std::filesystem::path root);

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  // `device_path` below <root>/devices, e.g. "pci0000:00/0000:00:01.0/0000:01:00.0";
  // its last component is the PCI address.
  void add_pci_function(std::string_view device_path, const PciIdFiles& ids);
  // An adapter directory below `parent_path` (a path below <root>/devices) and
  // its listing entry "i2c-N".
  void add_adapter(unsigned bus, std::string_view parent_path);
  // Any listing entry under bus/i2c/devices linking to a path below <root>/devices.
  void add_i2c_entry(std::string_view name, std::string_view target_path);

 private:
  std::filesystem::path root_;
};

}  // namespace tlvn::testing
