#pragma once
// Room in the primary cache before a staging: when the cache would exceed its
// budget, or the disk would fall under the free-space floor, the node offers
// the controller its least recently used models and deletes what the answer
// allows until both hold again. It never fails the staging: a shortfall is
// logged and the staging goes on.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/eviction_advice.hpp"
#include "link/commands/module_context.hpp"

namespace tlvn::cache {

struct EvictionSettings {
  std::optional<double> free_space_floor_gb;
  bool allow_unmanaged = false;
};

// Bytes of a GiB figure: negative gives 0, beyond 64 bits the maximum.
[[nodiscard]] std::uint64_t gib_to_bytes_saturating(double gib);

// Scans ROOT/hub of `destination` only when a budget or a floor above 0 is
// set. Offers only repository directories (never the node's marker files,
// staging folders or links), owned ones unless `allow_unmanaged`, and none that a
// census entry names (directory name or repository id, as a substring).
// After the controller's answer the census is taken again through `retake`
// (none: nothing is removed), and each allowed repository is removed only
// when claim_eviction_victim holds it.
[[nodiscard]] boost::asio::awaitable<void> reclaim_cache_space(std::shared_ptr<const link::ModuleContext> ctx,
                                                               std::filesystem::path destination,
                                                               std::optional<double> budget_gb,
                                                               EvictionSettings settings, std::uint64_t needed,
                                                               std::vector<std::string> census,
                                                               WorkloadCensusSource retake);

}  // namespace tlvn::cache
