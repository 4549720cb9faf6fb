#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <optional>

#include "app/daemon.hpp"
#include "app/subcommands.hpp"
#include "core/build_info.hpp"
#include "core/log.hpp"
#include "core/node_lock.hpp"
#include "handover/handover_start.hpp"
#include "handover/handover_store.hpp"
#include "handover/replacement.hpp"
#include "handover/self_update.hpp"

namespace tlvn::app {
namespace {

std::int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Without hints the lock must be free. With hints (a handover replacement) the
// old process must still hold it: this process claims the handover and a
// keeper takes the lock once the old process lets go.
boost::asio::awaitable<WorkerResult<NodeLockHandle>> take_node_lock(std::optional<handover::HandoverStart> hints) {
  const std::string path = node_lock_path();
  auto acquired = acquire_node_lock(path);
  if (!hints) co_return acquired;
  if (acquired) {
    acquired->state.reset();  // a replacement never keeps a lock nobody handed over
    co_return std::unexpected(
        WorkerError::node_lock(path, util::IoError("handover replacement started without a live lock holder")));
  }
  if (acquired.error().kind() != WorkerError::Kind::AlreadyRunning) co_return acquired;

  auto info = build_info();
  if (!info) co_return std::unexpected(std::move(info).error());
  const auto dir = handover::runtime_dir();
  if (auto claimed = handover::claim_handover_at_start(*hints, {dir, info->artifact_sha256, unix_now_ms()}); !claimed) {
    co_return std::unexpected(WorkerError::node_lock(path, claimed.error().to_io_error()));
  }

  NodeLockHandle handle{path, std::make_shared<NodeLockState>()};
  NodeLockKeeperOptions options;
  options.on_lock_taken = [start = *hints, dir] { return handover::complete_handover_after_node_lock(start, dir); };
  options.handover_given_up = [] { return handover::handover_given_up(); };
  // The old side is the process the claim just checked: its pid and start
  // time as the record names them.
  if (auto record = handover::read_handover_record(dir / handover::kRecordFileName)) {
    options.old_side_alive = [pid = static_cast<pid_t>(record->old_pid), ticks = record->old_start_ticks] {
      return handover::pid_start_ticks_match(pid, ticks);
    };
  }
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, node_lock_keeper(path, handle.state, options),
                        [](std::exception_ptr e) {
                          if (!e) return;
                          try {
                            std::rethrow_exception(e);
                          } catch (const std::exception& ex) {
                            log::error("node lock keeper failed", {{"error", ex.what()}});
                          }
                        });
  co_return handle;
}

}  // namespace

boost::asio::awaitable<WorkerResult<int>> run_command(std::vector<std::string> /*args*/) {
  const auto hints = handover::read_handover_env();
  auto lock = co_await take_node_lock(hints);
  if (!lock) co_return std::unexpected(std::move(lock).error());
  // Holding the lock with no handover under way, nothing can take an earlier
  // install back any more: what it (or a kill) left is settled. A replacement
  // leaves it to the old process, which may still take its install back.
  if (!hints) handover::SelfUpdateSite().settle_at_start();
  // After the lock: a start refused there never ran the new build, so it is
  // no boot of it.
  const auto executor = co_await boost::asio::this_coro::executor;
  if (!handover::recover_from_crash_loop(executor)) co_return 70;

  // The lock is held for as long as the daemon runs and released when it ends.
  auto ran = co_await run_daemon(default_daemon_links());
  lock->state.reset();
  if (!ran) co_return std::unexpected(std::move(ran).error());
  co_return 0;
}

}  // namespace tlvn::app
