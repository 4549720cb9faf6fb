#pragma once
// Engine load figures scraped from the engines' Prometheus metrics endpoints.
//
// A pass reads "http://{host}:{port}/metrics" of every registered engine, at
// most 8 requests at once, each limited to 1 s in total and its body to 1 MiB,
// and keeps the newest figures per engine in the sample registry. The
// registries and the lock are parts of the process's command state.
//
// Sample JSON (engineSamples entries), keys in this order, absent figures left out:
//   {"ts","workloadId","gpuIds":[..],"kvCachePct","numRunning","numWaiting"}
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_state.hpp"
#include "core/model_target_lock.hpp"
#include "engine/engine_metrics.hpp"
#include "link/json_dom.hpp"
#include "link/session/payload_writers.hpp"

namespace tlvn::telemetry {

// One engine's load figures at one pass; its JSON form is link::json_engine_sample.
using link::EngineMetricsSample;

// The latest sample of every engine, in workload-id order.
class EngineSampleRegistry {
 public:
  void replace(std::map<std::string, EngineMetricsSample> samples);
  void remove(const std::string& workload_id);
  [[nodiscard]] std::vector<EngineMetricsSample> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, EngineMetricsSample> samples_;
};

// The figures of one engine's metrics text; none when it has no figure at all.
[[nodiscard]] std::optional<EngineMetricsSample> engine_sample_from_text(const engine::EngineMetricsTarget& target,
                                                                         std::string_view text, std::int64_t ts);

struct ScrapeLimits {
  std::chrono::milliseconds request_time{1000};
  std::size_t max_body = 1048576;
  std::size_t concurrency = 8;
};

// GET http://host:port/metrics; the body text or the failure text.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> fetch_engine_metrics(std::string host,
                                                                                                   std::uint16_t port,
                                                                                                   ScrapeLimits limits);

// Serialises passes (of several connections).
class EngineScrapeLock {
 public:
  // Waits for the lock on the caller's own executor; throws operation_aborted
  // when the caller's task is cancelled while it waits.
  [[nodiscard]] boost::asio::awaitable<ModelTargetGuard> lock();

 private:
  ModelTargetLock lock_ = new_unregistered_target_lock();
};

struct EngineScrapeScope {
  engine::EngineMetricsRegistry* targets = nullptr;
  EngineSampleRegistry* samples = nullptr;
  EngineScrapeLock* lock = nullptr;
  ScrapeLimits limits{};
};

// One pass over the registries of `state`, under its lock; `state` must
// outlive the pass.
[[nodiscard]] boost::asio::awaitable<std::vector<EngineMetricsSample>> engine_scrape_pass(std::int64_t ts,
                                                                                          CommandState& state);
// One pass over the given registries; samples in the order the scrapes finished.
[[nodiscard]] boost::asio::awaitable<std::vector<EngineMetricsSample>> engine_scrape_pass(std::int64_t ts,
                                                                                          EngineScrapeScope scope);

}  // namespace tlvn::telemetry
