/*
 * Turns the single lock attempt into a coroutine wait that ends with the lock, an error or a
 * deadline. Each round opens the folder anew on the blocking pool and keeps no descriptor when the
 * lock is held elsewhere, so nothing stays open during the sleep. Both kinds of failure come back
 * in one type, which also puts them into words.
 */
#include "handover/update_marker_wait.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "handover/update_marker.hpp"

namespace tlvn::handover {
namespace {

constexpr log::Logger kMarkerWaitLog{"tolvane_worker::self_update"};

// The try owns what it reads: the caller may be gone before it ends, and
// a descriptor it took then closes on the pool with the job's result.
struct TryMarkerLockJob {
  std::filesystem::path marker;
  bool create = false;
  std::expected<UpdateMarkerLockTry, util::IoError> operator()() const {
    return try_lock_update_marker(marker, create);
  }
};

// 30000 ms gives "30s" and 1500 ms gives "1500ms", so nothing is rounded away.
std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace

std::string UpdateMarkerLockFailure::display(const std::filesystem::path& marker) const {
  if (!timed_out()) return "cannot lock the update marker: " + error.display();
  return fmt::format("the update marker's lock on {} is still held by process {} after {}",
                     marker.parent_path().string(), holder, seconds_text(waited));
}

boost::asio::awaitable<std::expected<util::UniqueFd, UpdateMarkerLockFailure>> await_update_marker_lock(
    std::filesystem::path marker, bool create, ClockPtr clock, std::chrono::milliseconds patience) {
  const auto started = clock->steady_now();
  bool told = false;
  for (;;) {
    auto attempt = spawn_blocking(TryMarkerLockJob{marker, create});
    auto tried = co_await std::move(attempt);
    if (!tried) co_return std::unexpected(UpdateMarkerLockFailure{std::move(tried).error(), {}, {}});
    if (tried->fd) co_return std::move(tried->fd);
    if (!told) {
      kMarkerWaitLog.warn("waiting for the update marker's lock",
                          {{"path", marker.parent_path().string()}, {"holder", tried->holder}});
      told = true;
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock->steady_now() - started);
    // Tested after a failed try, so even zero patience gets one attempt.
    if (waited >= patience) {
      co_return std::unexpected(UpdateMarkerLockFailure{
          util::IoError(std::make_error_code(std::errc::timed_out), "timed out waiting for the update marker's lock"),
          std::move(tried->holder), patience});
    }
    // The nap is cut to the time left, so the last try falls at the deadline: with 30 s of
    // patience and 29.9 s gone it lasts 100 ms, not 200.
    auto nap = clock->sleep(std::min(kUpdateMarkerLockRetry, patience - waited));
    co_await std::move(nap);
  }
}

}  // namespace tlvn::handover
