/*
 * Finds out, card by card, whether an RGB controller can be driven and records the evidence when
 * it cannot. diagnose_rgb_cards opens a card's buses in turn and probes each until one identifies
 * a controller; if none does, it picks a failure code and scans the opened buses for answering
 * addresses, or reuses the last scan for an unchanged card. build_led_card_report wraps this in
 * the state's lock, then logs each card and sends error reports for boards worth adding to the
 * catalog. The JSON functions render the same reports for the log and the status.
 */
#include "rgb/led_diagnosis.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

#include "core/log.hpp"
#include "telemetry/error_reports.hpp"

namespace tlvn::rgb {

namespace {

using Json = link::Json;

constexpr std::string_view kControllableDetail = "controllable RGB controller detected";
constexpr std::string_view kUnopenableDetail = "GPU i2c adapters exist but their device nodes are unavailable";
constexpr std::string_view kNotCataloguedDetail =
    "this board has no RGB catalog row, and no self-identifying controller answered on its i2c adapters";
constexpr std::string_view kNoAckDetail = "no RGB controller answered on any i2c adapter of this card";

// Kinds that do not answer a plain one-byte read of register 0 (block
// protocols and handshakes): scanning for them would only add noise.
constexpr bool answers_plain_read(ControllerKind k) {
  return k != ControllerKind::GigabyteFusionGpu && k != ControllerKind::GigabyteFusion2Gpu &&
         k != ControllerKind::GigabyteFusion2Blackwell && k != ControllerKind::Colorful;
}

std::string address_text(std::uint8_t address) { return fmt::format("0x{:02x}", address); }

std::string joined(const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, ", ")); }

std::string id_pair(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // An unknown half becomes "?", so a card with only its second id known gives, for example,
  // "?:0x2684".
  return a.value_or("?") + ":" + b.value_or("?");
}

// The scan is skipped when nothing about the card changed since the last run.
bool unchanged(const CardDiagnosisState& before, DiscoveryCode code, const PciIds& ids,
               const std::vector<std::uint32_t>& buses) {
  // The code is part of the test because access can change while ids and buses stay the same: a
  // card that was DeviceNodeUnavailable and is now ControllerNoAck has to be scanned.
  return before.code == code && before.ids == ids && before.i2c_buses == buses;
}

// Flattens the evidence into text fields. An address "0x49" answering on bus 3 becomes "3@0x49",
// with a trailing "*" when the catalog expects it on this board. The four joined lists are always
// present, as empty strings when there is nothing to list, while unknown ids and an unidentified
// driver are left out.
Json error_report_context(const LedCardReport& card, const LedCardDebug& debug) {
  std::vector<std::string> answering;
  for (const auto& a : debug.answering_addresses) {
    answering.push_back(fmt::format("{}@{}{}", a.i2c_bus, a.address, a.expected_here ? "*" : ""));
  }
  std::vector<std::string> unopenable;
  for (const auto& u : debug.unopenable_buses) unopenable.push_back(fmt::format("{}: {}", u.i2c_bus, u.error));
  std::vector<std::string> buses;
  for (const auto b : debug.i2c_buses) buses.push_back(std::to_string(b));
  Json c = Json::object();
  c["answering_addresses"] = joined(answering);
  c["catalog_candidates"] = joined(debug.catalog_candidates);
  c["unopenable_buses"] = joined(unopenable);
  c["i2c_buses"] = joined(buses);
  c["discovery_code"] = discovery_code_json(card.code);
  if (card.matched_by) c["matched_by"] = matched_by_text(*card.matched_by);
  if (card.identified_by) c["identified_by"] = identified_by_text(*card.identified_by);
  if (card.vendor && card.chip) c["driver"] = *card.vendor + " / " + *card.chip;
  if (debug.subsystem_vendor) c["subsystem_vendor"] = *debug.subsystem_vendor;
  if (debug.subsystem_device) c["subsystem_device"] = *debug.subsystem_device;
  if (debug.pci_vendor) c["pci_vendor"] = *debug.pci_vendor;
  if (debug.pci_device) c["pci_device"] = *debug.pci_device;
  return c;
}

// A controller matched through a catalog row logs nothing. Unlike error reports, these records are
// not held back on repeats, so every run writes them again.
void log_card(const LedCardReport& card) {
  const std::string led_debug = card.debug ? led_card_debug_json(*card.debug).dump() : std::string();
  if (card.code == DiscoveryCode::Controllable) {
    if (card.matched_by == MatchedBy::PciSlotFallback) {
      log::warn(
          "led: RGB controller found on this card's PCI slot but no catalog row names this board \u2014 locate works; "
          "please report these ids so a row can be added",
          {{"pci_bdf", card.pci_bdf}, {"vendor", card.vendor}, {"chip", card.chip}, {"led_debug", led_debug}});
    }
  } else if (card.code == DiscoveryCode::DeviceNodeUnavailable) {
    log::warn("led: this card's i2c adapters cannot be opened",
              {{"pci_bdf", card.pci_bdf}, {"detail", card.detail}, {"led_debug", led_debug}});
  } else {
    log::debug("led: no controllable RGB controller on this card", {{"pci_bdf", card.pci_bdf},
                                                                    {"code", discovery_code_name(card.code)},
                                                                    {"detail", card.detail},
                                                                    {"led_debug", led_debug}});
  }
}

// Under the diagnosis state's lock, which `reported` belongs to.
void report_card(const LedCardReport& card, const RgbErrorReporter& report, std::set<std::string>& reported) {
  // Without evidence there is nothing to report; this covers controllers matched by other means
  // than the slot fallback, which carry no debug data.
  if (!card.debug) return;
  const auto& debug = *card.debug;
  std::string_view message;
  if (card.code == DiscoveryCode::BoardNotCatalogued || card.code == DiscoveryCode::ControllerNoAck) {
    // With no catalog candidates, any answering address is worth reporting. With candidates, only
    // an answer at an address expected on this board counts, so unrelated devices on the bus do
    // not raise a report.
    const bool answered = debug.catalog_candidates.empty()
                              ? !debug.answering_addresses.empty()
                              : std::ranges::any_of(debug.answering_addresses, &AnsweringAddress::expected_here);
    if (answered) message = "a device answered at a catalogued RGB address but no driver could identify it";
  } else if (card.code == DiscoveryCode::Controllable && card.matched_by == MatchedBy::PciSlotFallback) {
    message = "RGB locate works on this card, but no catalog row names this board";
  }
  if (message.empty()) return;
  const std::string name = unsupported_card_name(debug);
  const std::string key = name + "|" + std::string(discovery_code_name(card.code));
  // The key is claimed before sending, so a second card with the same ids and outcome, in this run
  // or a later one, is not reported again.
  if (!reported.insert(key).second) return;
  if (!report(name, message, error_report_context(card, debug))) {
    // Dropped by a busy store: a later run may try again.
    reported.erase(key);
  }
}

}  // namespace

// The texts are indexed by the enum's value, so their order must follow DiscoveryCode:
// BoardNotCatalogued is 4 and picks the fifth text. A new enumerator needs an entry here and in
// discovery_code_name, or the index runs past the array.
std::string_view discovery_code_json(DiscoveryCode code) {
  static constexpr std::array<std::string_view, 6> kTexts = {
      "controllable",         "no_pci_bus_id",     "no_i2c_adapter", "device_node_unavailable",
      "board_not_catalogued", "controller_no_ack",
  };
  return kTexts[static_cast<std::size_t>(code)];
}

std::string_view discovery_code_name(DiscoveryCode code) {
  static constexpr std::array<std::string_view, 6> kNames = {
      "Controllable", "NoPciBusId", "NoI2cAdapter", "DeviceNodeUnavailable", "BoardNotCatalogued", "ControllerNoAck",
  };
  return kNames[static_cast<std::size_t>(code)];
}

Json led_card_debug_json(const LedCardDebug& debug) {
  Json j = Json::object();
  if (debug.pci_vendor) j["pciVendor"] = *debug.pci_vendor;
  if (debug.pci_device) j["pciDevice"] = *debug.pci_device;
  if (debug.subsystem_vendor) j["subsystemVendor"] = *debug.subsystem_vendor;
  if (debug.subsystem_device) j["subsystemDevice"] = *debug.subsystem_device;
  // Written even when the list is empty, unlike the three lists below.
  j["i2cBuses"] = debug.i2c_buses;
  if (!debug.unopenable_buses.empty()) {
    Json list = Json::array();
    for (const auto& u : debug.unopenable_buses) list.push_back(Json{{"i2cBus", u.i2c_bus}, {"error", u.error}});
    j["unopenableBuses"] = std::move(list);
  }
  if (!debug.answering_addresses.empty()) {
    Json list = Json::array();
    for (const auto& a : debug.answering_addresses) {
      list.push_back(Json{{"i2cBus", a.i2c_bus}, {"address", a.address}, {"expectedHere", a.expected_here}});
    }
    j["answeringAddresses"] = std::move(list);
  }
  if (!debug.catalog_candidates.empty()) j["catalogCandidates"] = debug.catalog_candidates;
  return j;
}

// Optional fields appear only when set. A card without a controller therefore shows its address,
// code, detail and debug object, while an identified one adds bus, driver and match fields, plus
// effects if it has modes.
Json led_card_report_json(const LedCardReport& r) {
  Json j = Json::object();
  j["pciBdf"] = r.pci_bdf;
  j["code"] = discovery_code_json(r.code);
  j["detail"] = r.detail;
  if (r.i2c_bus) j["i2cBus"] = *r.i2c_bus;
  if (r.vendor) j["vendor"] = *r.vendor;
  if (r.chip) j["chip"] = *r.chip;
  if (r.restore_capability) j["restoreCapability"] = *r.restore_capability;
  if (!r.effects.empty()) {
    Json effects = Json::array();
    for (const auto& m : r.effects) {
      Json e = Json::object();
      e["id"] = m.key;
      e["label"] = m.label;
      e["colorsMin"] = m.min_colors;
      e["colorsMax"] = m.max_colors;
      e["speed"] = m.speed;
      e["brightness"] = m.brightness;
      e["direction"] = m.direction;
      effects.push_back(std::move(e));
    }
    j["effects"] = std::move(effects);
  }
  if (r.matched_by) j["matchedBy"] = matched_by_text(*r.matched_by);
  if (r.identified_by) j["identifiedBy"] = identified_by_text(*r.identified_by);
  if (r.validated_hw) j["validatedHw"] = *r.validated_hw;
  if (r.debug) j["debug"] = led_card_debug_json(*r.debug);
  return j;
}

std::span<const std::uint8_t> catalogued_scan_addresses() {
  // Built once, on the first call, and kept for the life of the process, so the returned span
  // stays valid.
  static const std::vector<std::uint8_t> addresses = [] {
    std::vector<std::uint8_t> out;
    for (const auto& row : board_catalog()) {
      if (answers_plain_read(row.kind)) out.push_back(row.address);
    }
    // std::unique drops only adjacent repeats, so the sort must come first: {0x49, 0x2a, 0x49}
    // becomes {0x2a, 0x49, 0x49} and then {0x2a, 0x49}.
    std::ranges::sort(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }();
  return addresses;
}

std::vector<std::uint8_t> scan_answering_addresses(I2cBus& bus, std::span<const std::uint8_t> addresses) {
  static constexpr std::array<std::uint8_t, 1> kRegister0 = {0x00};
  std::vector<std::uint8_t> out;
  for (const auto address : addresses) {
    // Only success matters: the byte read is dropped, and every kind of transfer error counts as
    // no answer.
    if (bus.write_read(address, kRegister0, 1)) out.push_back(address);
  }
  return out;
}

RgbErrorReporter process_error_reporter() {
  return [](std::string_view name, std::string_view message, const Json& context) {
    return telemetry::record_error_report(telemetry::ErrorReportKind::HardwareRgb, name, message, {}, context);
  };
}

// Built from ids alone, without the PCI address, so two identical boards share one name and thus
// one error report per outcome.
std::string unsupported_card_name(const LedCardDebug& debug) {
  return fmt::format("UnsupportedRgbCard(subsys={} dev={})", id_pair(debug.subsystem_vendor, debug.subsystem_device),
                     id_pair(debug.pci_vendor, debug.pci_device));
}

// The previous states are only read while the cards are walked; the new ones collect in `next` and
// replace them at the end. An exception on the way therefore leaves `cards` as it was.
LedDiscoveryResult diagnose_rgb_cards(const RgbPlatform& platform, std::map<std::string, CardDiagnosisState>& cards) {
  LedDiscoveryResult result;
  std::map<std::string, CardDiagnosisState> next;
  for (const auto& card : group_gpu_cards(platform.scan_gpu_i2c_adapters())) {
    const PciIds ids = platform.read_pci_ids(card.pci_bdf);
    const auto candidates = catalog_candidates_for(ids);
    LedCardDebug debug;
    debug.i2c_buses = card.buses;
    for (const auto& c : candidates) {
      if (auto text = candidate_text(c)) debug.catalog_candidates.push_back(std::move(*text));
    }
    debug.pci_vendor = format_pci_id(ids.vendor);
    debug.pci_device = format_pci_id(ids.device);
    debug.subsystem_vendor = format_pci_id(ids.subsystem_vendor);
    debug.subsystem_device = format_pci_id(ids.subsystem_device);

    LedCardReport report;
    report.pci_bdf = card.pci_bdf;
    // Buses that opened but identified nothing stay open here, so the address scan below need not
    // open them again.
    std::vector<std::pair<std::uint32_t, std::unique_ptr<I2cBus>>> open;
    std::optional<std::pair<std::uint32_t, IdentifiedController>> found;
    const std::uint8_t extra = ids.subsystem_device ? 1 : 0;
    for (const auto bus_number : card.buses) {
      auto bus = platform.open_bus(bus_number);
      if (!bus) {
        // One bus that fails to open does not end the search; the error is kept as evidence and
        // the next bus is tried.
        debug.unopenable_buses.push_back({bus_number, rgb_error_to_string(bus.error())});
        continue;
      }
      if (auto identified = probe_rgb_controllers(*bus, candidates, extra)) {
        found.emplace(bus_number, std::move(*identified));
        // The first identified controller wins. With buses {1, 2, 3} and a match on 2, bus 3 is
        // never opened, so unopenable_buses covers only the buses tried before the match.
        break;
      }
      open.emplace_back(bus_number, std::move(*bus));
    }

    if (found) {
      auto& [bus_number, identified] = *found;
      const auto& ctl = *identified.controller;
      report.effects.assign(ctl.modes().begin(), ctl.modes().end());
      report.vendor = std::string(ctl.driver_id());
      report.chip = std::string(ctl.chip_name());
      report.restore_capability = std::string(ctl.restore_capability());
      report.i2c_bus = bus_number;
      report.matched_by = identified.matched_by;
      report.identified_by = identified.identified_by;
      report.validated_hw = identified.validated_hw;
      report.code = DiscoveryCode::Controllable;
      report.detail = kControllableDetail;
      // A slot-fallback match works but has no catalog row naming the board, so its evidence is
      // kept for the warning and the error report.
      if (identified.matched_by == MatchedBy::PciSlotFallback) report.debug = debug;
      result.controllers.push_back(
          {card.pci_bdf, *report.vendor, *report.chip, *report.restore_capability, ctl.zone_count(), bus_number});
      found.reset();
    } else {
      // Only a failure on every bus counts as unavailable nodes: two failures out of two buses
      // give DeviceNodeUnavailable, while one out of two falls through to the catalog test. That
      // test separates a board with no candidate to name from one whose candidates did not answer.
      if (debug.unopenable_buses.size() == card.buses.size()) {
        report.code = DiscoveryCode::DeviceNodeUnavailable;
        report.detail = kUnopenableDetail;
      } else if (debug.catalog_candidates.empty()) {
        report.code = DiscoveryCode::BoardNotCatalogued;
        report.detail = kNotCataloguedDetail;
      } else {
        report.code = DiscoveryCode::ControllerNoAck;
        report.detail = kNoAckDetail;
      }
      const auto before = cards.find(card.pci_bdf);
      // Scanning costs one transfer per address on every open bus, so an unchanged card takes over
      // the earlier answers. A card seen for the first time, or one that was controllable before,
      // is scanned.
      if (before != cards.end() && unchanged(before->second, report.code, ids, card.buses)) {
        debug.answering_addresses = before->second.answering_addresses;
      } else {
        for (auto& [bus_number, bus] : open) {
          for (const auto address : scan_answering_addresses(*bus, catalogued_scan_addresses())) {
            // Slot-fallback candidates are left out because they do not name this board; an answer
            // at such an address is recorded, but not as expected.
            const bool expected = std::ranges::any_of(candidates, [&](const ControllerCandidate& c) {
              return c.matched_by != MatchedBy::PciSlotFallback && c.address == address;
            });
            debug.answering_addresses.push_back({bus_number, address_text(address), expected});
          }
        }
      }
      report.debug = debug;
    }
    open.clear();
    // A controllable card without debug data stores an empty answer list. That list is never
    // reused, since the Controllable code cannot equal the failure codes compared above.
    next[card.pci_bdf] = CardDiagnosisState{
        card.buses, report.debug ? report.debug->answering_addresses : std::vector<AnsweringAddress>{}, ids,
        report.code};
    result.cards.push_back(std::move(report));
  }
  // Replacing the whole map also forgets cards that have gone, so one that returns later is
  // scanned afresh.
  cards = std::move(next);
  return result;
}

LedDiscoveryResult build_led_card_report(const RgbPlatform& platform, LedDiagnosisState& state,
                                         const RgbErrorReporter& report) {
  // Held through the probing, logging and reporting, since both `cards` and `reported` belong to
  // this state. The reporter runs under the lock too, so it must not call back into this function
  // with the same state.
  std::lock_guard lock(state.mutex);
  auto result = diagnose_rgb_cards(platform, state.cards);
  for (const auto& card : result.cards) {
    log_card(card);
    report_card(card, report, state.reported);
  }
  return result;
}

}  // namespace tlvn::rgb
