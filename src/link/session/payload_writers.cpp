/*
 * Turns GPU, engine and health samples into the JSON objects that larger outbound payloads embed.
 * Small value helpers decide how a missing or non-finite number looks, the per-sample writers
 * build one object each from them, and the put functions gather those objects into an array under
 * a fixed key of the caller's object. The functions keep no state, and key order follows the order
 * of the assignments.
 */
#include "link/session/payload_writers.hpp"

#include <cmath>

#include "link/session/ws_message.hpp"

namespace tlvn::link {

// JSON has no form for NaN or infinity, so both become null, while 0.0 and negative values pass
// through as numbers.
Json json_number(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// Overload resolution prefers this plain function to the header's template for optional doubles.
// Without it a NaN held in the optional would reach Json unfiltered.
Json json_optional(const std::optional<double>& value) { return value ? json_number(*value) : Json(nullptr); }

Json json_string_map(const std::map<std::string, std::string>& map) {
  Json out = Json::object();  // std::map already iterates in ascending byte order
  for (const auto& [key, value] : map) out[key] = value;
  return out;
}

Json json_gpu_sample(const gpu::GpuStats& s) {
  Json e = Json::object();
  e["index"] = s.index;
  e["name"] = s.name;
  e["vram_total"] = s.vram_total;
  e["vram_used"] = s.vram_used;
  e["ours"] = s.ours;
  e["vram_free"] = s.vram_free;
  e["utilization"] = json_number(s.utilization);
  e["utilization_memory"] = json_number(s.utilization_memory);
  e["temperature"] = json_number(s.temperature);
  e["power_draw"] = json_number(s.power_draw);
  e["power_limit"] = json_number(s.power_limit);
  // From here on an absent value leaves its key out, unlike the figures above, whose keys are
  // present even when the value is null.
  if (s.clock_sm_mhz) e["clock_sm_mhz"] = *s.clock_sm_mhz;
  if (s.throttle_reasons) e["throttle_reasons"] = *s.throttle_reasons;
  if (s.throttle_at) e["throttle_at"] = *s.throttle_at;
  return e;
}

Json json_engine_sample(const EngineMetricsSample& s) {
  Json e = Json::object();
  e["ts"] = s.ts;
  e["workloadId"] = s.workload_id;
  e["gpuIds"] = s.gpu_ids;
  // Three outcomes are possible: no sample leaves the key out, a finite one is written as a
  // number, and a sample that is NaN or infinite is written as null.
  if (s.kv_cache_pct) e["kvCachePct"] = json_number(*s.kv_cache_pct);
  if (s.num_running) e["numRunning"] = *s.num_running;
  if (s.num_waiting) e["numWaiting"] = *s.num_waiting;
  return e;
}

Json json_gpu_health(const gpu::GpuHealthSample& s) {
  Json e = Json::object();
  e["gpuIndex"] = s.gpu_index;
  e["sampledAt"] = static_cast<std::int64_t>(s.sampled_at);
  // Absent counters are written as null instead of being skipped, so a reader can tell an unknown
  // counter from one that is 0.
  e["eccCorrectedAggregate"] = json_optional(s.ecc_corrected_aggregate);
  e["eccUncorrectedAggregate"] = json_optional(s.ecc_uncorrected_aggregate);
  e["retiredPagesSingleBit"] = json_optional(s.retired_pages_single_bit);
  e["retiredPagesDoubleBit"] = json_optional(s.retired_pages_double_bit);
  e["retiredPagesPending"] = json_optional(s.retired_pages_pending);
  e["pcieReplayCounter"] = json_optional(s.pcie_replay_counter);
  return e;
}

// An empty sample list still writes the key, with an empty array. If the object already has the
// key, its value is replaced, not extended.
void json_obj_put_gpu_samples(Json& obj, const std::vector<gpu::GpuStats>& samples) {
  Json list = Json::array();
  for (const auto& s : samples) list.push_back(json_gpu_sample(s));
  obj["gpus"] = std::move(list);
}

void json_obj_put_engine_samples(Json& obj, const std::vector<EngineMetricsSample>& samples) {
  Json list = Json::array();
  for (const auto& s : samples) list.push_back(json_engine_sample(s));
  obj["engineSamples"] = std::move(list);
}

void json_obj_put_gpu_health(Json& obj, const std::vector<gpu::GpuHealthSample>& samples) {
  Json list = Json::array();
  for (const auto& s : samples) list.push_back(json_gpu_health(s));
  obj["health"] = std::move(list);
}

void json_obj_put_ecc_counts(Json& obj, std::string_view key, const EccCounts& counts) {
  Json e = Json::object();
  e["corrected"] = json_optional(counts.corrected);
  e["uncorrected"] = json_optional(counts.uncorrected);
  e["retiredPending"] = json_optional(counts.retired_pending);
  // The caller picks the key, so one payload can carry several such objects as long as their keys
  // differ; a second call with the same key replaces the first.
  obj[std::string(key)] = std::move(e);
}

std::int64_t unix_time_millis_now() { return now_millis(); }

}  // namespace tlvn::link
