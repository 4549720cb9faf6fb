#pragma once
// The local health endpoint: a tiny HTTP/1.1 server that tells a supervisor in
// one JSON object what the node is doing (working, waiting for enrollment, or
// degraded by a protocol mismatch with its controller). Every request gets the
// same answer; method, path and headers are not looked at.
//
// The state is process-wide and written through the setters below from any
// task; the endpoint only reads it.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tlvn {

enum class HealthMode : std::uint8_t { Worker = 0, AwaitingEnrollment = 1, ExplicitTokenRequired = 2 };

// Mode = awaiting_enrollment (and any mismatch record removed), or, with
// false, mode = worker and controller count = 0.
void set_health_mode_awaiting_enrollment(bool awaiting);
// Mode = explicit_token_required, count = 0, mismatch record removed.
void set_health_mode_explicit_token_required();
void set_health_controller_count(std::uint64_t count);
void record_protocol_mismatch(std::string expected_revision, std::string received_revision);
void clear_protocol_mismatch();
[[nodiscard]] HealthMode health_mode();

// The JSON body the endpoint answers with right now.
[[nodiscard]] std::string health_body();

// Limits that keep idle or slow clients from holding the endpoint: a client
// gets `io_timeout` for its request and again for the reply, and at most
// `max_connections` are served at once (further ones are closed at accept).
struct HealthServerLimits {
  std::chrono::milliseconds io_timeout{5000};
  std::size_t max_connections = 64;
};

// The server task. Ends only when the port cannot be bound outside a
// handover (the endpoint is then disabled; the process carries on). A
// handover replacement (`is_replacement`) retries the bind every second
// instead, waiting for the old process to let the port go.
// `on_listening`, when given, is told the port actually bound (tests bind 0).
[[nodiscard]] boost::asio::awaitable<void> serve_health_endpoint(
    std::string bind, std::uint16_t port, bool is_replacement, HealthServerLimits limits = {},
    std::function<void(std::uint16_t)> on_listening = {});

}  // namespace tlvn
