#pragma once
// The start-up probation of a self-update: after an update the new executable
// must prove itself, and a crash loop restores the previous one from its
// backup.
//
// Every start while the marker is "fresh" adds a boot stamp; three stamps
// within 120 s mean the new build keeps dying, so the backup goes back and
// the process ends with 70 for the service manager to start the old build. A
// process that stays up 120 s turns the marker "stable".
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "core/clock.hpp"
#include "handover/self_update_install.hpp"

namespace tlvn::handover {

inline constexpr std::int64_t kCrashWindowMs = 120'000;
inline constexpr std::size_t kCrashLoopBoots = 3;
inline constexpr std::chrono::seconds kUpdateProbation{120};

// True when start-up may go on; false only when a crash loop was just
// detected and the previous executable restored (the caller then exits with
// 70). A missing backup or a failed restore gives true. When the marker stays
// "fresh", starts confirm_update_probation on `executor`.
[[nodiscard]] bool recover_from_crash_loop(const boost::asio::any_io_executor& executor,
                                           const SelfUpdateSite& site = {},
                                           ClockPtr clock = real_clock());

// After the probation time, turns the marker "stable" (with no boots) unless
// it changed meanwhile: gone, no longer "fresh", or a newer install (another
// updated_at_ms). A newer install that can still be taken back keeps this
// marker beside it for its undo: that one turns stable instead.
boost::asio::awaitable<void> confirm_update_probation(std::filesystem::path marker_path, std::int64_t updated_at_ms,
                                                      ClockPtr clock);

}  // namespace tlvn::handover
