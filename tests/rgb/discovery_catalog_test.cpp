// Adapter discovery on fixture sysfs trees, and controller identification
// from the board catalog over the simulated bus.
#include <gtest/gtest.h>

#include <fstream>
#include <algorithm>

#include "rgb/catalog.hpp"
#include "rgb/discovery.hpp"
#include "rgb/ene_controller.hpp"
#include "sim_i2c/chip_models.hpp"
#include "sim_i2c/sim_i2c.hpp"
#include "support/test_support.hpp"
#include "sysfs_fixture/sysfs_fixture.hpp"

namespace tlvn::rgb {
namespace {

using testing::PciIdFiles;
using testing::SimEvent;
using testing::SimI2c;
using testing::SysfsFixture;
using testing::TempDir;

// Covers the way from sysfs to an open RGB controller. Fixture trees give the PCI functions and
// i2c adapters, from which discovery keeps the adapters of GPUs and groups them by card. The PCI
// ids of a card then select an ordered list of controller candidates from the board catalog. The
// last tests join both halves: open_rgb_controller probes simulated buses, and the bus log shows
// which were opened and closed. Paths here are relative to the devices tree, and their last
// component is the address that discovery reports.
constexpr const char* kSysfsGpu1 = "pci0000:00/0000:00:01.0/0000:01:00.0";
constexpr const char* kSysfsGpu2 = "pci0000:80/0000:80:01.0/0000:81:00.0";

// In the order vendor, device, subsystem vendor, subsystem device, each with the newline that
// sysfs puts at the end.
PciIdFiles asus_ids() { return {"0x10de\n", "0x2684\n", "0x1043\n", "0x889c\n"}; }

// Discovery returns adapters in directory order, which is not fixed, so they are ordered by bus
// before comparing.
std::vector<GpuI2cAdapter> sorted(std::vector<GpuI2cAdapter> v) {
  std::ranges::sort(v, {}, &GpuI2cAdapter::bus);
  return v;
}

TEST(GpuI2cDiscovery, NoI2cDirectoryGivesNothing) {
  TempDir dir;
  // No bus opener is needed: scanning and reading ids touch only files under the root.
  const RgbPlatform p{dir.path(), {}};
  EXPECT_TRUE(p.scan_gpu_i2c_adapters().empty());
  // A function that does not exist gives ids that are all unset, not an error.
  EXPECT_EQ(p.read_pci_ids("0000:01:00.0"), PciIds{});
}

TEST(GpuI2cDiscovery, KeepsOnlyAdaptersWhoseNearestPciFunctionIsAGpu) {
  TempDir dir;
  SysfsFixture fx(dir.path());
  fx.add_pci_function("pci0000:00/0000:00:01.0", {"0x8086\n", "0x1234\n", {}, {}});
  fx.add_pci_function(kSysfsGpu1, asus_ids());
  // Sits below the GPU in the tree. Adapter 9 hangs from it, so its nearest PCI function is this
  // one and it must be dropped, although a GPU is found further up the path.
  fx.add_pci_function(std::string(kSysfsGpu1) + "/0000:02:00.0", {"0x8086\n", "0x1111\n", {}, {}});
  // Ids without prefix or newline, and no subsystem device, which has to come back as nullopt
  // while the other three are still read.
  fx.add_pci_function(kSysfsGpu2, {"10de", "0x2204", "0x1462", {}});
  // Added as 7, 3, 5 so that the ascending bus list of the card cannot come from the order of
  // creation.
  fx.add_adapter(7, kSysfsGpu1);
  fx.add_adapter(3, kSysfsGpu1);
  fx.add_adapter(5, kSysfsGpu1);
  fx.add_adapter(2, kSysfsGpu2);
  fx.add_adapter(9, std::string(kSysfsGpu1) + "/0000:02:00.0");  // another vendor's function below the GPU
  fx.add_adapter(4, "pci0000:00/0000:00:01.0");             // a bridge's own adapter
  fx.add_adapter(11, "platform/i2c_designware.0");          // no PCI address at all
  // Neither this entry nor the next has a name of the form i2c-<number>, so they must not add an
  // adapter or list bus 3 twice.
  fx.add_i2c_entry("3-0050", std::string(kSysfsGpu1) + "/i2c-3/3-0050");
  fx.add_i2c_entry("i2c-3x", std::string(kSysfsGpu1) + "/i2c-3x");
  const RgbPlatform p{dir.path(), {}};
  const std::vector<GpuI2cAdapter> want = {
      {2, "0000:81:00.0"}, {3, "0000:01:00.0"}, {5, "0000:01:00.0"}, {7, "0000:01:00.0"}};
  const auto adapters = p.scan_gpu_i2c_adapters();
  EXPECT_EQ(sorted(adapters), want);
  const std::vector<GpuCard> cards = {{"0000:01:00.0", {3, 5, 7}}, {"0000:81:00.0", {2}}};
  EXPECT_EQ(group_gpu_cards(adapters), cards);
  // The scan may happen to return sorted adapters, so grouping is also given an unsorted list
  // directly.
  EXPECT_EQ(group_gpu_cards({{7, "0000:01:00.0"}, {3, "0000:01:00.0"}, {5, "0000:01:00.0"}}),
            (std::vector<GpuCard>{{"0000:01:00.0", {3, 5, 7}}}));

  EXPECT_EQ(p.read_pci_ids("0000:01:00.0"), (PciIds{0x10DE, 0x2684, 0x1043, 0x889C}));
  EXPECT_EQ(p.read_pci_ids("0000:81:00.0"), (PciIds{0x10DE, 0x2204, 0x1462, std::nullopt}));
}

TEST(GpuI2cDiscovery, IdFilesAreHexWithAnOptionalPrefix) {
  TempDir dir;
  struct Case {
    const char* text;
    std::optional<std::uint16_t> want;
  };
  // Only a lower-case "0x" counts as prefix, while the digits may be in either case. 0x10000 is
  // 65536, one more than 16 bits hold, and is refused instead of being cut to 0.
  const Case cases[] = {{"0x10de\n", 0x10DE},      {"10de", 0x10DE},      {"  0x10DE \n", 0x10DE},
                        {"0X10de", std::nullopt},  {"", std::nullopt},    {"0x", std::nullopt},
                        {"0x10000", std::nullopt}, {"xyz", std::nullopt}, {"\xff\xfe", std::nullopt},
                        {"0x0x10", std::nullopt},  {"+10", std::nullopt}};
  for (const auto& c : cases) {
    const auto path = dir / "id";
    // The temporary stream closes at the end of this statement, so the text is on disk before it
    // is read back. Truncation keeps a longer earlier case from leaving a tail.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    EXPECT_EQ(read_sysfs_hex_u16(path), c.want) << c.text;
  }
  EXPECT_EQ(read_sysfs_hex_u16(dir / "missing"), std::nullopt);
  EXPECT_EQ(format_pci_id(0x10DE), "0x10de");
  // Padded with zeros to four digits.
  EXPECT_EQ(format_pci_id(0x2A), "0x002a");
  EXPECT_EQ(format_pci_id(std::nullopt), std::nullopt);
}

// The parts of a candidate that differ between the expected lists; expect() sets the remaining
// first member to false.
struct Named {
  MatchedBy by;
  ControllerKind kind;
  std::uint8_t address;
};

std::vector<ControllerCandidate> expect(std::initializer_list<Named> list) {
  std::vector<ControllerCandidate> out;
  for (const auto& n : list) out.push_back({false, n.by, n.kind, n.address});
  return out;
}

TEST(BoardCatalog, CandidatesComeFromExactRowsThenVendorRowsThenFallback) {
  using K = ControllerKind;
  using M = MatchedBy;
  // The case texts below refer to catalog rows by number, so a change to the table means checking
  // them too.
  ASSERT_EQ(board_catalog().size(), 26u);
  // What a card gets when no row matches it. Rows that do match are put in front of this list.
  const auto fallback = expect({{M::PciSlotFallback, K::EneGpu, 0x67},
                                {M::PciSlotFallback, K::AuraGpuDirect, 0x29},
                                {M::PciSlotFallback, K::AuraGpuDirect, 0x2A},
                                {M::PciSlotFallback, K::GalaxV2, 0x51},
                                {M::PciSlotFallback, K::GalaxV1, 0x23}});
  struct Case {
    const char* what;
    PciIds ids;
    std::vector<ControllerCandidate> want;
  };
  // The first case shows how the lists combine. EneGpu at 0x67 appears for the exact row and again
  // for the vendor row, but fallback entries the vendor rows already gave are left out: five minus
  // three leaves the two Galax ones.
  const Case cases[] = {
      {"ASUS 4090 Strix",
       {0x10DE, 0x2684, 0x1043, 0x889C},
       expect({{M::ExactBoard, K::EneGpu, 0x67},
               {M::VendorCatalog, K::EneGpu, 0x67},
               {M::VendorCatalog, K::AuraGpuDirect, 0x29},
               {M::VendorCatalog, K::AuraGpuDirect, 0x2A},
               {M::PciSlotFallback, K::GalaxV2, 0x51},
               {M::PciSlotFallback, K::GalaxV1, 0x23}})},
      {"NVIDIA subsystem vendor",
       {0x10DE, 0x2684, 0x10DE, 0x1234},
       expect({{M::VendorCatalog, K::GalaxV2, 0x51},
               {M::VendorCatalog, K::GalaxV1, 0x23},
               {M::PciSlotFallback, K::EneGpu, 0x67},
               {M::PciSlotFallback, K::AuraGpuDirect, 0x29},
               {M::PciSlotFallback, K::AuraGpuDirect, 0x2A}})},
      {"unreadable subsystem ids", {0x10DE, 0x2684, std::nullopt, std::nullopt}, fallback},
      {"ASUS without subsystem_device",
       {0x10DE, 0x2684, 0x1043, std::nullopt},
       expect({{M::VendorCatalog, K::EneGpu, 0x67},
               {M::VendorCatalog, K::AuraGpuDirect, 0x29},
               {M::VendorCatalog, K::AuraGpuDirect, 0x2A},
               {M::PciSlotFallback, K::GalaxV2, 0x51},
               {M::PciSlotFallback, K::GalaxV1, 0x23}})},
      {"MSI on an Ada GPU",
       {0x10DE, 0x2684, 0x1462, 0x5100},
       [&] {
         // No fallback entry is an MSI kind, so nothing is left out and all five follow the vendor
         // row.
         auto v = expect({{M::VendorCatalog, K::MsiGpuV2, 0x68}});
         v.insert(v.end(), fallback.begin(), fallback.end());
         return v;
       }()},
      {"MSI on an Ampere GPU",
       {0x10DE, 0x2204, 0x1462, 0x5100},
       [&] {
         // Same subsystem ids and address as the case before; only the GPU's device id differs,
         // and it selects the other MSI kind.
         auto v = expect({{M::VendorCatalog, K::MsiGpu, 0x68}});
         v.insert(v.end(), fallback.begin(), fallback.end());
         return v;
       }()},
      {"MSI, device unreadable",
       {0x10DE, std::nullopt, 0x1462, 0x5100},
       [&] {
         // With the device id unknown, the V2 kind is the one chosen.
         auto v = expect({{M::VendorCatalog, K::MsiGpuV2, 0x68}});
         v.insert(v.end(), fallback.begin(), fallback.end());
         return v;
       }()},
      {"MSI on an AMD GPU",
       {0x1002, 0x7000, 0x1462, 0x5100},
       [&] {
         // 0x7000 is a higher device id than the 0x2684 that gave V2, so the number alone does not
         // decide: the GPU vendor counts as well.
         auto v = expect({{M::VendorCatalog, K::MsiGpu, 0x68}});
         v.insert(v.end(), fallback.begin(), fallback.end());
         return v;
       }()},
      {"Gigabyte other than the exact board: rows 18 and 19 give nothing", {0x10DE, 0x2204, 0x1458, 0x1234}, fallback},
      {"Colorful: row 26 gives nothing", {0x10DE, 0x2204, 0x7377, 0x1234}, fallback},
      {"Gigabyte exact board",
       {0x10DE, 0x2204, 0x1458, 0x4044},
       [&] {
         auto v = expect({{M::ExactBoard, K::GigabyteFusion2Gpu, 0x63}});
         v.insert(v.end(), fallback.begin(), fallback.end());
         return v;
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog_candidates_for(c.ids), c.want) << c.what;

  EXPECT_EQ(candidate_text({false, M::ExactBoard, K::EneGpu, 0x67}), "EneGpu@0x67");
  EXPECT_EQ(candidate_text({false, M::VendorCatalog, K::AuraGpuDirect, 0x2A}), "AuraGpuDirect@0x2a");
  // A fallback candidate has no text, unlike exact and vendor matches of the same kind and
  // address.
  EXPECT_EQ(candidate_text({false, M::PciSlotFallback, K::EneGpu, 0x67}), std::nullopt);
  EXPECT_EQ(matched_by_text(M::PciSlotFallback), "pci_slot_fallback");
  EXPECT_EQ(identified_by_text(identified_by_of(K::MsiGpuV2)), "vendor_presence");
  EXPECT_EQ(controller_kind_name(K::Colorful), "Colorful");
}

// A fixture tree and simulated buses behind one platform. Members are initialized in this order,
// and it matters: fx and platform take the path from dir, and platform takes its opener from sim.
struct Machine {
  TempDir dir;
  SysfsFixture fx{dir.path()};
  std::shared_ptr<SimI2c> sim = SimI2c::create();
  RgbPlatform platform{dir.path(), sim->opener()};
};

TEST(OpenRgbController, TheFirstAdapterIsClosedBeforeTheSecondOneIdentifiesItsChip) {
  Machine m;
  m.fx.add_pci_function(kSysfsGpu1, asus_ids());
  m.fx.add_adapter(1, kSysfsGpu1);
  m.fx.add_adapter(2, kSysfsGpu1);
  // Bus 1 can be opened but has no chip. Bus 2 needs no such call, since attach() makes it
  // available too.
  m.sim->add_bus(1);
  m.sim->attach(2, 0x67, std::make_shared<testing::EneChip>("X", 4));
  auto ctl = open_rgb_controller(m.platform, "0000:01:00.0");
  ASSERT_TRUE(ctl) << rgb_error_to_string(ctl.error());
  EXPECT_EQ((*ctl)->driver_id(), "asus-ene");
  EXPECT_EQ((*ctl)->zone_count(), 4u);
  std::vector<std::pair<SimEvent::Kind, unsigned>> opens_and_closes;
  // Transfers are skipped, so the check does not depend on how many probes a driver sends.
  for (const auto& e : m.sim->log()) {
    if (e.kind != SimEvent::Kind::Transfer) opens_and_closes.emplace_back(e.kind, e.bus);
  }
  // Directory order decides which adapter comes first; either way the first is
  // closed before the other opens, and the second stays open in the controller.
  ASSERT_EQ(opens_and_closes.size(), 3u);
  EXPECT_EQ(opens_and_closes[0].first, SimEvent::Kind::Open);
  // Compares with the bus of the first open, so closing some other bus would not pass.
  EXPECT_EQ(opens_and_closes[1], std::pair(SimEvent::Kind::Close, opens_and_closes[0].second));
  EXPECT_EQ(opens_and_closes[2].first, SimEvent::Kind::Open);
  EXPECT_EQ(opens_and_closes[2].second, 2u);
  // ctl is still alive and holds its bus, hence one and not zero.
  EXPECT_EQ(m.sim->open_buses(), 1);
}

TEST(OpenRgbController, AuraChipsAreFoundAtTheirCatalogAddress) {
  Machine m;
  m.fx.add_pci_function(kSysfsGpu1, {"0x10de", "0x1b80", "0x1043", "0x85aa"});
  m.fx.add_adapter(4, kSysfsGpu1);
  // The ASUS vendor rows list Aura chips at 0x29 and 0x2A. Only the second answers here, so
  // silence at the first must not end the search.
  m.sim->attach(4, 0x2A, std::make_shared<testing::AuraChip>());
  auto ctl = open_rgb_controller(m.platform, "0000:01:00.0");
  ASSERT_TRUE(ctl) << rgb_error_to_string(ctl.error());
  EXPECT_EQ((*ctl)->chip_name(), "ENE/ITE (Aura direct)");
}

TEST(OpenRgbController, NoControllerSaysWhy) {
  Machine m;
  m.fx.add_pci_function(kSysfsGpu1, asus_ids());
  m.fx.add_pci_function(kSysfsGpu2, asus_ids());
  m.fx.add_adapter(1, kSysfsGpu1);
  m.fx.add_adapter(6, kSysfsGpu2);
  m.sim->add_bus(1);  // opens, nothing answers; bus 6 has no device node
  struct Case {
    const char* bdf;
    const char* text;
  };
  // One row for each stage the search can stop at: a bus that opens but stays silent, a bus that
  // cannot be opened, and a card with no adapter in the tree.
  const Case cases[] = {
      {"0000:01:00.0",
       "no controllable RGB controller for 0000:01:00.0: i2c bus present but no known RGB controller answered"},
      {"0000:81:00.0",
       "no controllable RGB controller for 0000:81:00.0: i2c bus present but /dev/i2c-N is not openable (load the "
       "i2c-dev kernel module, run the worker as root)"},
      {"0000:41:00.0", "no controllable RGB controller for 0000:41:00.0: no GPU i2c bus found in sysfs"},
  };
  for (const auto& c : cases) {
    auto r = open_rgb_controller(m.platform, c.bdf);
    ASSERT_FALSE(r) << c.bdf;
    EXPECT_EQ(r.error().kind, RgbError::Kind::NoController);
    EXPECT_EQ(rgb_error_to_string(r.error()), c.text);
  }
  // A failed search must give back each bus it opened; bus 1 was opened and probed above.
  EXPECT_EQ(m.sim->open_buses(), 0);
}

}  // namespace
}  // namespace tlvn::rgb
