#pragma once
// The check before a launch or a staging that the primary models cache folder
// can take a model.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/disk_reservation.hpp"

namespace tlvn::cache {

// Space every cache keeps free for the operating system.
inline constexpr std::uint64_t kCacheFreeReserveBytes = 100ull << 20;

// None when the primary cache folder of the manifest at `manifest_path`
// exists, can be listed and has usable space beyond the reserve and the
// bytes other writers have claimed there in `reservations`; otherwise the
// operator's text naming the folder.
[[nodiscard]] std::optional<std::string> check_models_cache_folder(const DiskReservationRegistry& reservations,
                                                                   const std::filesystem::path& manifest_path);

}  // namespace tlvn::cache
