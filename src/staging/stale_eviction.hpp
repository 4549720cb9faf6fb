#pragma once
// The stale sweep: repositories of the primary cache unused for a number of
// days, removed with the controller's consent, and engine images that no
// container uses and that were not used for another number of days.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "link/commands/module.hpp"
#include "link/commands/module_context.hpp"

namespace tlvn::staging {

// The age in days past which each kind goes; none skips that sweep.
struct StaleEvictionRequest {
  std::optional<std::uint32_t> models_older_than_days;
  std::optional<std::uint32_t> images_older_than_days;
};

// Repositories and images removed together, and the bytes they freed (both
// saturate at 2^64 - 1).
struct StaleEvictionTotals {
  std::uint64_t removed = 0;
  std::uint64_t freed = 0;
};

[[nodiscard]] boost::asio::awaitable<std::expected<StaleEvictionTotals, link::ModuleError>> evict_stale(
    std::shared_ptr<const link::ModuleContext> ctx, StaleEvictionRequest request);

}  // namespace tlvn::staging
