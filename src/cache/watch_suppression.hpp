#pragma once
// The process-wide record of repositories the node is writing now or has just
// finished writing, so the cache watcher does not report the node's own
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
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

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
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit CacheWatchSuppression(Clock clock = [] { return std::chrono::steady_clock::now(); });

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

  Clock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t, std::less<>> active_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> quiet_until_;
};

// The process's record, created on first use.
[[nodiscard]] CacheWatchSuppression& cache_watch_suppression();
// cache_watch_suppression().suppress(repo_id)
[[nodiscard]] CacheWatchGuard cache_watch_suppress_repo(std::string_view repo_id);

}  // namespace tlvn::cache
