#pragma once
// The process-wide count of engine relays in flight, with the switch that
// lets a process generation stop taking new ones before it hands the node
// over. Every change of the count is published through
// set_gateway_active_stream_count (core/handover_flags.hpp), which is where
// the handover and the connection manager read it.
#include <boost/asio/awaitable.hpp>
#include <utility>

#include "core/wake_signal.hpp"

namespace tlvn::gateway {

// False while draining: the relay then answers "gateway generation is draining".
[[nodiscard]] bool try_begin_gateway_stream();
// Once per successful try_begin_gateway_stream. Never below zero; while
// draining, a release from 1 (or at 0) signals gateway_drained().
void release_gateway_stream();
// Stops admitting relays; signals at once when none is in flight.
void begin_gateway_drain();
void resume_gateway_streams();
[[nodiscard]] bool gateway_accepting_streams();

// One stored permit: a signal given while nobody waits satisfies the next wait.
[[nodiscard]] WakeSignal& gateway_drained();

// begin_gateway_drain, then completes once no relay is in flight (checked
// under the lock after every wake-up, so a stale permit costs one check).
[[nodiscard]] boost::asio::awaitable<void> wait_for_gateway_drain();

// Holds one admitted relay stream; releasing it (or destroying it) gives the
// stream back exactly once.
class GatewayStreamGuard {
 public:
  GatewayStreamGuard() = default;
  // Takes ownership of one successful try_begin_gateway_stream.
  static GatewayStreamGuard adopt() {
    GatewayStreamGuard g;
    g.held_ = true;
    return g;
  }
  GatewayStreamGuard(GatewayStreamGuard&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  GatewayStreamGuard& operator=(GatewayStreamGuard&& o) noexcept {
    if (this != &o) {
      release();
      held_ = std::exchange(o.held_, false);
    }
    return *this;
  }
  GatewayStreamGuard(const GatewayStreamGuard&) = delete;
  GatewayStreamGuard& operator=(const GatewayStreamGuard&) = delete;
  ~GatewayStreamGuard() { release(); }
  void release() {
    if (std::exchange(held_, false)) release_gateway_stream();
  }
  [[nodiscard]] bool held() const { return held_; }

 private:
  bool held_ = false;
};

}  // namespace tlvn::gateway
