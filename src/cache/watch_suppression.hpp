#pragma once
// The record of repositories the node is writing now or has just finished
// writing, one per process (a part of the command state: a write goes on
// across reconnects, and each connection's watcher must know it), so the cache watcher does not report the node's own
// changes as someone else's. Keyed by repository directory name
// (models--ORG--NAME). A writer holds a CacheWatchGuard for the whole of its
// work; when the last guard of a name goes, the name stays quiet for two more
// seconds.
//
// Private to src/cache: writers elsewhere are kept quiet by the cache write
// transaction (write_transaction.hpp) they hold.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/command_state.hpp"

namespace tlvn::cache {

inline constexpr std::chrono::seconds kWatchQuietWindow{2};

class CacheWatchSuppression;

// Releases its registration when dropped. Movable, not copyable.
class CacheWatchGuard {
 public:
  CacheWatchGuard(CacheWatchGuard&& other) noexcept;
  CacheWatchGuard& operator=(CacheWatchGuard&&) = delete;
  CacheWatchGuard(const CacheWatchGuard&) = delete;
  CacheWatchGuard& operator=(const CacheWatchGuard&) = delete;
  ~CacheWatchGuard();

  [[nodiscard]] const std::string& dir_name() const { return dir_name_; }

 private:
  friend class CacheWatchSuppression;
  CacheWatchGuard(CacheWatchSuppression* owner, std::string dir_name) : owner_(owner), dir_name_(std::move(dir_name)) {}
  CacheWatchSuppression* owner_;
  std::string dir_name_;
};

class CacheWatchSuppression {
 public:
  // Quiet windows are measured on the monotonic clock until use_clock.
  CacheWatchSuppression() = default;

  // Measures the quiet windows on `clock` from now on (a test's own time).
  void use_clock(ClockPtr clock);

  // Counts one more write of the repository; a quiet window still open for it ends.
  [[nodiscard]] CacheWatchGuard suppress(std::string_view repo_id);

  // The watcher's check of one batch of event paths under `hub`: true when the
  // batch is to be handled as someone else's change, false when every
  // repository it touches is being written or is inside its quiet window.
  // A path is about the repository its first component names, less a
  // suffix of the node's own (REPO.tlvn.lock, REPO.staging-tmp-REV, ...), or
  // about REPO for the per-file staging ROOT/hub/.staging-tmp/REPO/...; the
  // folder ROOT/hub/.staging-tmp itself is about no model and is ignored.
  // Paths outside the hub are ignored; a batch naming no repository is
  // handled, unless all it touches is that staging folder.
  [[nodiscard]] bool batch_is_external(const std::filesystem::path& hub, std::span<const std::filesystem::path> paths);

  struct Snapshot {
    std::map<std::string, std::uint64_t> active;
    std::map<std::string, std::chrono::steady_clock::time_point> quiet_until;
  };
  [[nodiscard]] Snapshot snapshot_for_tests() const;

 private:
  friend class CacheWatchGuard;
  void release(const std::string& dir_name);

  [[nodiscard]] std::chrono::steady_clock::time_point now() const;

  mutable std::mutex mutex_;
  ClockPtr clock_;  // under mutex_; none: the monotonic clock
  std::map<std::string, std::uint64_t, std::less<>> active_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> quiet_until_;
};

// state.part<CacheWatchSuppression>().suppress(repo_id)
[[nodiscard]] CacheWatchGuard cache_watch_suppress_repo(CommandState& state, std::string_view repo_id);

}  // namespace tlvn::cache
