#pragma once
// Writers of the shared shapes that several outbound payloads embed, and the
// value rules every payload builder follows: objects keep insertion order
// (Json is insertion-ordered; re-adding a key keeps its first position),
// non-finite floating-point values are written as null, maps of text to text
// come out in ascending byte order, and a key that a shape leaves out is not
// added at all.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/gpu_backend.hpp"
#include "link/json_dom.hpp"

namespace tlvn::link {

// One engine workload's load sample as the engine metrics scraper yields it.
struct EngineMetricsSample {
  std::int64_t ts = 0;  // ms since 1970
  std::string workload_id;
  std::vector<std::uint32_t> gpu_ids;
  std::optional<double> kv_cache_pct;
  std::optional<std::uint64_t> num_running;
  std::optional<std::uint64_t> num_waiting;
  bool operator==(const EngineMetricsSample&) const = default;
};

// The ECC counter object; every key always present, unknown as null.
struct EccCounts {
  std::optional<std::uint64_t> corrected;
  std::optional<std::uint64_t> uncorrected;
  std::optional<bool> retired_pending;
};

// A number, or null when not finite.
[[nodiscard]] Json json_number(double value);
template <class T>
[[nodiscard]] Json json_optional(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}
[[nodiscard]] Json json_optional(const std::optional<double>& value);
// A map of text to text as an object with its keys in ascending byte order.
[[nodiscard]] Json json_string_map(const std::map<std::string, std::string>& map);

// One GPU's statistics (the `gpus` entries of worker:gpu_stats and of the
// crash diagnostic), snake_case keys; the last three only when present.
[[nodiscard]] Json json_gpu_sample(const gpu::GpuStats& sample);
// One engine sample; an absent figure leaves its key out.
[[nodiscard]] Json json_engine_sample(const EngineMetricsSample& sample);
// One GPU's health counters; every key present, unknown values null.
[[nodiscard]] Json json_gpu_health(const gpu::GpuHealthSample& sample);

// `gpus`: one object per GPU in sample order, snake_case keys.
void json_obj_put_gpu_samples(Json& obj, const std::vector<gpu::GpuStats>& samples);
// `engineSamples`.
void json_obj_put_engine_samples(Json& obj, const std::vector<EngineMetricsSample>& samples);
// `health`: eight keys per sample, unknown values null.
void json_obj_put_gpu_health(Json& obj, const std::vector<gpu::GpuHealthSample>& samples);
// {corrected, uncorrected, retiredPending} under `key`.
void json_obj_put_ecc_counts(Json& obj, std::string_view key, const EccCounts& counts);

// Wall-clock ms since 1970; 0 when the clock reads earlier.
[[nodiscard]] std::int64_t unix_time_millis_now();

}  // namespace tlvn::link
