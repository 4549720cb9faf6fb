/*
 * Scrapes the metrics endpoint of the registered engines and turns each text into one sample of
 * load figures. A pass takes the scrape lock, copies the target list and starts a few worker
 * coroutines, which draw targets from that one list until it is used up. Each target is fetched
 * under a time limit and parsed, and an engine that fails or has no figure leaves no sample. When
 * the workers are done, the pass replaces the whole registry with its results, so figures from an
 * earlier pass do not linger.
 */
#include "telemetry/engine_metrics.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>

#include "core/log.hpp"
#include "core/race.hpp"
#include "core/use_tuple.hpp"
#include "util/text.hpp"

namespace tlvn::telemetry {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr log::Logger kEngineMetricsLog("tolvane_worker::engine_metrics");

// Has no time limit of its own, so it must run under the race in fetch_engine_metrics. Failures
// come back as text: resolve, connect, write and read errors, a status outside 200 to 299, a body
// over the limit or one that is not UTF-8.
asio::awaitable<std::expected<std::string, std::string>> fetch_unbounded(std::string host, std::uint16_t port,
                                                                         std::size_t max_body) {
  using Result = std::expected<std::string, std::string>;
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
  if (rec) co_return Result(std::unexpect, rec.message());
  boost::beast::tcp_stream stream(ex);
  auto [cec, ep] = co_await stream.async_connect(endpoints, use_tuple);
  if (cec) co_return Result(std::unexpect, cec.message());

  http::request<http::empty_body> request{http::verb::get, "/metrics", 11};
  request.set(http::field::host, host + ":" + std::to_string(port));
  request.set(http::field::accept, "text/plain");
  auto [wec, written] = co_await http::async_write(stream, request, use_tuple);
  if (wec) co_return Result(std::unexpect, wec.message());

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Must be set before the header is read, as the declared length is checked against it there.
  parser.body_limit(max_body);
  auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
  // A declared length over the limit is refused while the header is parsed, before any body byte is read.
  if (hec == http::error::body_limit) co_return Result(std::unexpect, "response exceeded 1 MiB");
  if (hec) co_return Result(std::unexpect, hec.message());
  auto status = parser.get().result_int();
  // The status is judged from the header alone, so the body of an error answer is not waited for.
  if (status < 200 || status > 299) {
    co_return Result(std::unexpect,
                     fmt::format("HTTP {} {}", status, std::string_view(http::obsolete_reason(parser.get().result()))));
  }
  auto [bec, bn] = co_await http::async_read(stream, buffer, parser, use_tuple);
  // This second limit check catches a body without a declared length, such as a chunked one, that
  // outgrows the limit while it is read.
  if (bec == http::error::body_limit) co_return Result(std::unexpect, "response exceeded 1 MiB");
  if (bec) co_return Result(std::unexpect, bec.message());
  std::string body = std::move(parser.get().body());
  if (!util::is_valid_utf8(body)) co_return Result(std::unexpect, "response is not UTF-8");
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return Result(std::move(body));
}

// Shared by the workers of one pass: `mutex` guards `next` and `samples`, and `targets` is filled
// before the workers start.
struct PassState {
  std::mutex mutex;
  std::vector<engine::EngineMetricsTarget> targets;
  std::size_t next = 0;
  std::vector<EngineMetricsSample> samples;
};

asio::awaitable<void> scrape_worker(std::shared_ptr<PassState> state, std::int64_t ts, ScrapeLimits limits) {
  for (;;) {
    engine::EngineMetricsTarget target;
    {
      // The lock ends with this block, before the fetch suspends; held across it, a std::mutex
      // could stall the other workers' threads.
      std::lock_guard lock(state->mutex);
      if (state->next >= state->targets.size()) co_return;
      target = state->targets[state->next++];
    }
    auto text = co_await fetch_engine_metrics(target.engine_host, target.port, limits);
    if (!text) {
      kEngineMetricsLog.warn("engine metrics probe omitted",
                             {{"workload_id", target.workload_id}, {"error", text.error()}});
      continue;
    }
    if (auto sample = engine_sample_from_text(target, *text, ts)) {
      std::lock_guard lock(state->mutex);
      state->samples.push_back(std::move(*sample));
    }
  }
}

}  // namespace

void EngineSampleRegistry::replace(std::map<std::string, EngineMetricsSample> samples) {
  std::lock_guard lock(mutex_);
  samples_ = std::move(samples);
}

void EngineSampleRegistry::remove(const std::string& workload_id) {
  std::lock_guard lock(mutex_);
  samples_.erase(workload_id);
}

std::vector<EngineMetricsSample> EngineSampleRegistry::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<EngineMetricsSample> out;
  for (const auto& [id, s] : samples_) out.push_back(s);
  return out;
}

std::optional<EngineMetricsSample> engine_sample_from_text(const engine::EngineMetricsTarget& target,
                                                           std::string_view text, std::int64_t ts) {
  const auto names = engine::engine_metric_names(target.profile);
  EngineMetricsSample sample{ts, target.workload_id, target.gpu_indices, std::nullopt, std::nullopt, std::nullopt};
  // The engine gives a fraction: 0.42 becomes 42. A value outside 0 to 1, or NaN, leaves the
  // figure absent instead of being clamped.
  if (auto kv = engine::read_metric_value(text, names.kv_cache); kv && *kv >= 0 && *kv <= 1)
    sample.kv_cache_pct = *kv * 100;
  sample.num_running = engine::metric_count_value(engine::read_metric_value(text, names.running));
  sample.num_waiting = engine::metric_count_value(engine::read_metric_value(text, names.waiting));
  if (!sample.kv_cache_pct && !sample.num_running && !sample.num_waiting) return std::nullopt;
  return sample;
}

asio::awaitable<std::expected<std::string, std::string>> fetch_engine_metrics(std::string host, std::uint16_t port,
                                                                              ScrapeLimits limits) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, limits.request_time);
  auto outcome =
      co_await tlvn::race(fetch_unbounded(std::move(host), port, limits.max_body), deadline.async_wait(asio::use_awaitable));
  // Index 0 is the fetch and index 1 the timer, in the order of the arguments.
  if (outcome.index() == 1) co_return std::unexpected(std::string("operation timed out"));
  co_return std::get<0>(std::move(outcome));
}

asio::awaitable<ModelTargetGuard> EngineScrapeLock::lock() {
  auto acquire = acquire_model_target_lock_async(lock_);
  auto held = co_await std::move(acquire);
  if (!held) throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::move(*held);
}

asio::awaitable<std::vector<EngineMetricsSample>> engine_scrape_pass(std::int64_t ts, CommandState& state) {
  auto pass = engine_scrape_pass(ts, EngineScrapeScope{&state.part<engine::EngineMetricsRegistry>(),
                                                       &state.part<EngineSampleRegistry>(),
                                                       &state.part<EngineScrapeLock>(), ScrapeLimits{}});
  co_return co_await std::move(pass);
}

asio::awaitable<std::vector<EngineMetricsSample>> engine_scrape_pass(std::int64_t ts, EngineScrapeScope scope) {
  auto locking = scope.lock->lock();
  // The guard lives until the pass returns, so the snapshot of the targets and the replacement of
  // the samples belong to one pass at a time.
  const auto held = co_await std::move(locking);
  auto state = std::make_shared<PassState>();
  state->targets = scope.targets->snapshot();
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, scrape_worker(state, ts, scope.limits), asio::deferred));
  std::vector<Op> workers;
  // A limit of 0 counts as 1, and there are no more workers than targets: limit 8 gives 3 workers
  // for 3 engines and 8 for 20.
  std::size_t count = std::min(std::max<std::size_t>(scope.limits.concurrency, 1), state->targets.size());
  for (std::size_t i = 0; i < count; ++i) {
    // Deferred: the workers start when the group below is awaited.
    workers.push_back(asio::co_spawn(ex, scrape_worker(state, ts, scope.limits), asio::deferred));
  }
  if (!workers.empty()) {
    co_await asio::experimental::make_parallel_group(std::move(workers))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  }
  std::vector<EngineMetricsSample> samples;
  {
    std::lock_guard lock(state->mutex);
    samples = std::move(state->samples);
  }
  std::map<std::string, EngineMetricsSample> latest;
  // Should two samples share a workload id, the one that finished later wins here, while the
  // returned list keeps both.
  for (const auto& s : samples) latest[s.workload_id] = s;
  // An empty map is stored too, which clears the registry when no engine gave a figure.
  scope.samples->replace(std::move(latest));
  co_return samples;
}

}  // namespace tlvn::telemetry
