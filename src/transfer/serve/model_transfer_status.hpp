#pragma once
// The model-transfer listener's process-wide status record, written by the
// listener task at each transition and read by cmd:model_transfer_status,
// and the listener's admission limits (one permit pool and one pair of
// counters per process, shared by every restart of the task).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/serve/listener_limits.hpp"

namespace tlvn::transfer {

inline constexpr std::string_view kTransferWaitingForCredentials = "waiting_for_credentials";
inline constexpr std::string_view kTransferStarting = "starting";
inline constexpr std::string_view kTransferReady = "ready";
inline constexpr std::string_view kTransferBindFailed = "bind_failed";

struct ModelTransferListenerStatus {
  std::string state{kTransferWaitingForCredentials};
  std::uint16_t configured_port = 0;
  std::optional<std::uint16_t> bound_port;  // only while "ready"
  std::optional<std::string> detail;        // the last failure's reason
  std::uint64_t max_connections = 0;
  bool operator==(const ModelTransferListenerStatus&) const = default;
};

// Creates the record on first use: "waiting_for_credentials" on the
// configured port (TLVN_MODEL_TRANSFER_PORT, 8301 by default).
void init_model_transfer_listener_state();
// Replaces the whole record; the connection cap comes from the setting.
void set_model_transfer_listener_status(std::string_view state, std::uint16_t configured_port,
                                        std::optional<std::uint16_t> bound_port, std::optional<std::string> detail);
[[nodiscard]] ModelTransferListenerStatus model_transfer_listener_status();

// TLVN_MODEL_TRANSFER_MAX_CONNS permits, 15 s for each request head; a full
// listener evicts its oldest connection that has not read a request head.
[[nodiscard]] gateway::ListenerLimits model_transfer_limits();

}  // namespace tlvn::transfer
