// AER counters read from a fixture sysfs tree, and the sysfs address form.
#include "gpu/pcie_aer.hpp"

#include <gtest/gtest.h>

#include "recording_gpu_backend.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using tlvn::gpu::GpuInventoryEntry;
using tlvn::testing::RecordingGpuBackend;
using tlvn::testing::TempDir;
using tlvn::testing::write_text;

// An absent bus id stands for a device whose address is not known.
GpuInventoryEntry entry(std::uint32_t index, std::optional<std::string> bus_id) {
  GpuInventoryEntry e;
  e.index = index;
  e.pci_bus_id = std::move(bus_id);
  return e;
}

// The domain comes out as four lower-case hex digits, whether it was longer (0000000A to 000a) or
// shorter (1 to 0001). The rest is lower-cased but not padded, and surrounding blanks go. An
// address without a domain, with a non-hex digit or with path characters gives none, which matters
// because the result names a folder under the sysfs root.
TEST(PciAddress, NormalisationTable) {
  using tlvn::gpu::normalize_pci_address;
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {"00000000:3B:00.0", "0000:3b:00.0"},
      {"0000000A:3B:00.0", "000a:3b:00.0"},
      {"1:2:3.4", "0001:2:3.4"},
      {"  0000:01:00.0\t", "0000:01:00.0"},
      {"0:1:2:3:4:5:6:7", "0000:1:2:3:4:5:6:7"},
      {"01:00.0", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"0000:01:00.0/../x", std::nullopt},
      {"0000:0g:00.0", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(normalize_pci_address(in), want) << in.value_or("<none>");
  }
}

TEST(PcieAer, CounterFileParsing) {
  TempDir dir;
  // The first two words of a line are the name and the count; further words and a carriage return
  // are ignored. Lines with no count, a count that is not a number or a negative one are skipped,
  // while a leading plus is accepted.
  write_text(dir / "c",
             "RxErr 3\r\nBadTLP 0\nBadDLLP 5 extra words\nRollover notanumber\nlonely\n\nTimeout +2\n"
             "RxErr 7\nNeg -1\nHuge 18446744073709551615\nTOTAL_ERR_COR 10\n");
  // The total adds up each parsed line, including both RxErr lines and the kernel's own
  // TOTAL_ERR_COR, in wrapping unsigned 64-bit arithmetic. The details keep one value per name and
  // leave out zeros, so BadTLP is missing there.
  const auto json = tlvn::gpu::aer_counters_to_json(tlvn::gpu::read_aer_counters(dir / "c"));
  // 3 + 0 + 5 + 2 + 7 + (2^64 - 1) + 10 wraps to 26.
  EXPECT_EQ(json, ordered_json::parse(R"({"available": true, "total": 26,
      "details": {"RxErr": 7, "BadDLLP": 5, "Timeout": 2, "Huge": 18446744073709551615, "TOTAL_ERR_COR": 10}})"));
  EXPECT_EQ(json["details"].begin().key(), "RxErr");

  // A readable file with nothing but zeros is still available; empty details mean no errors, not a
  // failed read.
  write_text(dir / "zeros", "A 0\nB 0\n");
  EXPECT_EQ(tlvn::gpu::aer_counters_to_json(tlvn::gpu::read_aer_counters(dir / "zeros")),
            ordered_json::parse(R"({"available": true, "total": 0, "details": {}})"));
  // A repeated name keeps its first place and takes its last count.
  const std::vector<std::pair<std::string, std::string>> repeats = {
      {"A 3\nA 0\n", R"({"available": true, "total": 3, "details": {}})"},
      {"A 0\nB 1\nA 2\n", R"({"available": true, "total": 3, "details": {"A": 2, "B": 1}})"},
  };
  // For "A 3" then "A 0" both lines count towards the total of 3, but the last count is zero, so A
  // drops out of the details.
  for (const auto& [text, want] : repeats) {
    write_text(dir / "repeat", text);
    const auto got = tlvn::gpu::aer_counters_to_json(tlvn::gpu::read_aer_counters(dir / "repeat"));
    EXPECT_EQ(got, ordered_json::parse(want)) << text;
    EXPECT_EQ(got["details"].dump(), ordered_json::parse(want)["details"].dump()) << "order, " << text;
  }
  // The byte 0xff cannot occur in UTF-8 text. One such byte rejects the whole file, with the same
  // absent result as a file that does not exist.
  write_text(dir / "latin1", "A\xff 1\n");
  EXPECT_EQ(tlvn::gpu::read_aer_counters(dir / "latin1"), std::nullopt);
  EXPECT_EQ(tlvn::gpu::read_aer_counters(dir / "absent"), std::nullopt);
}

TEST(PcieAer, ReportOverFixtureTree) {
  TempDir root;
  const fs::path dev = root / "0000:3b:00.0";
  fs::create_directories(dev);
  write_text(dev / "aer_dev_correctable", "RxErr 2\nBadTLP 0\n");
  write_text(dev / "aer_dev_nonfatal", "Undefined 0\n");
  fs::create_directory(dev / "aer_dev_fatal");  // a folder cannot be read as text
  RecordingGpuBackend backend;
  // The entries cover a device folder that exists, no bus id, a bus id without a domain, a folder
  // that is missing, and an address that normalises but has too many parts to be a PCI address.
  backend.set_inventory(std::vector<GpuInventoryEntry>{entry(0, "00000000:3B:00.0"), entry(1, std::nullopt),
                                                       entry(2, "01:00.0"), entry(3, "00000000:5E:00.0"),
                                                       entry(4, "0:1:2:3:4:5:6:7")});
  // A device counts as available once its address normalises, even if its folder is missing;
  // "exists" carries that difference. A counter file that cannot be read marks just its own group
  // unavailable, as with the fatal counters here.
  const auto report = tlvn::gpu::pcie_aer_report(backend, root.path());
  const auto want = ordered_json::parse(R"({"available": true, "gpus": [
      {"bdf": "0000:3b:00.0", "exists": true,
       "correctable": {"available": true, "total": 2, "details": {"RxErr": 2}},
       "nonfatal": {"available": true, "total": 0, "details": {}},
       "fatal": {"available": false},
       "index": 0, "available": true},
      {"index": 1, "available": false},
      {"index": 2, "available": false},
      {"bdf": "0000:5e:00.0", "exists": false, "index": 3, "available": true},
      {"bdf": "0000:1:2:3:4:5:6:7", "exists": false, "error": "invalid PCI address", "index": 4, "available": true}
  ]})");
  // Comparing the serialised text also fixes the order of the keys.
  EXPECT_EQ(report.dump(), want.dump());
}

TEST(PcieAer, InventoryFailureGivesAnEmptyList) {
  RecordingGpuBackend backend;
  // The inventory error is not passed on: the report stays available with no GPUs, and the root
  // folder need not exist.
  backend.set_inventory(std::unexpected(std::string("NVML gone")));
  EXPECT_EQ(tlvn::gpu::pcie_aer_report(backend, "/nonexistent").dump(), R"({"available":true,"gpus":[]})");
}

}  // namespace
