#pragma once
// The cache watcher: file events of the primary hub, less the node's own
// writes, settled into one "external" models event per burst of changes.
//
// A recursive inotify watch read on a thread of its own feeds the connection's
// task through two flags, not a queue: each read of the kernel's events is
// sorted on that thread (does it count?) and folded into what the task has
// not yet taken, so a user writing files fast into the hub while the task
// rebuilds the inventory costs no memory.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/command_state.hpp"
#include "link/commands/module_context.hpp"

namespace tlvn::cache {

inline constexpr std::chrono::seconds kWatchSettlePeriod{2};

// What the watcher delivers: that events came since the last take, whether
// any of them counted, and whether some were lost (the kernel's queue
// overflowed or the read failed).
struct WatchItem {
  bool counted = false;
  bool error = false;
};

// Whether the paths of one read of events count; called on the reading thread.
using WatchFilter = std::function<bool(const std::vector<std::filesystem::path>&)>;

class ChangeQueue;

// A recursive watch of one folder tree; directories created or moved in are
// watched as they appear. Stops its thread when destroyed.
class TreeWatcher {
 public:
  // Fails with the system's text ("cannot create primary model watcher").
  [[nodiscard]] static std::expected<std::unique_ptr<TreeWatcher>, std::string> create(
      const boost::asio::any_io_executor& executor);
  ~TreeWatcher();
  TreeWatcher(const TreeWatcher&) = delete;
  TreeWatcher& operator=(const TreeWatcher&) = delete;

  // Watches the tree and starts the reading thread. Fails when the root
  // cannot be watched or the system's limit of watches is reached ("OS file
  // watch limit reached."); a subdirectory that cannot be watched otherwise
  // is skipped.
  // `counts` sorts each read of events; without one every read counts.
  [[nodiscard]] std::expected<void, std::string> watch(const std::filesystem::path& root, WatchFilter counts = {});

  // What came since the last take, once something did; none once the reading
  // thread has ended and nothing is left. Cancelling the wait loses nothing.
  [[nodiscard]] boost::asio::awaitable<std::optional<WatchItem>> next();

  struct Impl;

 private:
  explicit TreeWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The watcher's check of one batch of event paths under `hub` against the
// node's own writes recorded in `state` (each held by a write transaction,
// and quiet for 2 s after the last ends): true when it is someone else's
// change. A path is about the repository its first component names, less a
// suffix of the node's own (REPO.tlvn.lock, REPO.staging-tmp-REV, ...), or
// about REPO for the per-file staging ROOT/hub/.staging-tmp/REPO/...; the
// folder ROOT/hub/.staging-tmp itself is about no model and is ignored.
// Paths outside the hub are ignored; a batch naming no repository is
// handled, unless all it touches is that staging folder.
[[nodiscard]] bool watch_batch_is_external(CommandState& state, const std::filesystem::path& hub,
                                           std::span<const std::filesystem::path> paths);
// The quiet windows after the node's own writes are measured on `clock` from
// now on (by default the monotonic clock; a test hands in its own time).
void measure_watch_quiet_windows_on(CommandState& state, ClockPtr clock);

// The connection's watch task after the reap: the first inventory, then the
// hub's creation and its watch, and one "external" models event per settled
// burst. Ends when the watch cannot be set up or the watcher stops.
[[nodiscard]] boost::asio::awaitable<void> cache_watch_task(std::shared_ptr<const link::ModuleContext> ctx);

}  // namespace tlvn::cache
