// The Prometheus page an engine serves at /metrics, on arbitrary bytes: the
// line reader and the page readers must run to the end without a fault, and
// what they give is finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/engine_metrics.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace engine = tlvn::engine;
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  for (const auto profile : {engine::EngineMetricsProfile::VllmV0_26, engine::EngineMetricsProfile::VllmV0_8,
                             engine::EngineMetricsProfile::SglangV0_5, engine::EngineMetricsProfile::SglangV0_4}) {
    const auto names = engine::engine_metric_names(profile);
    for (const auto name : {names.kv_cache, names.running, names.waiting}) {
      const auto value = engine::read_metric_value(page, name);
      if (value && !std::isfinite(*value)) __builtin_trap();
      (void)engine::metric_count_value(value);
    }
  }
  engine::MetricLines lines(page);
  std::size_t count = 0;
  while (auto line = lines.next()) {
    if (++count > page.size() + 1) __builtin_trap();
    if (auto sample = engine::parse_metrics_sample_line(*line); sample && !std::isfinite(sample->value))
      __builtin_trap();
  }
  engine::MetricLines again(page);
  (void)engine::find_metric_sample(again, "vllm:num_requests_running");
  return 0;
}
