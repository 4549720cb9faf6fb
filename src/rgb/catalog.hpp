#pragma once
// Which controller a board carries, and at which address: a fixed catalog of
// boards by PCI subsystem ids, plus the self-identifying controllers worth
// trying on any board. Identification opens the card's adapters one at a
// time and tries the candidates in order; the first that identifies wins.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rgb/discovery.hpp"
#include "rgb/rgb_controller.hpp"

namespace tlvn::rgb {

enum class ControllerKind : std::uint8_t {
  EneGpu,
  AuraGpuDirect,
  MsiGpu,
  MsiGpuV2,
  GigabyteFusionGpu,
  GigabyteFusion2Gpu,
  GigabyteFusion2Blackwell,
  EvgaGpuV1,
  EvgaGpuV2,
  EvgaGpuV3,
  EvgaGp102,
  PnyGpu,
  PnyLovelace,
  PnyArgbEpicX,
  GalaxV1,
  GalaxV2,
  Colorful,
};

enum class MatchedBy : std::uint8_t { ExactBoard, VendorCatalog, PciSlotFallback };
enum class IdentifiedBy : std::uint8_t { Signature, VendorPresence };

[[nodiscard]] std::string_view controller_kind_name(ControllerKind kind);
[[nodiscard]] std::string_view matched_by_text(MatchedBy m);
[[nodiscard]] std::string_view identified_by_text(IdentifiedBy i);
[[nodiscard]] IdentifiedBy identified_by_of(ControllerKind kind);

struct BoardCatalogRow {
  std::string_view label;
  std::uint16_t subsystem_vendor = 0;  // 0: never used
  std::uint16_t subsystem_device = 0;  // 0: any board of the vendor
  std::uint8_t address = 0;
  ControllerKind kind = ControllerKind::EneGpu;
  bool validated_hw = false;
};

[[nodiscard]] std::span<const BoardCatalogRow> board_catalog();

struct ControllerCandidate {
  bool validated_hw = false;
  MatchedBy matched_by = MatchedBy::PciSlotFallback;
  ControllerKind kind = ControllerKind::EneGpu;
  std::uint8_t address = 0;
  friend bool operator==(const ControllerCandidate&, const ControllerCandidate&) = default;
};

// The (kind, address) pairs tried on every card, in catalog order.
[[nodiscard]] std::span<const std::pair<ControllerKind, std::uint8_t>> fallback_candidates();

// The next catalog row from `position` on that matches the card: the
// candidate and the position after its row.
[[nodiscard]] std::optional<std::pair<ControllerCandidate, std::size_t>> next_catalog_candidate(const PciIds& ids,
                                                                                                std::size_t position);
[[nodiscard]] std::vector<ControllerCandidate> catalog_candidates_for(const PciIds& ids);
// "EneGpu@0x67"; none for fallback candidates.
[[nodiscard]] std::optional<std::string> candidate_text(const ControllerCandidate& c);

struct IdentifiedController {
  std::unique_ptr<RgbController> controller;
  MatchedBy matched_by = MatchedBy::PciSlotFallback;
  IdentifiedBy identified_by = IdentifiedBy::Signature;
  bool validated_hw = false;
};

// Tries the candidates on one open adapter. On success the controller owns
// the adapter; otherwise `bus` is left with the caller.
[[nodiscard]] std::optional<IdentifiedController> probe_rgb_controllers(std::unique_ptr<I2cBus>& bus,
                                                                        std::span<const ControllerCandidate> candidates,
                                                                        std::uint8_t extra);

// The controller of the board at `pci_bdf`, or NoController with the reason.
[[nodiscard]] std::expected<std::unique_ptr<RgbController>, RgbError> open_rgb_controller(const RgbPlatform& platform,
                                                                                          std::string_view pci_bdf);

}  // namespace tlvn::rgb
