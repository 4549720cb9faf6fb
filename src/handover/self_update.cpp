#include "handover/self_update.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <string>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "handover/update_marker.hpp"

namespace tlvn::handover {
namespace {

constexpr log::Logger kSelfUpdateLog{"tolvane_worker::self_update"};

// Adds this start's stamp; the crash-loop reason when the new build has now
// started too often within the window.
std::optional<std::string> record_boot(UpdateMarker& marker, std::int64_t now_ms) {
  std::erase_if(marker.boots, [&](std::int64_t stamp) { return now_ms - stamp > kCrashWindowMs; });
  marker.boots.push_back(now_ms);
  if (marker.boots.size() < kCrashLoopBoots) return std::nullopt;
  return fmt::format("{} restarts within {}s of update to {}", marker.boots.size(), kCrashWindowMs / 1000,
                     marker.version.empty() ? "(unknown)" : marker.version);
}

enum class RollbackOutcome : std::uint8_t {
  Restored,          // the previous build is on disk now
  NothingToRestore,  // no backup: restored before a death, or never made
  Failed,            // the backup is still there; the next start tries again
};

RollbackOutcome roll_back_executable(const SelfUpdateSite& site, const std::string& reason) {
  auto executable = site.locate_running_executable();
  if (!executable) return RollbackOutcome::Failed;
  const auto backup = rollback_source(*executable);
  struct stat st {};
  if (::lstat(backup.c_str(), &st) != 0) {
    kSelfUpdateLog.warn("crash-loop detected but no .bak to restore");
    return RollbackOutcome::NothingToRestore;
  }
  // The ready copy of an install that nothing settled yet: the rollback
  // takes that install back its own way, and the marker from before it must
  // not come back over the rolled-back one at the next start.
  if (backup != executable_sibling(*executable, "bak")) {
    (void)::unlink(previous_update_marker_path(site.marker_path()).c_str());
  }
  if (auto restored = restore_rollback_backup(*executable); !restored) {
    kSelfUpdateLog.error("crash-loop rollback: cannot restore .bak", {{"error", restored.error()}});
    return RollbackOutcome::Failed;
  }
  kSelfUpdateLog.warn("rolled back a crash-looping self-update; restarting", {{"reason", reason}});
  return RollbackOutcome::Restored;
}

// The end of a probation that the build survived, under the marker lock: its
// marker turns "stable". While an install of this process has replaced that
// marker and can still be taken back, the marker kept for its undo is the one
// that turns stable, so that an undo puts the probation back as it ended.
struct EndProbationJob {
  std::filesystem::path marker_path;
  std::int64_t updated_at_ms = 0;

  void operator()() const {
    const auto locked = lock_update_marker(marker_path, false);
    if (!locked && locked.error().code() == std::errc::no_such_file_or_directory) return;  // no marker
    for (const auto& path : {marker_path, previous_update_marker_path(marker_path)}) {
      auto marker = read_update_marker(path);
      if (!marker || marker->state != kMarkerFresh || marker->updated_at_ms != updated_at_ms) continue;
      marker->state = kMarkerStable;
      marker->boots.clear();
      if (auto written = write_update_marker(path, *marker); !written) {
        kSelfUpdateLog.warn("self-update survived probation but its stable marker could not be saved",
                            {{"error", written.error().display()}});
      }
      return;
    }
  }
};

}  // namespace

bool recover_from_crash_loop(const boost::asio::any_io_executor& executor, const SelfUpdateSite& site,
                             ClockPtr clock) {
  const auto marker_path = site.marker_path();
  // Two starts at once (`run` beside `apply`, or two of `apply`) must each
  // count their boot, and restore at most once; nor may a start write back a
  // marker that a daemon's install or probation has just replaced. A missing
  // folder holds no marker. Held to the return.
  const auto locked = lock_update_marker(marker_path, false);
  if (!locked && locked.error().code() != std::errc::no_such_file_or_directory) {
    kSelfUpdateLog.warn("cannot lock the update marker; counting this start without it",
                        {{"error", locked.error().display()}});
  }
  if (auto marker = read_update_marker(marker_path)) {
    const bool on_probation = marker->state == kMarkerFresh;
    std::optional<std::string> crash_loop;
    if (on_probation) crash_loop = record_boot(*marker, clock->unix_millis());
    // The boot is on disk, still "fresh", before anything is restored: a
    // death during the restore leaves a marker whose next start counts again.
    // A marker in another state is written back unchanged all the same (its
    // failure then changes nothing).
    if (auto written = write_update_marker(marker_path, *marker); !written && on_probation) {
      // Every start would find the same boots on disk: a crash loop of the
      // new build would never add up to a rollback. Said at every start
      // while it lasts, as the watch is off for as long.
      kSelfUpdateLog.error(
          "cannot count this start of the self-updated build: its update marker cannot be written, so the "
          "crash-loop watch is off and a build that keeps failing is not rolled back; make the marker's folder "
          "writable, or roll back by hand from the backup beside the executable",
          {{"path", marker_path.string()},
           {"errno", std::to_string(written.error().raw_os_error())},
           {"error", written.error().display()},
           {"version", marker->version}});
    }
    if (crash_loop) {
      const auto outcome = roll_back_executable(site, *crash_loop);
      // "rolled_back" only once the previous build is in place (or there is
      // no backup left to restore); a failed restore keeps the build watched.
      if (outcome != RollbackOutcome::Failed) {
        marker->state = kMarkerRolledBack;
        marker->rolled_back = true;
        marker->rollback_reason = std::move(*crash_loop);
        if (auto written = write_update_marker(marker_path, *marker); !written) {
          // The restored build's starts then count as boots of the one it
          // replaced, and its probation would mark that one stable.
          kSelfUpdateLog.error("rolled back a crash-looping self-update, but cannot mark its update marker rolled back",
                               {{"path", marker_path.string()},
                                {"errno", std::to_string(written.error().raw_os_error())},
                                {"error", written.error().display()}});
        }
      }
      if (outcome == RollbackOutcome::Restored) return false;
    }
  }

  // Read again: what counts is what is on disk now.
  if (auto marker = read_update_marker(marker_path); marker && marker->state == kMarkerFresh) {
    auto probation = confirm_update_probation(marker_path, marker->updated_at_ms, std::move(clock));
    boost::asio::co_spawn(executor, std::move(probation), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        kSelfUpdateLog.error("update probation task failed", {{"error", ex.what()}});
      }
    });
  }
  return true;
}

boost::asio::awaitable<void> confirm_update_probation(std::filesystem::path marker_path, std::int64_t updated_at_ms,
                                                      ClockPtr clock) {
  auto wait = clock->sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kUpdateProbation));
  co_await std::move(wait);
  auto ended = spawn_blocking(EndProbationJob{std::move(marker_path), updated_at_ms});
  co_await std::move(ended);
}

}  // namespace tlvn::handover
