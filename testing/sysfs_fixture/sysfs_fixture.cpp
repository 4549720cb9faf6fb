/*
 * Builds a throwaway directory tree laid out like sysfs: real directories go under devices, and
 * the bus listings hold only symbolic links to them. An adapter is made as a directory first and
 * then listed through the general i2c entry method. Adding the same listing name twice throws,
 * because the link already exists.
 */
#include "sysfs_fixture/sysfs_fixture.hpp"

#include <fstream>

namespace tlvn::testing {

namespace fs = std::filesystem;

SysfsFixture::SysfsFixture(fs::path root) : root_(std::move(root)) {
  fs::create_directories(root_ / "devices");
  fs::create_directories(root_ / "bus/pci/devices");
  fs::create_directories(root_ / "bus/i2c/devices");
}

void SysfsFixture::add_pci_function(std::string_view device_path, const PciIdFiles& ids) {
  const fs::path dir = root_ / "devices" / device_path;
  fs::create_directories(dir);
  const auto put = [&](const char* name, const std::optional<std::string>& text) {
    if (text) std::ofstream(dir / name, std::ios::binary) << *text;
  };
  put("vendor", ids.vendor);
  put("device", ids.device);
  put("subsystem_vendor", ids.subsystem_vendor);
  put("subsystem_device", ids.subsystem_device);
  // The link stores its target as written, and a relative one would be resolved from the listing
  // directory, so the root has to be absolute.
  fs::create_symlink(dir, root_ / "bus/pci/devices" / dir.filename());
}

void SysfsFixture::add_adapter(unsigned bus, std::string_view parent_path) {
  const std::string name = "i2c-" + std::to_string(bus);
  fs::create_directories(root_ / "devices" / parent_path / name);
  add_i2c_entry(name, std::string(parent_path) + "/" + name);
}

void SysfsFixture::add_i2c_entry(std::string_view name, std::string_view target_path) {
  fs::create_directories(root_ / "devices" / target_path);
  fs::create_symlink(root_ / "devices" / target_path, root_ / "bus/i2c/devices" / name);
}

}  // namespace tlvn::testing
