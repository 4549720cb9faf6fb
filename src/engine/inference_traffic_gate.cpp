/*
 * Decides whether a transfer may run freely, must keep to a byte rate, or has to wait while
 * engines serve inference. check() derives the verdict from the count of running relays, the
 * pushed pressure state and the endpoint table; wait() repeats it until it is no longer Wait.
 * Changes that can relax the verdict ring `changed` after their store, so a sleeping waiter looks
 * again.
 */
#include "engine/inference_traffic_gate.hpp"

#include <boost/asio/this_coro.hpp>

namespace tlvn::engine {

namespace asio = boost::asio;

TrafficVerdict InferenceTrafficGate::check() const {
  bool active = relays_in_flight_.load() != 0 || pressure_.pressure_active.load();
  if (!active) {
    // Once pressure has been pushed, its flag decides and the table is not consulted. Until then a
    // single registered engine counts as traffic.
    if (pressure_.pressure_pushed.load()) return {TrafficVerdict::Kind::Open, 0};
    std::shared_lock lock(table_mutex_);
    active = !table_.empty();
  }
  if (!active) return {TrafficVerdict::Kind::Open, 0};
  const auto floor = pressure_.floor_bytes_per_second.load();
  // A floor of 0 means that no rate is set, so the transfer pauses instead of running at zero
  // speed.
  if (floor == 0) return {TrafficVerdict::Kind::Wait, 0};
  return {TrafficVerdict::Kind::Limited, floor};
}

asio::awaitable<TrafficPermit> InferenceTrafficGate::wait() {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto verdict = check();
    if (verdict.kind == TrafficVerdict::Kind::Open)
      co_return TrafficPermit{false, pressure_.floor_bytes_per_second.load()};
    if (verdict.kind == TrafficVerdict::Kind::Limited) co_return TrafficPermit{true, verdict.floor_bytes_per_second};
    // Registered before the second look, so a change right after it still
    // rings this registration.
    auto registration = pressure_.changed.register_waiter(executor);
    if (check().kind == TrafficVerdict::Kind::Wait) co_await registration.wait();
  }
}

void InferenceTrafficGate::apply_inference_pressure(bool active, std::string_view mode,
                                                    std::optional<std::uint64_t> floor) {
  // The floor does not depend on `active`: a throttled floor pushed while
  // inactive still paces transfers while a relay runs.
  const std::uint64_t effective = (mode == "throttled" && floor && *floor != 0) ? *floor : 0;
  // Stored before the active flag, so a check that sees the new flag does not pair it with the
  // previous floor.
  pressure_.floor_bytes_per_second.store(effective);
  pressure_.changed.notify_all();
  pressure_.pressure_active.store(active);
  pressure_.pressure_pushed.store(true);
  if (!active) pressure_.changed.notify_all();
}

// Nobody is woken: clearing the flag can turn Open into a stricter verdict, but never the reverse.
void InferenceTrafficGate::clear_pressure_pushed() { pressure_.pressure_pushed.store(false); }

void InferenceTrafficGate::relay_started() { relays_in_flight_.fetch_add(1); }

void InferenceTrafficGate::relay_finished() {
  auto current = relays_in_flight_.load();
  // A failed exchange reloads `current`. The count stops at 0 because the subtraction would
  // otherwise wrap; after a success `current` holds the old count, so 1 means that the last relay
  // ended.
  while (current != 0 && !relays_in_flight_.compare_exchange_weak(current, current - 1)) {
  }
  if (current <= 1) pressure_.changed.notify_all();
}

void InferenceTrafficGate::register_engine_endpoint(std::uint16_t port, std::string container_id,
                                                    std::string engine_host) {
  {
    std::unique_lock lock(table_mutex_);
    table_[port] = EngineEndpoint{std::move(container_id), std::move(engine_host)};
  }
  pressure_.changed.notify_all();
}

void InferenceTrafficGate::replace_engine_endpoints(std::vector<PortEndpoint> endpoints) {
  EngineEndpointTable table;
  for (auto& e : endpoints) table[e.port] = EngineEndpoint{std::move(e.container_id), std::move(e.engine_host)};
  {
    std::unique_lock lock(table_mutex_);
    // The old table leaves with the local variable, which is destroyed after the lock is released.
    table_.swap(table);
  }
  pressure_.changed.notify_all();
}

void InferenceTrafficGate::forget_workload(std::string_view container_id) {
  {
    std::unique_lock lock(table_mutex_);
    // A container may hold several ports, and all of them go.
    std::erase_if(table_, [&](const auto& entry) { return entry.second.container_id == container_id; });
  }
  pressure_.changed.notify_all();
}

std::optional<std::string> InferenceTrafficGate::lookup_engine_host(std::uint16_t port) const {
  std::shared_lock lock(table_mutex_);
  const auto it = table_.find(port);
  if (it == table_.end()) return std::nullopt;
  return it->second.engine_host;
}

EngineEndpointTable InferenceTrafficGate::endpoints_snapshot() const {
  std::shared_lock lock(table_mutex_);
  return table_;
}

}  // namespace tlvn::engine
