/*
 * Holds the listener's status record and its admission limits as process-wide state. Writers
 * replace the whole record under an exclusive lock and readers take a copy under a shared one, so
 * no reader sees a half-written transition. The limits are handed out as a fresh struct whose
 * pointers lead to the same shared objects on every call.
 */
#include "transfer/serve/model_transfer_status.hpp"

#include <mutex>
#include <shared_mutex>

#include "core/settings.hpp"

namespace tlvn::transfer {

namespace {

// The mutex guards status; both are reached through transfer_status_cell.
struct TransferStatusCell {
  std::shared_mutex mutex;
  ModelTransferListenerStatus status;
};

// The static's initialiser runs once even when several threads make the first call, so the
// configured values are in place before anyone gets the cell.
TransferStatusCell& transfer_status_cell() {
  static TransferStatusCell* cell = [] {
    auto* c = new TransferStatusCell;  // lives for the process: read by tasks until exit
    c->status.configured_port = model_transfer_port();
    c->status.max_connections = model_transfer_max_conns();
    return c;
  }();
  return *cell;
}

}  // namespace

void init_model_transfer_listener_state() { (void)transfer_status_cell(); }

void set_model_transfer_listener_status(std::string_view state, std::uint16_t configured_port,
                                        std::optional<std::uint16_t> bound_port, std::optional<std::string> detail) {
  auto& cell = transfer_status_cell();
  // Built from defaults outside the lock, so nothing of the former record survives: passing no
  // bound_port or detail clears it.
  ModelTransferListenerStatus next;
  next.state = std::string(state);
  next.configured_port = configured_port;
  next.bound_port = bound_port;
  next.detail = std::move(detail);
  next.max_connections = model_transfer_max_conns();
  std::unique_lock lock(cell.mutex);
  cell.status = std::move(next);
}

ModelTransferListenerStatus model_transfer_listener_status() {
  auto& cell = transfer_status_cell();
  std::shared_lock lock(cell.mutex);
  return cell.status;
}

gateway::ListenerLimits model_transfer_limits() {
  // These objects are static so that a restarted listener task counts against the same permits as
  // connections left from the previous run. The cap is read once, on the first call.
  static const auto counters = std::make_shared<gateway::ListenerCounters>();
  static const std::size_t max = static_cast<std::size_t>(model_transfer_max_conns());
  static const auto permits = std::make_shared<gateway::PermitPool>(max);
  static const auto sources = std::make_shared<gateway::SourceShares>(max);
  static const auto pending = std::make_shared<gateway::PendingConnections>();
  gateway::ListenerLimits limits;
  limits.max_connections = max;
  limits.counters = counters;
  limits.permits = permits;
  limits.sources = sources;
  limits.pending = pending;
  limits.header_read_timeout = std::chrono::milliseconds(15'000);
  return limits;
}

}  // namespace tlvn::transfer
