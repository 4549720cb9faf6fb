/*
 * Works out from an engine's name and image tag which metric names apply, keeps the list of
 * engines to read, and pulls single values out of Prometheus text pages. Container labels go
 * through the number parsers and recognize_engine_version to become an EngineMetricsTarget, whose
 * profile selects the names in engine_metric_names. The registry guards its map with one mutex and
 * hands out copies. On the page side MetricLines cuts lines, find_metric_sample filters and parses
 * them, and read_metric_value keeps the maximum. Lines and sample names are views into the page,
 * so the page text must outlive them.
 */
#include "engine/engine_metrics.hpp"

#include <charconv>
#include <cmath>

#include "util/text.hpp"

namespace tlvn::engine {

namespace {

// Up to this bound each whole number has a double of its own; 2^53 + 1 would already read as 2^53,
// so a larger count could be off unnoticed.
constexpr double kMaxWholeCount = 9007199254740991.0;  // 2^53 - 1

bool is_name_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
}

// A decimal unsigned number with an optional leading "+", nothing else.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  // std::from_chars takes no leading "+", so one is stripped here; a second one, as in "++5", is
  // refused on the next line.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  T value{};
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed and must fit T: for a 16-bit port "80a" stops early and
  // "70000" is out of range, and both give none instead of a partial or wrapped number.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// One bad piece voids the whole list, while empty pieces are passed over: "0,,2," gives {0, 2},
// "0,x" gives none, and an empty label gives an empty list, which still counts as success.
std::optional<std::vector<std::uint32_t>> parse_gpu_label(std::string_view text) {
  std::vector<std::uint32_t> out;
  while (true) {
    const auto comma = text.find(',');
    const auto piece = text.substr(0, comma);
    if (!piece.empty()) {
      const auto v = parse_unsigned<std::uint32_t>(piece);
      if (!v) return std::nullopt;
      out.push_back(*v);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// A float as exposition pages write it: decimal forms, an optional sign, and
// the names of the special values.
std::optional<double> parse_sample_value(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty() || word.front() == '+') return std::nullopt;
  double value = 0;
  // std::from_chars also reads "inf" and "nan", so these succeed here; parse_metrics_sample_line
  // drops them with its finite test.
  const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || ptr != word.data() + word.size()) return std::nullopt;
  return value;
}

}  // namespace

EngineMetricNames engine_metric_names(EngineMetricsProfile profile) {
  switch (profile) {
    case EngineMetricsProfile::VllmV0_26:
      return {"vllm:kv_cache_usage_perc", "vllm:num_requests_running", "vllm:num_requests_waiting"};
    case EngineMetricsProfile::VllmV0_8:
      return {"vllm:gpu_cache_usage_perc", "vllm:num_requests_running", "vllm:num_requests_waiting"};
    case EngineMetricsProfile::SglangV0_5:
    case EngineMetricsProfile::SglangV0_4:
      // Both sglang versions share the names after the switch. A value outside the enum would end
      // up there too, so a new profile needs its own case unless those names fit it.
      break;
  }
  return {"sglang:token_usage", "sglang:num_running_reqs", "sglang:num_queue_reqs"};
}

std::optional<EngineMetricsProfile> recognize_engine_version(std::string_view engine_name, std::string_view image) {
  // The digest goes first because it holds a ":" itself: in "host:5000/vllm:v0.8.5@sha256:ab" the
  // last colon would otherwise be the one after "sha256".
  image = image.substr(0, image.find('@'));
  const auto colon = image.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto slash = image.rfind('/');
  // In "host:5000/vllm" the last colon stands before the slash, so what follows it is a port and a
  // path, not a tag.
  if (slash != std::string_view::npos && slash > colon) return std::nullopt;
  const auto tag = image.substr(colon + 1);
  const auto engine = util::to_lower_ascii(engine_name);
  if (engine == "vllm") {
    if (tag == "v0.26.0") return EngineMetricsProfile::VllmV0_26;
    if (tag == "v0.8.5") return EngineMetricsProfile::VllmV0_8;
  } else if (engine == "sglang") {
    if (tag == "v0.5.17-cu129") return EngineMetricsProfile::SglangV0_5;
    if (tag == "v0.4.5-cu124") return EngineMetricsProfile::SglangV0_4;
  }
  return std::nullopt;
}

std::optional<EngineMetricsTarget> engine_metrics_target_from_labels(std::string workload_id, std::string engine_host,
                                                                     const std::map<std::string, std::string>& labels) {
  const auto label = [&](std::string_view key) -> const std::string* {
    const auto it = labels.find(std::string(key));
    return it == labels.end() ? nullptr : &it->second;
  };
  const auto* engine = label(kEngineMetricsEngineLabel);
  const auto* image = label(kEngineMetricsImageLabel);
  const auto* gpus = label(kEngineMetricsGpuIdsLabel);
  const auto* port_text = label(kEngineMetricsPortLabel);
  if (!engine || !image || !gpus || !port_text) return std::nullopt;
  const auto port = parse_unsigned<std::uint16_t>(*port_text);
  if (!port) return std::nullopt;
  auto gpu_indices = parse_gpu_label(*gpus);
  if (!gpu_indices) return std::nullopt;
  const auto profile = recognize_engine_version(*engine, *image);
  if (!profile) return std::nullopt;
  return EngineMetricsTarget{std::move(workload_id), std::move(engine_host), std::move(*gpu_indices), *port, *profile};
}

std::optional<std::uint16_t> engine_port_from_labels(const std::map<std::string, std::string>& labels) {
  const auto it = labels.find(std::string(kEngineMetricsPortLabel));
  if (it == labels.end()) return std::nullopt;
  const auto port = parse_unsigned<std::uint16_t>(it->second);
  if (!port || *port == 0) return std::nullopt;
  return port;
}

void EngineMetricsRegistry::register_target(EngineMetricsTarget target) {
  std::lock_guard lock(mutex_);
  // Copied, not moved: the stored target must keep its own workload_id, and the target itself is
  // moved in the next call.
  auto key = target.workload_id;
  targets_.insert_or_assign(std::move(key), std::move(target));
}

void EngineMetricsRegistry::forget(std::string_view workload_id) {
  std::lock_guard lock(mutex_);
  if (const auto it = targets_.find(workload_id); it != targets_.end()) targets_.erase(it);
}

void EngineMetricsRegistry::replace(std::vector<EngineMetricsTarget> targets) {
  // Built before the lock is taken, so the lock covers just the swap; of two targets with the same
  // id the later one stays. Being declared before the lock, this map is destroyed after it, which
  // frees the old entries with the mutex released.
  std::map<std::string, EngineMetricsTarget, std::less<>> next;
  for (auto& t : targets) {
    auto key = t.workload_id;
    next.insert_or_assign(std::move(key), std::move(t));
  }
  std::lock_guard lock(mutex_);
  targets_.swap(next);
}

std::vector<EngineMetricsTarget> EngineMetricsRegistry::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<EngineMetricsTarget> out;
  out.reserve(targets_.size());
  for (const auto& [id, t] : targets_) out.push_back(t);
  return out;
}

std::optional<MetricSample> parse_metrics_sample_line(std::string_view line) {
  line = util::trim(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  std::size_t i = 0;
  while (i < line.size() && is_name_char(line[i])) ++i;
  // A name with nothing after it has no value; returning here also keeps line[i] below within
  // range.
  if (i == line.size()) return std::nullopt;
  const auto name = line.substr(0, i);
  if (line[i] == '{') {
    // A "}" inside a quoted label value must not end the label set: m{a="x}y"} 3 17 closes at the
    // second brace and gives 3, with the trailing 17 ignored.
    bool quoted = false;
    bool closed = false;
    for (++i; i < line.size(); ++i) {
      const char c = line[i];
      if (quoted) {
        if (c == '\\')
          ++i;  // the next character is plain
        else if (c == '"')
          quoted = false;
      } else if (c == '"') {
        quoted = true;
      } else if (c == '}') {
        closed = true;
        ++i;
        break;
      }
    }
    if (!closed) return std::nullopt;
  }
  while (i < line.size() && util::is_ascii_space(line[i])) ++i;
  std::size_t end = i;
  while (end < line.size() && !util::is_ascii_space(line[end])) ++end;
  if (end == i) return std::nullopt;
  const auto value = parse_sample_value(line.substr(i, end - i));
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return MetricSample{name, *value};
}

std::optional<std::string_view> MetricLines::next() {
  if (done_) return std::nullopt;
  const auto nl = rest_.find('\n');
  auto line = rest_.substr(0, nl);
  if (nl == std::string_view::npos) {
    done_ = true;
    rest_ = {};
  } else {
    rest_.remove_prefix(nl + 1);
    // A final line break starts no further line: "a\nb\n" yields "a" and "b", while "a\n\n" yields
    // "a" and one empty line.
    done_ = rest_.empty();
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::optional<double> find_metric_sample(MetricLines& lines, std::string_view name) {
  while (const auto line = lines.next()) {
    // A cheap prefix test first: most lines of a page are other metrics.
    if (!util::trim(*line).starts_with(name)) continue;
    // The prefix test also lets longer names through, such as "x_total" when "x" is wanted, so the
    // parsed name is compared in full.
    if (const auto sample = parse_metrics_sample_line(*line); sample && sample->name == name) return sample->value;
  }
  return std::nullopt;
}

std::optional<double> read_metric_value(std::string_view page, std::string_view name) {
  MetricLines lines(page);
  auto best = find_metric_sample(lines, name);
  if (!best) return std::nullopt;
  while (const auto next = find_metric_sample(lines, name)) best = std::max(*best, *next);
  return best;
}

std::optional<std::uint64_t> metric_count_value(std::optional<double> value) {
  // Written as !(value >= 0) so that NaN fails too; 2.5 fails the floor test. The range is checked
  // before the cast because converting a double that does not fit the integer type is undefined.
  if (!value || !(*value >= 0) || *value > kMaxWholeCount || std::floor(*value) != *value) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

}  // namespace tlvn::engine
