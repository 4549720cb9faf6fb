/*
 * Finds the RGB controller of a graphics card by turning its PCI ids into an ordered list of
 * (kind, address) candidates and probing them over i2c until one answers. Catalog rows that match
 * the ids come first, then the self-identifying pairs that are tried on every card.
 * open_rgb_controller ties this together: it scans for adapters, opens those of the requested card
 * one at a time, builds the candidates and hands them to probe_rgb_controllers. The tables are
 * compile-time constants, so the only thing that changes hands is the open bus, which passes to
 * the controller that identifies itself.
 */
#include "rgb/catalog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "rgb/ene_controller.hpp"
#include "rgb/vendor_controllers.hpp"

namespace tlvn::rgb {

namespace {

using K = ControllerKind;

// Row order is probe order. Each exact board row stands before the vendor-wide rows (device 0) of
// its vendor, so the more specific match is tried and reported first.
constexpr BoardCatalogRow kCatalog[] = {
    {"ASUS ROG STRIX RTX 4090 Gaming OC", 0x1043, 0x889C, 0x67, K::EneGpu},
    {"ASUS TUF RTX 4090 Gaming OC", 0x1043, 0x889A, 0x67, K::EneGpu},
    {"ASUS ROG MATRIX PLATINUM RTX 4090", 0x1043, 0x8934, 0x67, K::EneGpu},
    {"ASUS ROG STRIX RTX 4080 Gaming OC", 0x1043, 0x88BF, 0x67, K::EneGpu},
    {"ASUS TUF RTX 4080 SUPER Gaming OC", 0x1043, 0x8962, 0x67, K::EneGpu},
    {"ASUS ROG ASTRAL RTX 5090 OC", 0x1043, 0x89E3, 0x67, K::EneGpu},
    {"ASUS TUF RTX 5090 Gaming OC", 0x1043, 0x89EE, 0x67, K::EneGpu},
    {"ASUS ROG ASTRAL RTX 5080 OC", 0x1043, 0x89DE, 0x67, K::EneGpu},
    {"ASUS ROG MATRIX PLATINUM RTX 5090", 0x1043, 0x8A61, 0x67, K::EneGpu},
    {"ASUS ROG STRIX RTX 3090 Gaming OC", 0x1043, 0x87AF, 0x67, K::EneGpu},
    {"ASUS TUF RTX 3090 Ti Gaming OC", 0x1043, 0x8874, 0x67, K::EneGpu},
    {"ASUS ROG STRIX RTX 4070 Ti SUPER Gaming OC", 0x1043, 0x896D, 0x67, K::EneGpu},
    {"ASUS Aura ENE GPU (RTX 30/40/50) \u2014 read-only probe + self-describing config table", 0x1043, 0, 0x67,
     K::EneGpu},
    {"ASUS Aura GPU direct-register (Pascal, addr 0x29), magic 0x1589", 0x1043, 0, 0x29, K::AuraGpuDirect},
    {"ASUS Aura GPU direct-register (Turing+, addr 0x2A), magic 0x1589", 0x1043, 0, 0x2A, K::AuraGpuDirect},
    {"MSI GPU at 0x68 \u2014 v1 (RTX 20/30, readback) or ITE9 v2 (RTX 40/50), by generation.", 0x1462, 0, 0x68,
     K::MsiGpu},
    {"Gigabyte GeForce RTX 3090 Vision OC \u2014 exact board row, Fusion 2 at 0x63", 0x1458, 0x4044, 0x63,
     K::GigabyteFusion2Gpu},
    {"Gigabyte RGB Fusion 2 Blackwell (RTX 50). SINGLE_ZONE layout by default.", 0x1458, 0, 0x75,
     K::GigabyteFusion2Blackwell},
    {"Gigabyte RGB Fusion 2 (RTX 20/30/40, RX 6000/7000). Address varies per model.", 0x1458, 0, 0x50,
     K::GigabyteFusion2Gpu},
    {"EVGA Ampere (RTX 30). 6-byte firmware read confirms.", 0x3842, 0, 0x2D, K::EvgaGpuV3},
    {"EVGA Turing (RTX 20). Pascal uses EvgaGpuV1 at the same address.", 0x3842, 0, 0x49, K::EvgaGpuV2},
    {"PNY XLR8 VERTO Lovelace (RTX 40). RTX 50 ARGB Epic-X uses PnyArgbEpicX at 0x60.", 0x196E, 0, 0x60,
     K::PnyLovelace},
    {"PNY / Palit Turing-Ada register controller.", 0x196E, 0, 0x49, K::PnyGpu},
    {"Galax/KFA2 v2 Xtreme Tuner (RTX 50). Confirms via read reg 0x00 == 0x80.", 0x10DE, 0, 0x51, K::GalaxV2},
    {"Galax/KFA2 v1 (RTX 20/30). Confirms via read reg 0x00 in {0x27,0x30}.", 0x10DE, 0, 0x23, K::GalaxV1},
    {"Colorful iGame. Handshake reply starts AA EF 81.", 0x7377, 0, 0x61, K::Colorful},
};

// Kinds that may be probed on a card of any vendor. Adding a kind here makes its catalog addresses
// part of the fallback list for every card.
constexpr bool is_self_identifying(K k) {
  return k == K::EneGpu || k == K::AuraGpuDirect || k == K::EvgaGp102 || k == K::GalaxV1 || k == K::GalaxV2;
}

// Kinds that a vendor match alone does not justify probing; next_catalog_candidate demands the
// exact subsystem device for them.
constexpr bool is_exact_only(K k) {
  return k == K::GigabyteFusionGpu || k == K::GigabyteFusion2Gpu || k == K::GigabyteFusion2Blackwell ||
         k == K::Colorful;
}

// Distinct self-identifying (kind, address) pairs of the catalog, in order.
constexpr auto kFallback = [] {
  // Sized for the case that every row is a distinct pair, since a constant expression needs a
  // fixed array; n counts the slots in use.
  std::array<std::pair<K, std::uint8_t>, std::size(kCatalog)> all{};
  std::size_t n = 0;
  for (const auto& row : kCatalog) {
    if (!is_self_identifying(row.kind)) continue;
    const std::pair<K, std::uint8_t> p{row.kind, row.address};
    bool seen = false;
    for (std::size_t i = 0; i < n; ++i) seen = seen || all[i] == p;
    // The linear search keeps the first occurrence. The thirteen EneGpu rows at 0x67 collapse into
    // one entry, and the list ends with five pairs: EneGpu 0x67, AuraGpuDirect 0x29 and 0x2A,
    // GalaxV2 0x51, GalaxV1 0x23.
    if (!seen) all[n++] = p;
  }
  return std::pair{all, n};
}();

// Sends a candidate to the probe for its kind; null means it did not identify. The bus goes by
// reference so that a failed probe leaves it usable for the next candidate. Only the PNY probe
// receives extra.
std::unique_ptr<RgbController> identify(K kind, std::unique_ptr<I2cBus>& bus, std::uint8_t address,
                                        std::uint8_t extra) {
  // There is no default case, so a compiler with switch warnings on points out a new kind that
  // lacks a probe.
  switch (kind) {
    case K::EneGpu:
      return EneController::identify(bus, address);
    case K::AuraGpuDirect:
      return AuraController::identify(bus, address);
    case K::MsiGpu:
    case K::MsiGpuV2:
      return identify_msi(kind, bus, address);
    case K::GigabyteFusionGpu:
    case K::GigabyteFusion2Gpu:
    case K::GigabyteFusion2Blackwell:
      return identify_gigabyte(kind, bus, address);
    case K::EvgaGpuV1:
    case K::EvgaGpuV2:
    case K::EvgaGpuV3:
    case K::EvgaGp102:
      return identify_evga(kind, bus, address);
    case K::PnyGpu:
    case K::PnyLovelace:
    case K::PnyArgbEpicX:
      return identify_pny(kind, bus, address, extra);
    case K::GalaxV1:
    case K::GalaxV2:
      return identify_galax(kind, bus, address);
    case K::Colorful:
      return identify_colorful(bus, address);
  }
  return nullptr;
}

}  // namespace

// The enum value is the index, so the names must stay in the order of ControllerKind. A kind
// inserted in the middle without its name here would shift all later names, and a value past
// Colorful would read beyond the table.
std::string_view controller_kind_name(ControllerKind kind) {
  static constexpr std::string_view kNames[] = {
      "EneGpu",
      "AuraGpuDirect",
      "MsiGpu",
      "MsiGpuV2",
      "GigabyteFusionGpu",
      "GigabyteFusion2Gpu",
      "GigabyteFusion2Blackwell",
      "EvgaGpuV1",
      "EvgaGpuV2",
      "EvgaGpuV3",
      "EvgaGp102",
      "PnyGpu",
      "PnyLovelace",
      "PnyArgbEpicX",
      "GalaxV1",
      "GalaxV2",
      "Colorful",
  };
  return kNames[static_cast<std::size_t>(kind)];
}

std::string_view matched_by_text(MatchedBy m) {
  switch (m) {
    case MatchedBy::ExactBoard:
      return "exact_board";
    case MatchedBy::VendorCatalog:
      return "vendor_catalog";
    case MatchedBy::PciSlotFallback:
      return "pci_slot_fallback";
  }
  // Reached only by a value outside the enum, which is reported as the weakest match.
  return "pci_slot_fallback";
}

std::string_view identified_by_text(IdentifiedBy i) {
  return i == IdentifiedBy::Signature ? "signature" : "vendor_presence";
}

// Tells how much a successful probe proves. A new kind falls into the default and is reported as
// Signature unless it is listed here.
IdentifiedBy identified_by_of(ControllerKind k) {
  switch (k) {
    case K::MsiGpu:
    case K::MsiGpuV2:
    case K::EvgaGpuV1:
    case K::EvgaGpuV2:
    case K::EvgaGpuV3:
    case K::PnyGpu:
    case K::PnyLovelace:
    case K::PnyArgbEpicX:
      return IdentifiedBy::VendorPresence;
    default:
      return IdentifiedBy::Signature;
  }
}

std::span<const BoardCatalogRow> board_catalog() { return kCatalog; }

// Cuts the array to its used part, leaving out the zeroed slots that would otherwise read as
// EneGpu at address 0. The span points at static data and stays valid.
std::span<const std::pair<ControllerKind, std::uint8_t>> fallback_candidates() {
  return std::span(kFallback.first).first(kFallback.second);
}

// Scans from position and returns at the first match, so callers loop by passing back the returned
// position. A position at or past the end gives nullopt.
std::optional<std::pair<ControllerCandidate, std::size_t>> next_catalog_candidate(const PciIds& ids,
                                                                                  std::size_t position) {
  for (std::size_t i = position; i < std::size(kCatalog); ++i) {
    const auto& row = kCatalog[i];
    if (row.subsystem_vendor == 0) continue;
    // An unreadable id is an empty optional, which differs from every number, so a card without a
    // subsystem vendor matches no row. The device test below works the same way for exact rows.
    if (ids.subsystem_vendor != row.subsystem_vendor) continue;
    const bool exact = row.subsystem_device != 0;
    if (exact && ids.subsystem_device != row.subsystem_device) continue;
    // Gigabyte's row at 0x63 has device 0x4044 and can match, while a device 0 row of the same
    // kind is passed over.
    if (is_exact_only(row.kind) && !exact) continue;
    K kind = row.kind;
    // The row's own kind is replaced by one chosen from the GPU ids. NVIDIA device 0x2204 gives
    // MsiGpu and 0x2684 gives MsiGpuV2. If neither id can be read, both tests fail and MsiGpuV2 is
    // chosen.
    if (kind == K::MsiGpu || kind == K::MsiGpuV2) {
      // The ITE9 chip came with the 40 series (device ids from 0x2600 on).
      if (ids.vendor && *ids.vendor != 0x10DE) {
        kind = K::MsiGpu;
      } else if (ids.device && *ids.device < 0x2600) {
        kind = K::MsiGpu;
      } else {
        kind = K::MsiGpuV2;
      }
    }
    return std::pair{ControllerCandidate{exact && row.validated_hw,
                                         exact ? MatchedBy::ExactBoard : MatchedBy::VendorCatalog, kind, row.address},
                     i + 1};
  }
  return std::nullopt;
}

// For ASUS 0x1043/0x889C the catalog gives EneGpu 0x67 twice (exact row, then vendor row) and
// AuraGpuDirect 0x29 and 0x2A. The fallback then adds only GalaxV2 0x51 and GalaxV1 0x23, six
// candidates in all.
std::vector<ControllerCandidate> catalog_candidates_for(const PciIds& ids) {
  std::vector<ControllerCandidate> out;
  for (auto next = next_catalog_candidate(ids, 0); next; next = next_catalog_candidate(ids, next->second)) {
    out.push_back(next->first);
  }
  for (const auto& [kind, address] : fallback_candidates()) {
    // Compares kind and address but not matched_by, so a pair the catalog already gave keeps its
    // stronger match and is not added again as a fallback.
    const bool taken = std::ranges::any_of(out, [&](const auto& c) { return c.kind == kind && c.address == address; });
    if (!taken) out.push_back({false, MatchedBy::PciSlotFallback, kind, address});
  }
  return out;
}

std::optional<std::string> candidate_text(const ControllerCandidate& c) {
  if (c.matched_by == MatchedBy::PciSlotFallback) return std::nullopt;
  return fmt::format("{}@0x{:02x}", controller_kind_name(c.kind), c.address);
}

// Stops at the first success, because the bus then belongs to the controller and cannot serve
// another probe.
std::optional<IdentifiedController> probe_rgb_controllers(std::unique_ptr<I2cBus>& bus,
                                                          std::span<const ControllerCandidate> candidates,
                                                          std::uint8_t extra) {
  for (const auto& c : candidates) {
    if (auto ctl = identify(c.kind, bus, c.address, extra)) {
      return IdentifiedController{std::move(ctl), c.matched_by, identified_by_of(c.kind), c.validated_hw};
    }
  }
  return std::nullopt;
}

// A card can have several adapters, and one that cannot be opened or stays silent does not end the
// search. The two flags remember how far any adapter got, for the error text.
std::expected<std::unique_ptr<RgbController>, RgbError> open_rgb_controller(const RgbPlatform& platform,
                                                                            std::string_view pci_bdf) {
  bool seen = false;
  bool probed = false;
  for (const auto& adapter : platform.scan_gpu_i2c_adapters()) {
    if (adapter.pci_bdf != pci_bdf) continue;
    seen = true;
    auto bus = platform.open_bus(adapter.bus);
    if (!bus) continue;
    const PciIds ids = platform.read_pci_ids(pci_bdf);
    const auto candidates = catalog_candidates_for(ids);
    // Tells the probes whether the subsystem device id could be read, not what it is.
    const std::uint8_t extra = ids.subsystem_device ? 1 : 0;
    if (auto found = probe_rgb_controllers(*bus, candidates, extra)) return std::move(found->controller);
    probed = true;
    // The adapter closes here, before the next one opens.
  }
  // The furthest stage wins: if one adapter was probed in vain and another could not be opened,
  // the message says that no controller answered.
  const char* reason = probed ? "i2c bus present but no known RGB controller answered"
                       : seen ? "i2c bus present but /dev/i2c-N is not openable (load the i2c-dev kernel module, run "
                                "the worker as root)"
                              : "no GPU i2c bus found in sysfs";
  return std::unexpected(RgbError::no_controller(fmt::format("{}: {}", pci_bdf, reason)));
}

}  // namespace tlvn::rgb
