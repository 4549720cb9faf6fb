#include "core/handover_flags.hpp"

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "core/wake_signal.hpp"

namespace tlvn {

namespace {

std::atomic<bool> g_in_progress{false};
std::atomic<bool> g_link_parked{false};
std::atomic<bool> g_committing{false};
std::atomic<bool> g_abort_pending{false};
std::atomic<bool> g_handover_completed{false};
std::atomic<std::uint16_t> g_gateway_port{0};
std::atomic<std::size_t> g_gateway_streams{0};

// The waiters of wait_until_flag, each with a bell of its own.
struct Waiters {
  std::mutex lock;
  std::vector<std::weak_ptr<WakeSignal>> bells;
};

Waiters& waiters() {
  static Waiters w;
  return w;
}

void changed() {
  auto& w = waiters();
  std::lock_guard guard(w.lock);
  std::erase_if(w.bells, [](const std::weak_ptr<WakeSignal>& bell) {
    auto live = bell.lock();
    if (live) live->notify();
    return !live;
  });
}

}  // namespace

bool handover_active() { return g_in_progress.load(); }

void set_handover_active(bool value) {
  if (!value) {
    g_link_parked.store(false);
    g_committing.store(false);
  }
  g_in_progress.store(value);
  changed();
}

bool handover_link_parked() { return g_link_parked.load(); }

void set_handover_link_parked(bool value) {
  g_link_parked.store(value);
  changed();
}

bool handover_committing() { return g_committing.load(); }

void set_handover_committing(bool value) {
  g_committing.store(value);
  changed();
}

bool replacement_aborting() { return g_abort_pending.load(); }

void set_replacement_aborting(bool value) {
  g_abort_pending.store(value);
  changed();
}

bool handover_completed() { return g_handover_completed.load(); }

void set_handover_completed() {
  g_handover_completed.store(true);
  changed();
}

std::uint16_t gateway_bound_port() { return g_gateway_port.load(); }

void set_gateway_bound_port(std::uint16_t port) {
  g_gateway_port.store(port);
  changed();
}

std::size_t gateway_active_stream_count() { return g_gateway_streams.load(); }

void set_gateway_active_stream_count(std::size_t count) {
  // Set twice for every relayed request. The one value anybody waits for is
  // none left (the drain before a handover): a change that leaves streams
  // running would only wake every waiter on the node to check again.
  const std::size_t before = g_gateway_streams.exchange(count);
  if (count == 0 && before != 0) changed();
}

boost::asio::awaitable<void> wait_until_flag(std::function<bool()> done) {
  auto bell = std::make_shared<WakeSignal>();
  {
    auto& w = waiters();
    std::lock_guard guard(w.lock);
    // Ended waits leave expired entries; drop them so the list stays as long
    // as the number of live waiters.
    std::erase_if(w.bells, [](const std::weak_ptr<WakeSignal>& b) { return b.expired(); });
    w.bells.push_back(bell);
  }
  // Registered before the first check, so a change in between still rings.
  while (!done()) co_await bell->wait();
}

boost::asio::awaitable<void> handover_signal_wait() {
  auto lowered = wait_until_flag([] { return !handover_active(); });
  co_await std::move(lowered);
}

}  // namespace tlvn
