#pragma once
// The switch that every model transfer consults before it
// moves bytes. Inference counts as active while the data gateway relays a
// request to a local engine, while the controller's last pressure push said
// so, and, as long as the controller has pushed nothing on the current
// connection, while any local engine endpoint is known. Active inference
// makes transfers wait, or run at the floor rate the controller set.
//
// The gate also holds the engine endpoint table (host port -> workload and
// engine address) that the data gateway uses to reach a local engine.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/wake_all_signal.hpp"

namespace tlvn::engine {

struct EngineEndpoint {
  std::string container_id;  // the engine's workload id (container or process workload)
  std::string engine_host;
  bool operator==(const EngineEndpoint&) const = default;
};

// Keyed by the engine's host port.
using EngineEndpointTable = std::unordered_map<std::uint16_t, EngineEndpoint>;

struct PortEndpoint {
  std::uint16_t port = 0;
  std::string container_id;
  std::string engine_host;
};

// What the controller pushed with cmd:update_inference_pressure. Plain
// single-word values, written only by apply_inference_pressure and
// clear_pressure_pushed and read without a lock; `changed` wakes every
// waiting transfer after a write, so a reader that saw a stale mix reads
// again.
struct InferencePressureSetting {
  std::atomic<std::uint64_t> floor_bytes_per_second{0};  // 0: no floor
  std::atomic<bool> pressure_active{false};
  // Set by the first push on a controller connection, cleared when it ends.
  std::atomic<bool> pressure_pushed{false};
  WakeAllSignal changed;
};

struct TrafficVerdict {
  enum class Kind : std::uint8_t { Open, Wait, Limited };
  Kind kind = Kind::Open;
  std::uint64_t floor_bytes_per_second = 0;  // meaningful when Limited
  bool operator==(const TrafficVerdict&) const = default;
};

// How a transfer may go on: at the floor when limited, else freely (the
// floor is then the current value, which callers ignore).
struct TrafficPermit {
  bool limited = false;
  std::uint64_t floor_bytes_per_second = 0;
  bool operator==(const TrafficPermit&) const = default;
};

// One per process, a part of its command state: the data gateway and the
// model-transfer listener are handed it at start, the commands find it there.
class InferenceTrafficGate {
 public:
  InferenceTrafficGate() = default;
  InferenceTrafficGate(const InferenceTrafficGate&) = delete;
  InferenceTrafficGate& operator=(const InferenceTrafficGate&) = delete;

  // Reads the atomics first; takes the table's read lock only when no relay
  // runs and the controller has not spoken on this connection.
  [[nodiscard]] TrafficVerdict check() const;
  // Completes as soon as the verdict is open or limited. Any number of tasks
  // may wait; each wake-up reaches all of them and each checks again.
  [[nodiscard]] boost::asio::awaitable<TrafficPermit> wait();

  // mode "throttled" with a non-zero floor sets that floor; anything else 0.
  void apply_inference_pressure(bool active, std::string_view mode, std::optional<std::uint64_t> floor);
  // The connection ended: the active flag and the floor stay.
  void clear_pressure_pushed();

  void relay_started();
  // Saturates at 0; the count falling to 0 wakes the waiters.
  void relay_finished();
  [[nodiscard]] std::uint32_t relays_in_flight() const { return relays_in_flight_.load(); }

  // Table changes wake the waiters too: a transfer held back only because an
  // engine existed goes on once the last one is gone.
  void register_engine_endpoint(std::uint16_t port, std::string container_id, std::string engine_host);
  void replace_engine_endpoints(std::vector<PortEndpoint> endpoints);
  void forget_workload(std::string_view container_id);
  [[nodiscard]] std::optional<std::string> lookup_engine_host(std::uint16_t port) const;
  [[nodiscard]] EngineEndpointTable endpoints_snapshot() const;

  // The table's lock for writing, for callers that change the node's traffic
  // state together with it. Released with the guard.
  [[nodiscard]] std::unique_lock<std::shared_mutex> write_lock() { return std::unique_lock(table_mutex_); }

  [[nodiscard]] InferencePressureSetting& pressure() { return pressure_; }
  [[nodiscard]] const InferencePressureSetting& pressure() const { return pressure_; }

 private:
  std::atomic<std::uint32_t> relays_in_flight_{0};
  InferencePressureSetting pressure_;
  mutable std::shared_mutex table_mutex_;
  EngineEndpointTable table_;
};


}  // namespace tlvn::engine
