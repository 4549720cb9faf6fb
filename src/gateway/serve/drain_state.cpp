/*
 * Counts the relay streams in flight and wakes whoever waits for them to end. The count and the
 * admission switch share one mutex, so a stream is either counted before a drain begins or refused
 * after it.
 */
#include "gateway/serve/drain_state.hpp"

#include <cstdint>
#include <mutex>

#include "core/handover_flags.hpp"

namespace tlvn::gateway {

namespace {

struct DrainState {
  std::mutex mutex;
  std::uint64_t active_streams = 0;  // under mutex
  bool accepting_streams = true;     // under mutex
};

DrainState& drain_state() {
  static DrainState s;
  return s;
}

}  // namespace

WakeSignal& gateway_drained() {
  static WakeSignal signal;
  return signal;
}

bool try_begin_gateway_stream() {
  auto& s = drain_state();
  std::lock_guard lock(s.mutex);
  if (!s.accepting_streams) return false;
  ++s.active_streams;
  // Published under the lock, so that published counts follow the order of the changes.
  set_gateway_active_stream_count(s.active_streams);
  return true;
}

void release_gateway_stream() {
  auto& s = drain_state();
  std::lock_guard lock(s.mutex);
  const std::uint64_t before = s.active_streams;
  if (before > 0) --s.active_streams;
  set_gateway_active_stream_count(s.active_streams);
  // While draining, a release from 2 leaves one stream and stays silent; the release from 1
  // signals.
  if (before <= 1 && !s.accepting_streams) gateway_drained().notify();
}

void begin_gateway_drain() {
  auto& s = drain_state();
  std::lock_guard lock(s.mutex);
  s.accepting_streams = false;
  if (s.active_streams == 0) gateway_drained().notify();
}

void resume_gateway_streams() {
  auto& s = drain_state();
  std::lock_guard lock(s.mutex);
  s.accepting_streams = true;
}

bool gateway_accepting_streams() {
  auto& s = drain_state();
  std::lock_guard lock(s.mutex);
  return s.accepting_streams;
}

boost::asio::awaitable<void> wait_for_gateway_drain() {
  begin_gateway_drain();
  for (;;) {
    {
      auto& s = drain_state();
      std::lock_guard lock(s.mutex);
      if (s.active_streams == 0) co_return;
    }
    // The lock is gone by now: held across this wait, it would block the release that has to end
    // it.
    co_await gateway_drained().wait();
  }
}

}  // namespace tlvn::gateway
