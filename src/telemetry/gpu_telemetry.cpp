/*
 * Turns GPU readings into the controller's live statistics, change events and timeline messages.
 * The statistics loop reads, merges throttle data and ownership, and sends each result at once.
 * The timeline loop hands every tick's readings to a tracker, which returns events for what
 * changed and buffers samples until a sending tick empties it into one message. The reads are
 * packed as job objects that share ownership of the backend, so it stays alive while a pool thread
 * uses it.
 */
#include "telemetry/gpu_telemetry.hpp"

#include <array>
#include <functional>
#include <utility>

#include "core/host_facts.hpp"
#include "core/runtime.hpp"
#include "gpu/throttle_reasons.hpp"
#include "link/session/payload_writers.hpp"
#include "link/session/ws_message.hpp"
#include "telemetry/gpu_job.hpp"
#include "telemetry/gpu_reservations.hpp"
#include "telemetry/interval.hpp"

namespace tlvn::telemetry {

namespace {

// One tick's GPU readings, made on the blocking pool.
struct GpuReadings {
  // Set when there is no backend or the device count failed; a job that was not asked for the
  // count leaves it empty otherwise.
  std::optional<std::string> count_error;
  std::vector<gpu::GpuStats> samples;
  // None when the throttle read failed or was not made, which differs from a read that returned no
  // entries.
  std::optional<std::vector<gpu::ThrottleSample>> throttle;
};

// Failures do not stop the job: a failed count is noted and the statistics are still tried, and
// failed statistics leave the samples empty.
struct ReadGpusJob {
  std::shared_ptr<gpu::GpuBackend> backend;
  bool with_count = false;
  GpuReadings operator()() const {
    GpuReadings out;
    if (!backend) {
      out.count_error = "GPU backend unavailable";
      return out;
    }
    if (with_count) {
      auto count = backend->device_count();
      if (!count) out.count_error = count.error();
    }
    if (auto stats = backend->stats()) out.samples = std::move(*stats);
    std::vector<std::uint32_t> indices;
    for (const auto& s : out.samples) indices.push_back(s.index);
    // With the count requested, an empty statistics result skips the throttle read; without it,
    // the read is made even for an empty index list.
    if (!out.samples.empty() || !with_count) {
      if (auto t = backend->throttle_samples(indices)) out.throttle = std::move(*t);
    }
    return out;
  }
};

// A missing backend and a failed read both give an empty list, for which timeline_payload leaves
// out the "health" field.
struct HealthJob {
  std::shared_ptr<gpu::GpuBackend> backend;
  std::vector<std::uint32_t> indices;
  std::vector<gpu::GpuHealthSample> operator()() const {
    if (!backend) return {};
    auto h = backend->health_samples(indices);
    return h ? std::move(*h) : std::vector<gpu::GpuHealthSample>{};
  }
};

struct MeminfoJob {
  core::MemInfo operator()() const { return core::read_meminfo(); }
};

// The reads that close a timeline message, taken in one trip to the blocking
// pool: each trip wakes a pool thread and then a runtime thread for the result.
struct ClosingReads {
  core::MemInfo mem;
  std::vector<gpu::GpuHealthSample> health;
};

struct ClosingReadsJob {
  HealthJob health;
  ClosingReads operator()() const { return ClosingReads{MeminfoJob{}(), health()}; }
};

}  // namespace

// A reading whose index has no sample is ignored. When two readings share an index, the later
// one's reasons win, but a clock from the earlier one stays if the later has none.
void merge_throttle(std::vector<gpu::GpuStats>& samples, const std::vector<gpu::ThrottleSample>& readings,
                    bool always_stamp) {
  for (const auto& r : readings) {
    for (auto& s : samples) {
      if (s.index != r.index) continue;
      s.throttle_reasons = r.reasons;
      if (r.clock_sm_mhz) s.clock_sm_mhz = r.clock_sm_mhz;
      if (always_stamp || r.sampled_at_ms > 0) s.throttle_at = static_cast<std::int64_t>(r.sampled_at_ms);
    }
  }
}

std::string_view band_text(TemperatureBand band) {
  switch (band) {
    case TemperatureBand::Hot:
      return "hot";
    case TemperatureBand::Critical:
      return "critical";
    case TemperatureBand::Normal:
      break;
  }
  return "normal";
}

// The gap between rising and falling limits keeps a temperature that hovers around a limit from
// changing the band on each reading. From Normal, 80 gives Hot; 78 then stays Hot, and 76 returns
// to Normal. The outer limit is tested first in each case, so a jump skips the middle band: 95
// takes Normal straight to Critical, and 70 takes Critical straight to Normal, where testing 87
// first would stop at Hot.
TemperatureBand next_band(TemperatureBand stored, double t) {
  switch (stored) {
    case TemperatureBand::Normal:
      if (t >= 90) return TemperatureBand::Critical;
      if (t >= 80) return TemperatureBand::Hot;
      return stored;
    case TemperatureBand::Hot:
      if (t >= 90) return TemperatureBand::Critical;
      if (t < 77) return TemperatureBand::Normal;
      return stored;
    case TemperatureBand::Critical:
      if (t < 77) return TemperatureBand::Normal;
      if (t < 87) return TemperatureBand::Hot;
      return stored;
  }
  return stored;
}

link::Json gpu_event_payload(std::string_view node_id, const GpuEvent& e, std::int64_t at) {
  link::Json j = link::Json::object();
  j["nodeId"] = node_id;
  j["gpuIndex"] = link::json_optional(e.gpu_index);
  j["kind"] = e.kind;
  // Tests whether the list is set, not whether it has content: a throttle_end event carries an
  // empty list and still gets the field.
  if (e.reasons) j["reasons"] = *e.reasons;
  if (e.band) j["band"] = *e.band;
  if (e.temp) j["temp"] = link::json_number(*e.temp);
  if (e.error) j["error"] = *e.error;
  j["at"] = at;
  return j;
}

// The event's time is taken here, at sending, so it can be later than the timestamp of the samples
// that caused it.
void send_gpu_event(const link::ModuleContext& ctx, const GpuEvent& event) {
  ctx.outbound.emit_event(
      link::outbound_message("worker:gpu_event", gpu_event_payload(ctx.node_id, event, ctx.clock->unix_millis())));
}

link::Json timeline_sample_json(const GpuTimelineSample& s) {
  link::Json j = link::Json::object();
  j["ts"] = s.ts;
  j["gpuIndex"] = s.gpu_index;
  j["util"] = link::json_number(s.util);
  j["utilMem"] = link::json_number(s.util_mem);
  j["vramUsed"] = s.vram_used;
  j["ours"] = s.ours;
  j["temp"] = link::json_number(s.temp);
  j["power"] = link::json_number(s.power);
  j["powerLimit"] = link::json_number(s.power_limit);
  j["clockSm"] = link::json_optional(s.clock_sm);
  j["throttleBits"] = s.throttle_bits;
  return j;
}

// With 12 ticks per message, ticks 12, 24 and 36 send and those between only buffer. Zero means no
// tick sends, and testing it first also avoids a division by zero.
bool GpuTimelineTracker::begin_tick(std::uint32_t ticks_per_message) {
  ++ticks_;
  return ticks_per_message != 0 && ticks_ % ticks_per_message == 0;
}

// Compares the whole text: the same error on the next tick gives nothing, while a different text
// gives a fresh gpu_error. The stored error starts empty, so a first successful tick reports no
// clearing.
std::vector<GpuEvent> GpuTimelineTracker::observe_backend(const std::optional<std::string>& error) {
  std::vector<GpuEvent> events;
  if (error != last_error_) {
    if (error) {
      events.push_back(GpuEvent{std::nullopt, "gpu_error", std::nullopt, std::nullopt, std::nullopt, *error});
    } else {
      events.push_back(GpuEvent{std::nullopt, "gpu_error_cleared", {}, {}, {}, {}});
    }
    last_error_ = error;
  }
  return events;
}

std::vector<GpuEvent> GpuTimelineTracker::observe_gpus(const std::vector<gpu::GpuStats>& samples,
                                                       const std::optional<std::vector<gpu::ThrottleSample>>& readings,
                                                       const std::set<std::uint32_t>& reserved, std::int64_t now) {
  std::vector<GpuEvent> events;
  for (const auto& s : samples) {
    const gpu::ThrottleSample* reading = nullptr;
    if (readings) {
      for (const auto& r : *readings) {
        if (r.index == s.index) reading = &r;  // the later reading of an index wins
      }
    }
    std::vector<std::string> reasons = reading ? reading->reasons : std::vector<std::string>{};
    bool throttled = !reasons.empty();
    // A GPU seen for the first time is inserted as not throttled, so one that is already throttled
    // then gives throttle_start at once.
    bool& was = throttled_[s.index];
    if (throttled != was) {
      events.push_back(GpuEvent{s.index, throttled ? "throttle_start" : "throttle_end", reasons, {}, {}, {}});
      was = throttled;
    }
    // An unseen GPU counts as Normal without being stored; a first reading of 85 therefore gives a
    // "hot" event, and only a change writes the map.
    auto stored = bands_.contains(s.index) ? bands_[s.index] : TemperatureBand::Normal;
    auto band = next_band(stored, s.temperature);
    if (band != stored) {
      events.push_back(GpuEvent{s.index, "temp_band", {}, std::string(band_text(band)), s.temperature, {}});
      bands_[s.index] = band;
    }
    GpuTimelineSample t;
    t.ts = now;
    t.gpu_index = s.index;
    t.util = s.utilization;
    t.util_mem = s.utilization_memory;
    t.vram_used = s.vram_used;
    t.ours = reserved.contains(s.index);
    t.temp = s.temperature;
    t.power = s.power_draw;
    t.power_limit = s.power_limit;
    // These samples have not been through merge_throttle, so the throttle reading's clock is
    // preferred here, with the statistics' own clock as the fallback.
    t.clock_sm = (reading && reading->clock_sm_mhz) ? reading->clock_sm_mhz : s.clock_sm_mhz;
    t.throttle_bits = gpu::throttle_reason_bits(reasons);
    timeline_.push_back(t);
  }
  return events;
}

void GpuTimelineTracker::add_engine_samples(std::vector<EngineMetricsSample> samples) {
  for (auto& s : samples) engines_.push_back(std::move(s));
}

std::vector<std::uint32_t> GpuTimelineTracker::buffered_indices() const {
  // The set removes the repeats that come from buffering one sample per GPU per tick, and it gives
  // the ascending order.
  std::set<std::uint32_t> set;
  for (const auto& s : timeline_) set.insert(s.gpu_index);
  return {set.begin(), set.end()};
}

GpuTimelineTracker::Taken GpuTimelineTracker::take() {
  Taken out{std::move(timeline_), std::move(engines_)};
  // A moved-from vector is valid but its content is unspecified; clearing makes sure the next
  // period starts empty. The throttle, band and error state stays, so a send does not repeat
  // events.
  timeline_.clear();
  engines_.clear();
  return out;
}

link::Json timeline_payload(std::string_view node_id, const GpuTimelineTracker::Taken& taken,
                            const std::vector<gpu::GpuHealthSample>& health, double ram_used_gb, double ram_free_gb,
                            std::int64_t sampled_at) {
  link::Json j = link::Json::object();
  j["nodeId"] = node_id;
  // Both sample arrays are created before their loops, so they are present even when nothing was
  // buffered.
  j["samples"] = link::Json::array();
  for (const auto& s : taken.samples) j["samples"].push_back(timeline_sample_json(s));
  j["engineSamples"] = link::Json::array();
  for (const auto& e : taken.engines) j["engineSamples"].push_back(link::json_engine_sample(e));
  if (!health.empty()) {
    j["health"] = link::Json::array();
    for (const auto& h : health) j["health"].push_back(link::json_gpu_health(h));
  }
  j["ramUsedGb"] = ram_used_gb;
  j["ramFreeGb"] = ram_free_gb;
  j["resourcesSampledAt"] = sampled_at;
  return j;
}

link::Json gpu_stats_payload(std::string_view node_id, const std::vector<gpu::GpuStats>& gpus,
                             const std::vector<EngineMetricsSample>& engines) {
  link::Json j = link::Json::object();
  j["nodeId"] = node_id;
  j["gpus"] = link::Json::array();
  for (const auto& g : gpus) j["gpus"].push_back(link::json_gpu_sample(g));
  j["engineSamples"] = link::Json::array();
  for (const auto& e : engines) j["engineSamples"].push_back(link::json_engine_sample(e));
  return j;
}

boost::asio::awaitable<std::vector<gpu::GpuStats>> read_live_gpus(
    std::shared_ptr<gpu::GpuBackend> backend, std::shared_ptr<GpuReservationRegistry> reservations) {
  // Taken before the shared pointer is moved into the job, after which `backend` is empty. The job
  // held by the coroutine keeps the object alive for the raw pointer.
  const gpu::GpuBackend* raw = backend.get();
  auto read = run_gpu_job(raw, ReadGpusJob{std::move(backend), false});
  GpuReadings readings = co_await std::move(read);
  // Ownership is looked up after the read has finished, so it reflects reservations made or
  // expired while the read ran.
  auto reserved = reservations->reserved_gpu_indices();
  for (auto& s : readings.samples) s.ours = reserved.contains(s.index);
  if (readings.throttle) merge_throttle(readings.samples, *readings.throttle);
  co_return std::move(readings.samples);
}

boost::asio::awaitable<void> gpu_stats_task(std::shared_ptr<const link::ModuleContext> ctx,
                                            std::chrono::milliseconds period,
                                            std::shared_ptr<LiveStreamLatch> latch) {
  // A caller without a latch gets a private one that nobody else can stop, so the loop needs no
  // null checks.
  if (!latch) latch = std::make_shared<LiveStreamLatch>();
  Interval interval(ctx->clock, period);
  for (;;) {
    if (latch->stopped()) co_return;
    co_await interval.tick();
    // Tested after the wait, because the channel may have closed during it; a closed channel then
    // costs no further GPU read.
    if (ctx->outbound.is_closed()) co_return;
    auto read = read_live_gpus(ctx->gpu, ctx->state->shared_part<GpuReservationRegistry>());
    auto gpus = co_await std::move(read);
    auto engines = ctx->state->part<EngineSampleRegistry>().snapshot();
    auto message = link::outbound_message("worker:gpu_stats", gpu_stats_payload(ctx->node_id, gpus, engines));
    // A stop can arrive during the read, after the check at the loop's top. Testing and sending
    // under the latch's lock means stop() either prevents this message or waits until it has been
    // queued.
    if (!latch->send_unless_stopped([&] { ctx->outbound.emit_event(std::move(message)); })) co_return;
  }
}

boost::asio::awaitable<void> gpu_timeline_task(std::shared_ptr<const link::ModuleContext> ctx,
                                               TimelineOptions options) {
  Interval interval(ctx->clock, options.period);
  GpuTimelineTracker tracker;
  for (;;) {
    co_await interval.tick();
    bool sending_tick = tracker.begin_tick(options.ticks_per_message);
    // Taken once before the reads, so the GPU samples and the engine pass of one tick share a
    // timestamp however long the reads take.
    auto now = ctx->clock->unix_millis();
    auto read = run_gpu_job(ctx->gpu.get(), ReadGpusJob{ctx->gpu, true});
    GpuReadings readings = co_await std::move(read);
    for (const auto& e : tracker.observe_backend(readings.count_error)) send_gpu_event(*ctx, e);
    // A tick without samples leaves the throttle and band state as it was; the next good tick is
    // compared with the last one seen.
    if (!readings.samples.empty()) {
      auto reserved = ctx->state->part<GpuReservationRegistry>().reserved_gpu_indices();
      for (const auto& e : tracker.observe_gpus(readings.samples, readings.throttle, reserved, now)) {
        send_gpu_event(*ctx, e);
      }
    }
    // Named awaitables, one co_await per statement: g++ 12 frees the result of
    // a co_await inside a conditional expression before it is moved out.
    auto pass = options.scrape ? options.scrape(now) : engine_scrape_pass(now, *ctx->state);
    std::vector<EngineMetricsSample> engines = co_await std::move(pass);
    tracker.add_engine_samples(std::move(engines));
    // Engine samples alone are enough to send. A sending tick with nothing buffered is skipped,
    // and the next chance comes a full count of ticks later.
    if (!sending_tick || !tracker.has_buffered()) continue;

    // The indices must be collected before take() empties the buffer; in the other order the
    // health read would be given no GPUs.
    ClosingReadsJob closing_job{HealthJob{ctx->gpu, tracker.buffered_indices()}};
    auto taken = tracker.take();
    auto closing = co_await spawn_blocking(closing_job);
    const auto& mem = closing.mem;
    auto payload =
        timeline_payload(ctx->node_id, taken, closing.health, mem.used_gb, mem.free_gb, ctx->clock->unix_millis());
    ctx->outbound.emit_event(link::outbound_message("worker:gpu_timeline", std::move(payload)));
  }
}

}  // namespace tlvn::telemetry
