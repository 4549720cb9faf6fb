// The diagnosis of every card and the capability lists, on fixture sysfs trees
// and the simulated bus.
#include "rgb/led_diagnosis.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <fmt/format.h>

#include "core/log.hpp"
#include "fake_gpu_backend/recording_gpu_backend.hpp"
#include "rgb/led_capability.hpp"
#include "rgb/led_jobs.hpp"
#include "sim_i2c/chip_models.hpp"
#include "sim_i2c/sim_i2c.hpp"
#include "support/test_support.hpp"
#include "sysfs_fixture/sysfs_fixture.hpp"

namespace tlvn::rgb {
namespace {

using link::Json;
using testing::EneChip;
using testing::SimEvent;
using testing::SimI2c;

// Acknowledges everything and reads zeros: a device no driver knows.
class AckChip final : public testing::ChipModel {
 public:
  // Written bytes are dropped, so selecting a register does not change what a later read returns.
  void on_write(std::span<const std::uint8_t>) override {}
  // The reply has exactly the length asked for, so the transfer itself succeeds. The zeros carry
  // no identity, which is why drivers probing this chip turn it down while the address scan still
  // counts it as present.
  Bytes on_read(std::size_t count) override { return Bytes(count, 0); }
};

// One accepted reporter call. The strings are owned copies, since the reporter is handed string
// views that need not outlive the call.
struct Report {
  std::string name;
  std::string message;
  Json context;
};

// Card N sits at 0000:5N:00.0 with bus 40 + N.
struct DiagRig {
  // Members are initialised in declaration order: `fx` and `state` build their paths from `dir`,
  // and `state` takes its opener from `sim`, so those two have to come first.
  testing::TempDir dir;
  testing::SysfsFixture fx{dir / "sys"};
  std::shared_ptr<SimI2c> sim = SimI2c::create();
  LedState state{RgbPlatform{dir / "sys", sim->opener()}};
  std::vector<Report> reports;
  // While this is set, the reporter returns false and records nothing, as a store that cannot take
  // a report would.
  bool store_busy = false;
  // The lambda captures `this`, so a copied or moved rig would still report into the original one.
  // Keep the rig where it was constructed.
  RgbErrorReporter reporter = [this](std::string_view name, std::string_view message, const Json& context) {
    if (store_busy) return false;
    reports.push_back({std::string(name), std::string(message), context});
    return true;
  };

  // The format string supplies the 5 of the bus number, so `n` has to be a single digit: 1 gives
  // 0000:51:00.0, while 10 would give a three-digit bus.
  static std::string bdf(unsigned n) { return fmt::format("0000:5{}:00.0", n); }
  // With `openable` false the adapter exists in the sysfs tree but the simulator has no such bus.
  // Discovery then finds the adapter and fails to open it, which differs from a card with no
  // adapter at all.
  void card(unsigned n, testing::PciIdFiles ids, bool openable = true) {
    const std::string dev = fmt::format("pci0000:50/0000:50:0{}.0/{}", n, bdf(n));
    fx.add_pci_function(dev, ids);
    fx.add_adapter(40 + n, dev);
    if (openable) sim->add_bus(40 + n);
  }
  // `state.diagnosis` outlives a single run. Calling this twice on one rig therefore shows what
  // the second run remembers of the first.
  LedDiscoveryResult run() { return build_led_card_report(state.platform, *state.diagnosis, reporter); }
  // The one-byte reads of register 0 (the address scan) since the last clear.
  std::vector<std::uint8_t> scanned() const {
    // A scan probe is recognised by its shape: two messages, the first writing the single byte
    // 0x00 and the second carrying at most one byte. Candidate probes can have the same shape, so
    // callers filter by address when they want the scan alone.
    std::vector<std::uint8_t> out;
    for (const auto& e : sim->log()) {
      if (e.kind == SimEvent::Kind::Transfer && e.messages.size() == 2 && e.messages[0].bytes == Bytes{0x00} &&
          e.messages[1].bytes.size() <= 1) {
        out.push_back(static_cast<std::uint8_t>(e.messages[0].address));
      }
    }
    return out;
  }
};

// Five cards run through one report, each set up to end in a different situation. The expectations
// further down are indexed from 0, so card N is `cards[N - 1]`.
TEST(LedDiagnosis, EachCardGetsItsCodeEvidenceLogAndReport) {
  DiagRig rig;
  rig.card(1, {"0x10de\n", "0x2684\n", "0x1043\n", "0x889c\n"});
  rig.sim->attach(41, 0x67, std::make_shared<EneChip>("AUMA0-E6K5-0104", 3));
  // Card 2 has the same ids as card 1, but bus 42 is never added to the simulator. The board is
  // catalogued, yet its only adapter cannot be opened.
  rig.card(2, {"0x10de\n", "0x2684\n", "0x1043\n", "0x889c\n"}, false);
  // Nothing in the catalog matches subsystem 0x1a11:0x0001, so there are no candidates, but a
  // device does answer at 0x49.
  rig.card(3, {"0x10de\n", "0x2684\n", "0x1a11\n", "0x0001\n"});
  rig.sim->attach(43, 0x49, std::make_shared<AckChip>());
  // This board is catalogued with one candidate at 0x68. The device answers at 0x49 instead, so
  // the answer is recorded as unexpected and the code stays ControllerNoAck.
  rig.card(4, {"0x10de\n", "0x2684\n", "0x1462\n", "0x5110\n"});
  rig.sim->attach(44, 0x49, std::make_shared<AckChip>());
  // The subsystem device id is absent, so no exact board match is possible. The ENE chip at 0x67
  // is found through the PCI slot fallback instead, and the missing id appears as "?" in the
  // report name.
  rig.card(5, {"0x10de\n", "0x2204\n", "0x1a12\n", std::nullopt});
  rig.sim->attach(45, 0x67, std::make_shared<EneChip>("X", 4));

  std::vector<std::string> lines;
  // Debug level is needed because two of the four "led: " records checked below are DEBUG records.
  log::init_logging_with("debug", true);
  log::set_capture([&](std::string_view l) { lines.emplace_back(l); });
  const auto result = rig.run();
  // The capture lambda refers to the local `lines`, so it is removed before that vector can go out
  // of scope.
  log::set_capture(nullptr);

  ASSERT_EQ(result.cards.size(), 5u);
  struct Expect {
    DiscoveryCode code;
    std::string detail;
  };
  const std::vector<Expect> expected = {
      {DiscoveryCode::Controllable, "controllable RGB controller detected"},
      {DiscoveryCode::DeviceNodeUnavailable, "GPU i2c adapters exist but their device nodes are unavailable"},
      {DiscoveryCode::BoardNotCatalogued,
       "this board has no RGB catalog row, and no self-identifying controller answered on its i2c adapters"},
      {DiscoveryCode::ControllerNoAck, "no RGB controller answered on any i2c adapter of this card"},
      {DiscoveryCode::Controllable, "controllable RGB controller detected"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(result.cards[i].pci_bdf, DiagRig::bdf(static_cast<unsigned>(i + 1)));
    EXPECT_EQ(result.cards[i].code, expected[i].code) << i;
    EXPECT_EQ(result.cards[i].detail, expected[i].detail) << i;
  }
  ASSERT_EQ(result.controllers.size(), 2u);
  EXPECT_EQ(result.controllers[0].i2c_bus, 41u);
  EXPECT_EQ(result.controllers[1].pci_bdf, DiagRig::bdf(5));
  // Probing and scanning close each adapter they open, on the cards that failed as well as on the
  // controllable ones.
  EXPECT_EQ(rig.sim->open_buses(), 0);

  EXPECT_FALSE(result.cards[0].debug) << "a catalogued board carries no evidence";
  // Comparing the dumped text fixes the key order too. EneGpu@0x67 appears twice because
  // candidates are listed without removing duplicates.
  EXPECT_EQ(led_card_report_json(result.cards[1]).at("debug").dump(),
            R"x({"pciVendor":"0x10de","pciDevice":"0x2684","subsystemVendor":"0x1043","subsystemDevice":"0x889c",)x"
            R"x("i2cBuses":[42],"unopenableBuses":[{"i2cBus":42,"error":"i2c error: open /dev/i2c-42: No such file )x"
            R"x(or directory (os error 2)"}],"catalogCandidates":["EneGpu@0x67","EneGpu@0x67",)x"
            R"x("AuraGpuDirect@0x29","AuraGpuDirect@0x2a"]})x");
  // `expectedHere` is false because card 3 has no candidates, so no address could have been
  // expected.
  EXPECT_EQ(led_card_debug_json(*result.cards[2].debug).at("answeringAddresses").dump(),
            R"([{"i2cBus":43,"address":"0x49","expectedHere":false}])");
  EXPECT_EQ(result.cards[3].debug->catalog_candidates, std::vector<std::string>{"MsiGpuV2@0x68"});
  EXPECT_EQ(led_card_debug_json(*result.cards[3].debug).at("answeringAddresses").dump(),
            R"([{"i2cBus":44,"address":"0x49","expectedHere":false}])");
  // A fallback match is controllable but still carries evidence. It has no `answeringAddresses`,
  // because the scan is for cards on which no controller was found.
  const Json fallback = led_card_report_json(result.cards[4]);
  EXPECT_EQ(fallback["matchedBy"], "pci_slot_fallback");
  EXPECT_EQ(fallback["validatedHw"], false);
  EXPECT_FALSE(fallback["debug"].contains("answeringAddresses"));

  // The nine catalogued addresses, scanned on the three cards without a controller that could be opened.
  EXPECT_EQ(catalogued_scan_addresses().size(), 9u);
  std::vector<std::uint8_t> nine(catalogued_scan_addresses().begin(), catalogued_scan_addresses().end());
  EXPECT_EQ(nine, (std::vector<std::uint8_t>{0x23, 0x29, 0x2A, 0x2D, 0x49, 0x51, 0x60, 0x67, 0x68}));

  // Only cards 3 and 5 are reported. Card 2 could not be opened, and on the catalogued card 4 the
  // answer came from an address where none was expected.
  ASSERT_EQ(rig.reports.size(), 2u);
  EXPECT_EQ(rig.reports[0].name, "UnsupportedRgbCard(subsys=0x1a11:0x0001 dev=0x10de:0x2684)");
  EXPECT_EQ(rig.reports[0].message, "a device answered at a catalogued RGB address but no driver could identify it");
  EXPECT_EQ(rig.reports[0].context.dump(),
            R"({"answering_addresses":"43@0x49","catalog_candidates":"","unopenable_buses":"","i2c_buses":"43",)"
            R"("discovery_code":"board_not_catalogued","subsystem_vendor":"0x1a11","subsystem_device":"0x0001",)"
            R"("pci_vendor":"0x10de","pci_device":"0x2684"})");
  EXPECT_EQ(rig.reports[1].name, "UnsupportedRgbCard(subsys=0x1a12:? dev=0x10de:0x2204)");
  EXPECT_EQ(rig.reports[1].message, "RGB locate works on this card, but no catalog row names this board");
  EXPECT_EQ(rig.reports[1].context["driver"], "asus-ene / ENE-6K5xx");
  EXPECT_EQ(rig.reports[1].context["matched_by"], "pci_slot_fallback");

  // Other log lines are skipped by the message prefix. The default in `value` covers records that
  // have no message field.
  std::vector<std::pair<std::string, std::string>> records;
  for (const auto& l : lines) {
    const auto j = Json::parse(l);
    const std::string message = j["fields"].value("message", std::string());
    if (message.starts_with("led: ")) records.emplace_back(j["level"].get<std::string>(), message);
  }
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].first, "WARN");
  EXPECT_EQ(records[0].second, "led: this card's i2c adapters cannot be opened");
  EXPECT_EQ(records[1].first, "DEBUG");
  EXPECT_EQ(records[2].first, "DEBUG");
  EXPECT_EQ(records[3].first, "WARN");
  EXPECT_TRUE(records[3].second.starts_with("led: RGB controller found on this card's PCI slot")) << records[3].second;

  // Nothing changed: the candidates are probed again, the addresses are not
  // scanned, nothing is reported. No candidate of these cards sits at 0x2d,
  // 0x49 or 0x60: reads there are the scan's.
  const auto scan_only = [&] {
    std::vector<std::uint8_t> out;
    for (const auto a : rig.scanned()) {
      if (a == 0x2D || a == 0x49 || a == 0x60) out.push_back(a);
    }
    return out;
  };
  EXPECT_EQ(scan_only().size(), 6u) << "three addresses on each of the two cards with an open adapter";
  // The log is cleared so that the checks after the next run see only that run's traffic.
  rig.sim->clear_log();
  const auto again = rig.run();
  EXPECT_TRUE(scan_only().empty());
  // Some traffic must remain. Otherwise the empty scan list above would also pass if the second
  // run had never touched a bus.
  EXPECT_GT(rig.sim->transfer_count(), 0u);
  EXPECT_EQ(rig.reports.size(), 2u);
  // The second run did not scan, so this evidence comes from what the first run left in
  // `state.diagnosis`.
  EXPECT_EQ(led_card_debug_json(*again.cards[2].debug).at("answeringAddresses").dump(),
            R"([{"i2cBus":43,"address":"0x49","expectedHere":false}])");
}

// A catalogued ASUS board where something answers at the Aura address but
// is no Aura chip: the answer was expected there, so it is worth a report.
TEST(LedDiagnosis, AReportDroppedByABusyStoreIsSentByALaterRun) {
  DiagRig rig;
  rig.card(1, {"0x10de\n", "0x2684\n", "0x1043\n", "0x889c\n"});
  rig.sim->attach(41, 0x29, std::make_shared<AckChip>());
  rig.store_busy = true;
  const auto first = rig.run();
  // An answer alone is not a controller: the chip reads as zeros, no driver accepts it, and the
  // code stays ControllerNoAck.
  EXPECT_EQ(first.cards.at(0).code, DiscoveryCode::ControllerNoAck);
  EXPECT_EQ(led_card_debug_json(*first.cards[0].debug).at("answeringAddresses").dump(),
            R"([{"i2cBus":41,"address":"0x29","expectedHere":true}])");
  EXPECT_TRUE(rig.reports.empty());
  rig.store_busy = false;
  (void)rig.run();
  // The refused report was not marked as sent, so the second run offers it again. Once accepted,
  // it is not repeated by the third run.
  ASSERT_EQ(rig.reports.size(), 1u);
  EXPECT_EQ(rig.reports[0].name, "UnsupportedRgbCard(subsys=0x1043:0x889c dev=0x10de:0x2684)");
  EXPECT_EQ(rig.reports[0].message, "a device answered at a catalogued RGB address but no driver could identify it");
  // An entry reads bus@address, and the trailing star marks an address at which a candidate was
  // expected. The 43@0x49 of the previous test has none.
  EXPECT_EQ(rig.reports[0].context.dump(),
            R"({"answering_addresses":"41@0x29*","catalog_candidates":"EneGpu@0x67, EneGpu@0x67, )"
            R"(AuraGpuDirect@0x29, AuraGpuDirect@0x2a","unopenable_buses":"","i2c_buses":"41",)"
            R"("discovery_code":"controller_no_ack","subsystem_vendor":"0x1043","subsystem_device":"0x889c",)"
            R"("pci_vendor":"0x10de","pci_device":"0x2684"})");
  (void)rig.run();
  EXPECT_EQ(rig.reports.size(), 1u);
}

TEST(LedDiagnosis, ADiscoveryNeverFallsBetweenTheTransfersOfAnLedJob) {
  DiagRig rig;
  std::vector<LedTarget> targets;
  for (unsigned n = 1; n <= 3; ++n) {
    rig.card(n, {"0x10de\n", "0x2684\n", "0x1043\n", "0x889c\n"});
    rig.sim->attach(40 + n, 0x67, std::make_shared<EneChip>("AUMA0-E6K5-0104", 3));
    targets.push_back({n, {DiagRig::bdf(n), "nvidia geforce rtx 4090", "nvidia", fmt::format("gpu-{}", n)}});
  }
  const auto manifest = rig.dir / "manifest.json";
  // The thread uses `rig`, `targets` and `manifest` by reference, so it has to be joined before
  // they are destroyed. The join also makes the event log complete before it is read.
  std::thread jobs([&] {
    for (int i = 0; i < 3; ++i) (void)run_led_effect_batch(rig.state, targets, {"static", {{1, 2, 3}}}, manifest);
  });
  for (int i = 0; i < 3; ++i) (void)run_led_discovery(rig.state);
  jobs.join();
  // Each adapter is opened by one user at a time: an open always follows its own close.
  std::map<unsigned, int> open;
  // The count per bus goes up on open and down on close. Two overlapping users of bus 41 would
  // bring it to 2 and fail the check.
  for (const auto& e : rig.sim->log()) {
    if (e.kind == SimEvent::Kind::Open) {
      EXPECT_EQ(++open[e.bus], 1) << "bus " << e.bus << " opened twice";
    } else if (e.kind == SimEvent::Kind::Close) {
      --open[e.bus];
    }
  }
}

TEST(LedCapability, ListsComeFromTheCachedResultAndTheLiveInventory) {
  DiagRig rig;
  rig.card(1, {"0x10de\n", "0x2684\n", "0x1043\n", "0x889c\n"});
  rig.sim->attach(41, 0x67, std::make_shared<EneChip>("AUMA0-E6K5-0104", 3));
  auto backend = std::make_shared<testing::RecordingGpuBackend>();
  std::vector<gpu::GpuInventoryEntry> inventory(4);
  // Entries 0 and 1 name the same card with an eight-digit and a four-digit PCI domain. Entry 2
  // has no address, and entry 3 has one that is not in the fixture tree.
  inventory[0] = {.index = 0, .pci_bus_id = "00000000:51:00.0"};
  inventory[1] = {.index = 1, .pci_bus_id = "0000:51:00.0"};
  inventory[2] = {.index = 2, .pci_bus_id = std::nullopt};
  inventory[3] = {.index = 3, .pci_bus_id = "00000000:09:00.0"};
  backend->set_inventory(inventory);
  {
    // The block releases the mutex before the status calls below read the same session. Index 3 is
    // inserted before 1, while the reply lists them in ascending order.
    std::lock_guard lock(rig.state.session->mutex);
    rig.state.session->active_locates[3];
    rig.state.session->active_locates[1];
  }

  std::vector<std::function<void()>> started;
  // The job is stored, not run, so the pending state can be observed before discovery finishes.
  const auto start = [&](std::function<void()> job) { started.push_back(std::move(job)); };
  EXPECT_EQ(led_status_extra(rig.state, backend.get(), start).dump(),
            R"({"activeLocateGpus":[1,3],"discoveryPending":true})");
  EXPECT_EQ(led_status_extra(rig.state, backend.get(), start).dump(),
            R"({"activeLocateGpus":[1,3],"discoveryPending":true})");
  ASSERT_EQ(started.size(), 1u) << "one discovery at a time";
  started[0]();
  EXPECT_FALSE(rig.state.discovery_pending->load());

  const Json lists = led_status_extra(rig.state, backend.get(), start);
  EXPECT_EQ(started.size(), 1u);
  // GPUs 0 and 1 share one card, and the controllable list names just index 0 for it, although
  // both get a diagnostics entry.
  EXPECT_EQ(lists["controllableGpus"].dump(), "[0]");
  EXPECT_EQ(lists["activeLocateGpus"].dump(), "[1,3]");
  const auto& diag = lists["gpuDiagnostics"];
  ASSERT_EQ(diag.size(), 4u);
  // The index is overwritten with 0 in a copy, so the comparison covers the remaining fields.
  Json second = diag[1];
  second["gpuIndex"] = 0;
  EXPECT_EQ(diag[0], second) << "both GPUs at the card's address get its object";
  EXPECT_EQ(diag[0]["code"], "controllable");
  EXPECT_EQ(diag[0]["matchedBy"], "exact_board");
  EXPECT_EQ(diag[0].back(), 0) << "gpuIndex comes last";
  EXPECT_EQ(diag[0]["effects"][0].dump(),
            R"({"id":"off","label":"Off","colorsMin":0,"colorsMax":0,"speed":false,"brightness":false,)"
            R"("direction":false})");
  EXPECT_EQ(diag[2].dump(),
            R"({"gpuIndex":2,"code":"no_pci_bus_id","detail":"GPU inventory has no usable PCI bus id"})");
  EXPECT_EQ(diag[3].dump(), R"({"gpuIndex":3,"pciBdf":"0000:09:00.0","code":"no_i2c_adapter",)"
                            R"("detail":"no GPU-owned i2c adapter was found in sysfs"})");

  // With no live inventory the cached discovery cannot be mapped to GPU indexes, so those two
  // lists are empty. The active locates come from the session and remain.
  backend->set_inventory(std::unexpected(std::string("NVML is unavailable")));
  EXPECT_EQ(led_status_extra(rig.state, backend.get(), start).dump(),
            R"({"controllableGpus":[],"activeLocateGpus":[1,3],"gpuDiagnostics":[]})");
}

}  // namespace
}  // namespace tlvn::rgb
