#pragma once
// Process-wide values that the self-update handover, the data gateway, the
// health endpoint and the connection manager share. They live down here so
// that every layer can read them; the handover commands and the data gateway
// are their writers.
//
// Every change wakes all waiters of wait_until_flag, which re-check.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace tlvn {

// The old generation has prepared a replacement. Clearing it also clears
// handover_link_parked and handover_committing.
[[nodiscard]] bool handover_active();
void set_handover_active(bool value);

// The old generation has given up its listeners (health endpoint, model
// transfer) to the replacement.
[[nodiscard]] bool handover_link_parked();
void set_handover_link_parked(bool value);

// The old generation commits the handover: its controller link answers the
// commands already running, takes no new ones, and closes (then parks).
// Cleared with handover_active.
[[nodiscard]] bool handover_committing();
void set_handover_committing(bool value);

// Set in a replacement whose handover the operator aborted.
[[nodiscard]] bool replacement_aborting();
void set_replacement_aborting(bool value);

// Set once in a replacement that holds the node lock and has completed the
// handover record; never cleared.
[[nodiscard]] bool handover_completed();
void set_handover_completed();

// The port the data gateway listens on (0 while it does not) and the number of
// inference streams running through it.
[[nodiscard]] std::uint16_t gateway_bound_port();
void set_gateway_bound_port(std::uint16_t port);
[[nodiscard]] std::size_t gateway_active_stream_count();
void set_gateway_active_stream_count(std::size_t count);

// Completes once `done()` holds; checks at once and after every change of
// the values above, of the gateway's stream count only after its fall to
// zero (the one value waited for). Cancellable (it can lose a `||` race).
[[nodiscard]] boost::asio::awaitable<void> wait_until_flag(std::function<bool()> done);

// Completes as soon as handover_active() is false.
[[nodiscard]] boost::asio::awaitable<void> handover_signal_wait();

// How often the connection manager looks at values it waits on with a
// deadline counted in its own (injectable) sleeps.
inline constexpr std::chrono::milliseconds kHandoverFlagPoll{100};

}  // namespace tlvn
