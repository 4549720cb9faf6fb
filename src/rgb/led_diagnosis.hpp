#pragma once
// Why each GPU board's lights can or cannot be driven: one discovery over all
// cards (adapters, catalog candidates, identification), the evidence kept per
// card, a log record per card and an error report for boards with RGB
// hardware the catalog cannot name.
//
// LedCardDebug as JSON (the `led_debug` log field and the `debug` object of
// the status extra), keys in this order, each list left out when empty:
//   {"pciVendor","pciDevice","subsystemVendor","subsystemDevice" (when known),
//    "i2cBuses":[n..], "unopenableBuses":[{"i2cBus","error"}..],
//    "answeringAddresses":[{"i2cBus","address","expectedHere"}..], "catalogCandidates":[".."]}
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "link/json_dom.hpp"
#include "rgb/catalog.hpp"
#include "rgb/discovery.hpp"

namespace tlvn::rgb {

enum class DiscoveryCode : std::uint8_t {
  Controllable = 0,
  NoPciBusId = 1,
  NoI2cAdapter = 2,
  DeviceNodeUnavailable = 3,
  BoardNotCatalogued = 4,
  ControllerNoAck = 5,
};
[[nodiscard]] std::string_view discovery_code_json(DiscoveryCode code);
[[nodiscard]] std::string_view discovery_code_name(DiscoveryCode code);

struct UnopenableBus {
  std::uint32_t i2c_bus = 0;
  std::string error;
  friend bool operator==(const UnopenableBus&, const UnopenableBus&) = default;
};

struct AnsweringAddress {
  std::uint32_t i2c_bus = 0;
  std::string address;  // "0x49"
  bool expected_here = false;
  friend bool operator==(const AnsweringAddress&, const AnsweringAddress&) = default;
};

struct LedCardDebug {
  std::vector<std::uint32_t> i2c_buses;
  std::vector<UnopenableBus> unopenable_buses;
  std::vector<AnsweringAddress> answering_addresses;
  std::vector<std::string> catalog_candidates;
  std::optional<std::string> pci_vendor;
  std::optional<std::string> pci_device;
  std::optional<std::string> subsystem_vendor;
  std::optional<std::string> subsystem_device;
};
[[nodiscard]] link::Json led_card_debug_json(const LedCardDebug& debug);

struct LedCardReport {
  std::string pci_bdf;
  std::vector<RgbMode> effects;
  std::optional<std::string> vendor;
  std::optional<std::string> chip;
  std::optional<LedCardDebug> debug;
  std::optional<std::uint32_t> i2c_bus;
  std::string detail;
  std::optional<std::string> restore_capability;
  std::optional<IdentifiedBy> identified_by;
  std::optional<bool> validated_hw;
  std::optional<MatchedBy> matched_by;
  DiscoveryCode code = DiscoveryCode::Controllable;
};
// The card object of the status extra (without its `gpuIndex`).
[[nodiscard]] link::Json led_card_report_json(const LedCardReport& report);

struct RgbControllerEntry {
  std::string pci_bdf;
  std::string driver;
  std::string chip;
  std::string restore_capability;
  unsigned zone_count = 0;
  std::uint32_t i2c_bus = 0;
};

struct LedDiscoveryResult {
  std::vector<RgbControllerEntry> controllers;
  std::vector<LedCardReport> cards;
};

struct CardDiagnosisState {
  std::vector<std::uint32_t> i2c_buses;
  std::vector<AnsweringAddress> answering_addresses;
  PciIds ids;
  DiscoveryCode code = DiscoveryCode::Controllable;
};

// What a run leaves for the next one, so an unchanged card is not scanned again.
struct LedDiagnosisState {
  std::mutex mutex;
  std::map<std::string, CardDiagnosisState> cards;
  // The keys (name and outcome) of the error reports already sent, so that
  // the process's state reports a card once per name and outcome.
  std::set<std::string> reported;
};

// The last discovery result; empty until the first one completes.
struct LedDiscoveryCache {
  std::mutex mutex;
  std::optional<LedDiscoveryResult> result;
};

// The addresses worth a scan: those of every catalog row whose kind answers a
// plain one-byte read, ascending, without repeats.
[[nodiscard]] std::span<const std::uint8_t> catalogued_scan_addresses();

// The addresses, in list order, that acknowledge a one-byte read of register 0.
[[nodiscard]] std::vector<std::uint8_t> scan_answering_addresses(I2cBus& bus, std::span<const std::uint8_t> addresses);

// Where error reports go: the process-wide store in the worker; true when stored.
using RgbErrorReporter =
    std::function<bool(std::string_view name, std::string_view message, const link::Json& context)>;
[[nodiscard]] RgbErrorReporter process_error_reporter();

// One discovery over all cards; replaces `cards` with the new states.
[[nodiscard]] LedDiscoveryResult diagnose_rgb_cards(const RgbPlatform& platform,
                                                    std::map<std::string, CardDiagnosisState>& cards);

// A locked discovery with its log records and error reports. Never fails.
[[nodiscard]] LedDiscoveryResult build_led_card_report(const RgbPlatform& platform, LedDiagnosisState& state,
                                                       const RgbErrorReporter& report = process_error_reporter());

// "UnsupportedRgbCard(subsys=0x1043:0x889c dev=0x10de:0x2684)"
[[nodiscard]] std::string unsupported_card_name(const LedCardDebug& debug);

}  // namespace tlvn::rgb
