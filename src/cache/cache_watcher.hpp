#pragma once
// The cache watcher: file events of the primary hub, less the node's own
// writes, settled into one "external" models event per burst of changes.
//
// A recursive inotify watch read on a thread of its own feeds the connection's
// task through an unbounded queue: one item per read of the kernel's events
// (their paths), or an error item when the kernel's queue overflowed.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/commands/module_context.hpp"

namespace tlvn::cache {

inline constexpr std::chrono::seconds kWatchSettlePeriod{2};

// What the watcher delivers: the paths of some change events, or an error
// (the events it stands for are lost).
struct WatchItem {
  std::vector<std::filesystem::path> paths;
  bool error = false;
};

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
  [[nodiscard]] std::expected<void, std::string> watch(const std::filesystem::path& root);

  // The next item; none once the reading thread has ended and the queue is
  // drained. Cancelling the wait loses no item.
  [[nodiscard]] boost::asio::awaitable<std::optional<WatchItem>> next();

  struct Impl;

 private:
  explicit TreeWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The connection's watch task after the reap: the first inventory, then the
// hub's creation and its watch, and one "external" models event per settled
// burst. Ends when the watch cannot be set up or the watcher stops.
[[nodiscard]] boost::asio::awaitable<void> cache_watch_task(std::shared_ptr<const link::ModuleContext> ctx);

}  // namespace tlvn::cache
