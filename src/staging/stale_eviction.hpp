#pragma once
// cmd:evict_stale: repositories of the primary cache unused for a number of
// days, removed with the controller's consent, and engine images that no
// container uses and that were not used for another number of days.
//
// Payload (lenient): {"modelsOlderThanDays", "imagesOlderThanDays"}, each a
// non-negative JSON integer; another type, a negative count or 0 skips that
// sweep. Reply: {"removed": repositories + images, "freedBytes"}.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "link/commands/module.hpp"
#include "link/commands/module_context.hpp"

namespace tlvn::staging {

// The day count of one key: none when the sweep is skipped. Counts beyond
// 2^32 - 1 stand for 2^32 - 1 days, never for their low 32 bits.
[[nodiscard]] std::optional<std::uint32_t> stale_day_count(const link::Json& payload, std::string_view key);

[[nodiscard]] boost::asio::awaitable<link::ModuleResult> evict_stale(std::shared_ptr<const link::ModuleContext> ctx,
                                                                     link::Json payload);

}  // namespace tlvn::staging
