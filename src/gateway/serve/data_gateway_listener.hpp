#pragma once
// The data-gateway listener task: once per process it decides whether the
// gateway runs and on which port, waits for the gateway credentials, builds
// the TLS server side, binds 0.0.0.0:<port>, publishes the bound port
// (set_gateway_bound_port) and hands every admitted connection to a task of
// its own. Any failure is logged once ("data gateway failed — restarting in
// 5s"), the port is unpublished, and after 5 s it starts over; it never ends
// by itself.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>

#include "core/clock.hpp"
#include "core/wake_signal.hpp"
#include "engine/inference_traffic_gate.hpp"

namespace tlvn::gateway {

// How long, on the gateway's clock, none of an engine's connections is kept
// for a later relay once it sent bytes outside an answer (past its stated
// end, on a connection kept idle, before an answer's status line): each of
// its relays connects afresh meanwhile, so no stray of its can be read as
// another caller's answer.
inline constexpr std::chrono::minutes kEngineDistrust{10};

struct DataGatewayOptions {
  // Every wait of the listener and of its reload task, the age of the
  // relays' idle engine connections and an engine's distrust.
  ClockPtr clock;
  // Raised by the link after it stored new gateway credentials; one of its
  // own (raised by nobody) when absent.
  std::shared_ptr<WakeSignal> credentials_changed;
  // The process's inference traffic gate (a part of its command state); one
  // of its own when absent.
  std::shared_ptr<engine::InferenceTrafficGate> traffic_gate;
  // Shorter limits for tests; the listener's own (10 s, 15 s, 60 s) otherwise.
  std::optional<std::chrono::milliseconds> tls_handshake_timeout;
  std::optional<std::chrono::milliseconds> header_read_timeout;
  std::optional<std::chrono::milliseconds> io_progress_timeout;
  // How long a request head or body may take before it must keep to the
  // least rate (10 s otherwise).
  std::optional<std::chrono::milliseconds> rate_floor_grace;
};

// False when TLVN_DATA_GATEWAY is "off" in any letter case.
[[nodiscard]] bool read_data_gateway_switch();
// The handover's gateway port when this process is a handover replacement,
// else TLVN_DATA_PORT (8300 when unset, unparsable or 0).
[[nodiscard]] std::uint16_t handover_gateway_port();

[[nodiscard]] boost::asio::awaitable<void> start_data_gateway(DataGatewayOptions options = {});

}  // namespace tlvn::gateway
