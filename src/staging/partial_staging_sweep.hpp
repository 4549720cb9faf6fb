#pragma once
// The worker's owner of partial stagings: a task that runs for the life of
// the process and sweeps, in every writable cache root, the per-plan staging
// folders that no stage has touched for the partial staging age
// (cache/plan_staging_sweep.hpp), the import staging folders that no
// import has used for as long (cache/import_staging_sweep.hpp) and the
// partial copies no copy holds in the node's own copies' hub
// (cache/own_copies.hpp): one pass at
// once, so what a killed worker left is looked at by the next one, then one
// every hour. The roots are read afresh from the node manifest at each pass.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>

#include "core/cache_roots.hpp"
#include "core/clock.hpp"

namespace tlvn::staging {

inline constexpr std::chrono::hours kPartialStagingSweepInterval{1};

// One pass over the writable roots of `roots`, at the clock's time; the
// number of staging folders (of stages and of imports) removed. Blocking.
std::size_t sweep_partial_stagings(const CacheRoots& roots, std::int64_t now_unix_millis, std::chrono::seconds max_age);

// Runs until cancelled: a pass at once, then one every interval.
[[nodiscard]] boost::asio::awaitable<void> partial_staging_sweep_task(std::filesystem::path manifest, ClockPtr clock,
                                                                      std::chrono::seconds max_age);

}  // namespace tlvn::staging
