#pragma once
// GPU observation for the controller: the live statistics stream
// (worker:gpu_stats, every 2 s while the controller watches), and the GPU
// timeline task (worker:gpu_event on changes, worker:gpu_timeline once every
// 12 ticks of 5 s).
//
// worker:gpu_event payload: {"nodeId","gpuIndex"(null for backend events),"kind",
//   "reasons"(throttle only),"band","temp"(temperature only),"error"(gpu_error only),"at"}
// worker:gpu_timeline payload: {"nodeId","samples","engineSamples","health"(when any),
//   "ramUsedGb","ramFreeGb","resourcesSampledAt"}
// worker:gpu_stats payload: {"nodeId","gpus","engineSamples"}; the per-GPU objects use snake_case.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gpu/gpu_backend.hpp"
#include "link/json_dom.hpp"
#include "link/commands/module_context.hpp"
#include "telemetry/engine_metrics.hpp"
#include "telemetry/gpu_reservations.hpp"

namespace tlvn::telemetry {

// Each reading goes into the sample of its index: reasons copied, the SM clock
// when the reading has one, the time when it is positive (or always, for the
// crash diagnostic).
void merge_throttle(std::vector<gpu::GpuStats>& samples, const std::vector<gpu::ThrottleSample>& readings,
                    bool always_stamp = false);

enum class TemperatureBand { Normal, Hot, Critical };
[[nodiscard]] std::string_view band_text(TemperatureBand band);
// Hot from 80 °C until below 77; critical from 90 °C until below 87.
[[nodiscard]] TemperatureBand next_band(TemperatureBand stored, double temperature);

struct GpuEvent {
  std::optional<std::uint32_t> gpu_index;
  std::string kind;
  std::optional<std::vector<std::string>> reasons;
  std::optional<std::string> band;
  std::optional<double> temp;
  std::optional<std::string> error;
  bool operator==(const GpuEvent&) const = default;
};
[[nodiscard]] link::Json gpu_event_payload(std::string_view node_id, const GpuEvent& event, std::int64_t at);
// Offers a worker:gpu_event without waiting.
void send_gpu_event(const link::ModuleContext& ctx, const GpuEvent& event);

struct GpuTimelineSample {
  std::int64_t ts = 0;
  std::uint32_t gpu_index = 0;
  double util = 0;
  double util_mem = 0;
  std::uint64_t vram_used = 0;
  bool ours = false;
  double temp = 0;
  double power = 0;
  double power_limit = 0;
  std::optional<std::uint32_t> clock_sm;
  std::uint64_t throttle_bits = 0;
};
[[nodiscard]] link::Json timeline_sample_json(const GpuTimelineSample& s);

// The state of one connection's timeline: which GPUs are throttled or hot,
// the last backend error, and the buffered samples.
class GpuTimelineTracker {
 public:
  // Counts the tick; true when this tick is a sending tick.
  bool begin_tick(std::uint32_t ticks_per_message);
  // The backend's device-count error (none on success); a change gives an event.
  [[nodiscard]] std::vector<GpuEvent> observe_backend(const std::optional<std::string>& error);
  // One tick's GPUs; `readings` none when the throttle read failed.
  [[nodiscard]] std::vector<GpuEvent> observe_gpus(const std::vector<gpu::GpuStats>& samples,
                                                   const std::optional<std::vector<gpu::ThrottleSample>>& readings,
                                                   const std::set<std::uint32_t>& reserved, std::int64_t now);
  void add_engine_samples(std::vector<EngineMetricsSample> samples);
  [[nodiscard]] bool has_buffered() const { return !timeline_.empty() || !engines_.empty(); }
  // Distinct GPU indices of the buffered samples, ascending.
  [[nodiscard]] std::vector<std::uint32_t> buffered_indices() const;
  struct Taken {
    std::vector<GpuTimelineSample> samples;
    std::vector<EngineMetricsSample> engines;
  };
  [[nodiscard]] Taken take();

 private:
  std::uint32_t ticks_ = 0;
  std::optional<std::string> last_error_;
  std::map<std::uint32_t, bool> throttled_;
  std::map<std::uint32_t, TemperatureBand> bands_;
  std::vector<GpuTimelineSample> timeline_;
  std::vector<EngineMetricsSample> engines_;
};

[[nodiscard]] link::Json timeline_payload(std::string_view node_id, const GpuTimelineTracker::Taken& taken,
                                          const std::vector<gpu::GpuHealthSample>& health, double ram_used_gb,
                                          double ram_free_gb, std::int64_t sampled_at);

// The stream's payload from fresh readings.
[[nodiscard]] link::Json gpu_stats_payload(std::string_view node_id, const std::vector<gpu::GpuStats>& gpus,
                                           const std::vector<EngineMetricsSample>& engines);

// Reads every GPU on the blocking pool: statistics (empty on failure) with
// their throttle readings merged and `ours` set from `reservations`.
[[nodiscard]] boost::asio::awaitable<std::vector<gpu::GpuStats>> read_live_gpus(
    std::shared_ptr<gpu::GpuBackend> backend, std::shared_ptr<GpuReservationRegistry> reservations);

struct TimelineOptions {
  std::chrono::milliseconds period{5000};
  std::uint32_t ticks_per_message = 12;
  // The engine pass; the one over the connection's command state when empty.
  std::function<boost::asio::awaitable<std::vector<EngineMetricsSample>>(std::int64_t)> scrape;
};

// The stop of one live statistics stream. A stream's GPU read runs on the
// blocking pool, out of reach of cancellation, so a stream stopped while it
// reads would still send that one step; the stream sends under this latch
// instead, and once `stop()` has returned it sends nothing more.
class LiveStreamLatch {
 public:
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  [[nodiscard]] bool stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  // Runs `send` unless the stream is stopped; false when stopped.
  template <class F>
  bool send_unless_stopped(F&& send) {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    std::forward<F>(send)();
    return true;
  }

 private:
  std::mutex mu_;
  bool stopped_ = false;  // under mu_
};

// Ends by itself once the connection's outbound channel is closed or `latch`
// is stopped.
[[nodiscard]] boost::asio::awaitable<void> gpu_stats_task(std::shared_ptr<const link::ModuleContext> ctx,
                                                          std::chrono::milliseconds period = std::chrono::seconds(2),
                                                          std::shared_ptr<LiveStreamLatch> latch = nullptr);
[[nodiscard]] boost::asio::awaitable<void> gpu_timeline_task(std::shared_ptr<const link::ModuleContext> ctx,
                                                             TimelineOptions options = {});

}  // namespace tlvn::telemetry
