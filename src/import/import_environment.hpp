#pragma once
// What an import needs of the node, handed in by its caller: the node's
// identity and manifest, the one clock, where activity records go, how the
// controller learns that the cache changed, and the process's disk claims
// and target locks, which stagings and deletions share.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "core/command_state.hpp"
#include "core/disk_reservation.hpp"
#include "core/model_target_lock.hpp"
#include "link/session/outbound_channel.hpp"
#include "stage_operation/activity.hpp"

namespace tlvn::import {

struct ImportEnvironment {
  std::string node_id;
  std::filesystem::path manifest_path;
  ClockPtr clock;
  // The activity sink: progress records of a running import and the
  // closing record of its operation.
  link::OutboundSender activity;
  // The outbound event sink: announces that an import changed the cache
  // (the models event, reason "imported"). None: nothing is announced.
  std::function<boost::asio::awaitable<void>()> announce_imported;
  // Where an import's own task runs.
  boost::asio::any_io_executor executor;
  // The node's command state (one per process): the cache writes of an
  // import are recorded there, so the cache watcher knows them as the node's.
  CommandStatePtr state;
  // The claims on free space an import's copy takes, and the repository
  // locks its write takes: the process's own, so an import counts against
  // and waits for the node's other writers.
  DiskReservationRegistry reservations;
  ModelTargetLockRegistry target_locks;
};
using ImportEnvironmentPtr = std::shared_ptr<const ImportEnvironment>;

// A progress stream of kind "model" of one import, named after what it moves.
[[nodiscard]] inline staging::ActivityProgressHandle new_import_activity(const ImportEnvironment& env,
                                                                         std::string operation_id, std::string name) {
  return staging::new_activity_progress_handle(env.node_id, env.activity, env.clock, std::move(operation_id), "model",
                                               std::move(name));
}

}  // namespace tlvn::import
