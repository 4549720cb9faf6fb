#pragma once
// The engines whose load figures the node reads, and the reading of their
// Prometheus text exposition pages. Recognition of an engine's family and
// version decides whether its metrics are read at all and which metric names
// apply; the registry (a part of the command state) lists the engines to read (the periodic
// scrape walks it); the text functions pick one metric's value out of a page.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tlvn::engine {

// The recognised engine versions; the value travels as one byte.
enum class EngineMetricsProfile : std::uint8_t {
  VllmV0_26 = 0,   // vllm v0.26.0
  VllmV0_8 = 1,    // vllm v0.8.5
  SglangV0_5 = 2,  // sglang v0.5.17-cu129
  SglangV0_4 = 3,  // sglang v0.4.5-cu124
};

struct EngineMetricNames {
  std::string_view kv_cache;
  std::string_view running;
  std::string_view waiting;
};
[[nodiscard]] EngineMetricNames engine_metric_names(EngineMetricsProfile profile);

// From the engine name (any letter case) and the image tag (exact); a digest
// after "@" is cut off first, and a ":" that belongs to a registry address is
// no tag.
[[nodiscard]] std::optional<EngineMetricsProfile> recognize_engine_version(std::string_view engine_name,
                                                                           std::string_view image);

struct EngineMetricsTarget {
  std::string workload_id;
  std::string engine_host;
  std::vector<std::uint32_t> gpu_indices;
  std::uint16_t port = 0;
  EngineMetricsProfile profile = EngineMetricsProfile::VllmV0_26;
  bool operator==(const EngineMetricsTarget&) const = default;
};

// The Docker labels an engine container carries (written at its creation).
inline constexpr std::string_view kEngineMetricsEngineLabel = "com.tolvane.engine-metrics.engine";
inline constexpr std::string_view kEngineMetricsImageLabel = "com.tolvane.engine-metrics.image";
inline constexpr std::string_view kEngineMetricsGpuIdsLabel = "com.tolvane.engine-metrics.gpu-ids";
inline constexpr std::string_view kEngineMetricsPortLabel = "com.tolvane.engine-metrics.port";

// The target of a container from its labels: all four present, the port an
// unsigned 16-bit decimal, the GPU list "," separated unsigned 32-bit
// decimals (empty pieces skipped), the engine recognised. None otherwise.
[[nodiscard]] std::optional<EngineMetricsTarget> engine_metrics_target_from_labels(
    std::string workload_id, std::string engine_host, const std::map<std::string, std::string>& labels);

// The engine's port from its port label (the same number inside the container
// and on the host), when present and a non-zero unsigned 16-bit decimal.
[[nodiscard]] std::optional<std::uint16_t> engine_port_from_labels(const std::map<std::string, std::string>& labels);

// Engines to read, ordered by workload id. Memory only; one per process, a
// part of its command state.
class EngineMetricsRegistry {
 public:
  // Replaces an entry of the same workload id.
  void register_target(EngineMetricsTarget target);
  void forget(std::string_view workload_id);
  void replace(std::vector<EngineMetricsTarget> targets);
  // The entries in workload-id order, copied under the lock.
  [[nodiscard]] std::vector<EngineMetricsTarget> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, EngineMetricsTarget, std::less<>> targets_;
};

// One sample of an exposition line; labels and timestamp are not kept.
struct MetricSample {
  std::string_view name;
  double value = 0;
  bool operator==(const MetricSample&) const = default;
};

// None for blank lines, "#" lines, lines without a finite value and lines
// whose label set never closes.
[[nodiscard]] std::optional<MetricSample> parse_metrics_sample_line(std::string_view line);

// The lines of a page, one at a time ("\n" ends a line, a "\r" before it is
// dropped).
class MetricLines {
 public:
  explicit MetricLines(std::string_view page) : rest_(page), done_(page.empty()) {}
  [[nodiscard]] std::optional<std::string_view> next();

 private:
  std::string_view rest_;
  bool done_;
};

// The value of the next sample named exactly `name`; the lines advance past it.
[[nodiscard]] std::optional<double> find_metric_sample(MetricLines& lines, std::string_view name);
// The largest value among the page's samples named `name`.
[[nodiscard]] std::optional<double> read_metric_value(std::string_view page, std::string_view name);
// A whole, non-negative value up to 2^53 - 1 as a count.
[[nodiscard]] std::optional<std::uint64_t> metric_count_value(std::optional<double> value);

}  // namespace tlvn::engine
