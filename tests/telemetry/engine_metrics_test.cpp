/*
 * Checks how engine figures are scraped over HTTP, parsed and kept. FakeEngines serves scripted
 * replies from real sockets on its own thread, while Pass runs one whole scrape pass over a set of
 * targets and returns its samples. The parsing rules are tested on plain text without a server,
 * and the body limit on the fetch function alone. Targets must be registered and limits set before
 * Pass::run, and the servers must outlive the pass.
 */
#include "telemetry/engine_metrics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cmath>
#include <thread>

#include "support/log_capture.hpp"

namespace tlvn::telemetry {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Loopback Beast HTTP servers standing in for engines, on a thread of their
// own. Each connection counts as open until the client closes it.
class FakeEngines {
 public:
  // The script for one engine. The port is not an input: the constructor of FakeEngines fills it
  // in once the socket is bound.
  struct Engine {
    std::string body;
    std::chrono::milliseconds delay{0};
    http::status status = http::status::ok;
    bool chunked = false;  // no declared length: the body limit must hold while reading
    std::uint16_t port = 0;
  };

  explicit FakeEngines(std::vector<Engine> engines) : engines_(std::move(engines)) {
    for (auto& e : engines_) {
      // Port 0 lets the system choose a free port, so tests can run side by side. All acceptors
      // are in place before the thread starts, so the vector no longer grows while coroutines use
      // it.
      acceptors_.emplace_back(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      e.port = acceptors_.back().local_endpoint().port();
    }
    for (std::size_t i = 0; i < engines_.size(); ++i) asio::co_spawn(io_, accept(i), asio::detached);
    // Started after the accept loops are queued, because a context without work would return from
    // run at once.
    thread_ = std::thread([this] { io_.run(); });
  }
  // The accept loops do not end by themselves, so the context is stopped. The thread is joined
  // before the sockets and the context it uses are destroyed.
  ~FakeEngines() {
    io_.stop();
    thread_.join();
  }
  const std::vector<Engine>& engines() const { return engines_; }
  int max_open() const { return max_open_.load(); }

 private:
  asio::awaitable<void> accept(std::size_t i) {
    for (;;) {
      auto socket = co_await acceptors_[i].async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(socket), engines_[i]), asio::detached);
    }
  }
  // A scrape counts as open from its request to its reply: the client holds
  // its connection for all of that window. Its close is seen here only when
  // this thread gets to it, so counting up to the close would add scrapes
  // the client has already finished.
  asio::awaitable<void> serve(tcp::socket socket, Engine engine) {
    // Says whether this connection still has a share in open_. It lets the code after the catch
    // take the share back if the timer or the write throws, without taking it twice after a normal
    // reply.
    bool counted = false;
    try {
      beast::flat_buffer buffer;
      http::request<http::empty_body> request;
      co_await http::async_read(socket, buffer, request, asio::use_awaitable);
      counted = true;
      const int open = ++open_;
      int prev = max_open_.load();
      // Raises the maximum without losing a larger value. A failed exchange reloads prev, so the
      // loop ends either by storing `open` or by finding that the maximum is already as high.
      while (open > prev && !max_open_.compare_exchange_weak(prev, open)) {
      }
      // The wait keeps the scrape counted as open, which gives concurrent scrapes time to overlap
      // and be seen.
      asio::steady_timer timer(io_, engine.delay);
      co_await timer.async_wait(asio::use_awaitable);
      http::response<http::string_body> reply{engine.status, request.version()};
      reply.set(http::field::content_type, "text/plain; version=0.0.4");
      reply.body() = engine.body;
      if (engine.chunked) {
        reply.chunked(true);
      } else {
        // Declares the content length, so the client can know the size before it reads the body.
        // The chunked branch gives no such hint.
        reply.prepare_payload();
      }
      co_await http::async_write(socket, reply, asio::use_awaitable);
      counted = false;
      --open_;
      // Hold the connection until the client closes it.
      char byte;
      // The client's close makes this read throw. That is the normal end of a connection, and the
      // count has been given back by then.
      co_await socket.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
    } catch (...) {
    }
    if (counted) --open_;
  }

  asio::io_context io_;
  std::vector<tcp::acceptor> acceptors_;
  std::vector<Engine> engines_;
  std::thread thread_;
  std::atomic<int> open_{0};
  std::atomic<int> max_open_{0};
};

// One scrape pass with registries and a lock of its own, so tests do not see each other's targets
// or samples.
struct Pass {
  engine::EngineMetricsRegistry targets;
  EngineSampleRegistry samples;
  EngineScrapeLock lock;
  ScrapeLimits limits{};

  // The limits are copied into the scope here, so a test must change them before the call. The
  // scope points at the members, which is sound because io.run returns only when the pass is over.
  std::vector<EngineMetricsSample> run(std::int64_t ts = 1000) {
    asio::io_context io;
    auto f = asio::co_spawn(io, engine_scrape_pass(ts, EngineScrapeScope{&targets, &samples, &lock, limits}),
                            asio::use_future);
    io.run();
    return f.get();
  }
};

engine::EngineMetricsTarget target(std::string id, std::uint16_t port,
                                   engine::EngineMetricsProfile p = engine::EngineMetricsProfile::VllmV0_26) {
  return engine::EngineMetricsTarget{std::move(id), "127.0.0.1", {0, 1}, port, p};
}

struct ValueCase {
  const char* name;
  const char* text;
  std::optional<double> kv;
  std::optional<std::uint64_t> running;
  std::optional<std::uint64_t> waiting;
};

// GoogleTest prints a failing parameter through this function, so the report shows the case name
// and not raw bytes.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class EngineValueRules : public ::testing::TestWithParam<ValueCase> {};

TEST_P(EngineValueRules, FiguresFollowTheRanges) {
  const auto& c = GetParam();
  auto sample = engine_sample_from_text(target("w", 1), c.text, 5);
  // When no figure is usable there is no sample at all, rather than one with three empty fields.
  if (!c.kv && !c.running && !c.waiting) {
    EXPECT_FALSE(sample.has_value());
    return;
  }
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ(sample->kv_cache_pct, c.kv);
  EXPECT_EQ(sample->num_running, c.running);
  EXPECT_EQ(sample->num_waiting, c.waiting);
}

// The cache figure is a fraction from 0 to 1 inclusive and is reported times 100, so 0.25 gives 25
// and 1.0000001 is dropped. Counts must be whole and lie between 0 and 2^53 - 1, since above that
// a double no longer tells neighbouring integers apart. A bad figure drops only itself, as the
// negative cache usage beside a valid count shows. Of several series the largest wins, and a brace
// inside a quoted label must not end the label list.
INSTANTIATE_TEST_SUITE_P(
    Table, EngineValueRules,
    ::testing::Values(
        ValueCase{"CountsWithoutKv", "vllm:num_requests_running 3\nvllm:num_requests_waiting 0\n", std::nullopt, 3, 0},
        ValueCase{"KvFractionOne", "vllm:kv_cache_usage_perc 1\n", 100.0, std::nullopt, std::nullopt},
        ValueCase{"KvJustOverOne", "vllm:kv_cache_usage_perc 1.0000001\n", std::nullopt, std::nullopt, std::nullopt},
        ValueCase{"KvQuarter", "vllm:kv_cache_usage_perc 0.25\n", 25.0, std::nullopt, std::nullopt},
        ValueCase{"KvNegativeOthersStay", "vllm:kv_cache_usage_perc -0.1\nvllm:num_requests_running 1\n", std::nullopt,
                  1, std::nullopt},
        ValueCase{"LargestSeriesWins", "vllm:num_requests_running{a=\"x\"} 2\nvllm:num_requests_running{a=\"y}\"} 5\n",
                  std::nullopt, 5, std::nullopt},
        ValueCase{"FractionAndTwoToThe53Absent",
                  "vllm:num_requests_running 2.5\nvllm:num_requests_waiting 9007199254740992\n", std::nullopt,
                  std::nullopt, std::nullopt},
        ValueCase{"LargestWholeCount", "vllm:num_requests_waiting 9007199254740991\n", std::nullopt, std::nullopt,
                  9007199254740991ull},
        ValueCase{"CommentsOtherNamesAndNaNSkipped",
                  "# HELP vllm:num_requests_running 7\nvllm:num_requests_running_total 4\n"
                  "vllm:num_requests_running NaN\n",
                  std::nullopt, std::nullopt, std::nullopt},
        ValueCase{"NegativeCount", "vllm:num_requests_waiting -1\n", std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EngineMetrics, SglangDialectReadsItsOwnNames) {
  // The figures use other metric names but the same rules: 0.5 becomes 50.0, and the queue length
  // is reported as numWaiting.
  auto t = target("s", 1, engine::EngineMetricsProfile::SglangV0_5);
  auto sample =
      engine_sample_from_text(t, "sglang:token_usage 0.5\nsglang:num_running_reqs 2\nsglang:num_queue_reqs 1\n", 7);
  ASSERT_TRUE(sample);
  EXPECT_EQ(link::json_engine_sample(*sample).dump(),
            R"({"ts":7,"workloadId":"s","gpuIds":[0,1],"kvCachePct":50.0,"numRunning":2,"numWaiting":1})");
}

TEST(EngineMetrics, TwentyEnginesNeverHaveMoreThanEightScrapesOpen) {
  // Each answer takes 60 ms, long enough for scrapes to overlap. With instant answers the limit
  // could be broken without the count showing it.
  std::vector<FakeEngines::Engine> engines(20, FakeEngines::Engine{"vllm:num_requests_running 1\n", 60ms});
  FakeEngines fake(engines);
  Pass pass;
  // The real concurrency limit; a request time a loaded machine cannot
  // exceed, so that every engine is read.
  pass.limits.request_time = 30s;
  for (std::size_t i = 0; i < 20; ++i)
    pass.targets.register_target(target("w" + std::to_string(100 + i), fake.engines()[i].port));
  auto samples = pass.run();
  RecordProperty("max_scrapes_open", fake.max_open());
  EXPECT_EQ(samples.size(), 20u);
  EXPECT_LE(fake.max_open(), 8);
  // The lower bound rules out a pass that reads the engines one after another, which would meet
  // the upper bound trivially.
  EXPECT_GE(fake.max_open(), 2);
  EXPECT_EQ(pass.samples.snapshot().size(), 20u);
}

// At the production limits: an engine answering after 1.5 s is cut off at 1 s.
TEST(EngineMetrics, ASlowEngineIsOmittedWithTheWarning) {
  testing::LogCapture logs(/*json=*/true);
  FakeEngines fake({{"vllm:num_requests_running 1\n", 0ms}, {"vllm:num_requests_running 1\n", 1500ms}});
  Pass pass;
  pass.targets.register_target(target("fast", fake.engines()[0].port));
  pass.targets.register_target(target("slow", fake.engines()[1].port));
  // An earlier sample for the slow engine is already in the registry. The pass has to replace the
  // whole content, as merging the new samples in would keep this outdated one.
  pass.samples.replace({{"slow", EngineMetricsSample{1, "slow", {}, std::nullopt, 1, std::nullopt}}});
  auto samples = pass.run();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].workload_id, "fast");
  auto kept = pass.samples.snapshot();
  ASSERT_EQ(kept.size(), 1u) << "the slow engine leaves the registry until a later pass reads it";
  EXPECT_EQ(kept[0].workload_id, "fast");
  auto warnings = logs.records("engine metrics probe omitted");
  ASSERT_EQ(warnings.size(), 1u) << logs.all();
  EXPECT_EQ(warnings[0]["level"], "WARN");
  EXPECT_EQ(warnings[0]["fields"]["workload_id"], "slow");
  EXPECT_EQ(warnings[0]["fields"]["error"], "operation timed out");
}

TEST(EngineMetrics, BodyLimitIsOneMebibyteInclusive) {
  std::string head = "vllm:num_requests_running 4\n";
  // The head line has 28 bytes, so 1,048,547 filler characters and a final newline give exactly
  // 1,048,576. The filler starts with #, which makes it a comment line and leaves the metric
  // readable as 4.
  std::string exact = head + std::string(1048576 - head.size() - 1, '#') + "\n";
  ASSERT_EQ(exact.size(), 1048576u);
  const auto unavailable = http::status::service_unavailable;
  // Cases 0 and 2 are exactly at the limit, 1 and 3 one byte over it, with a declared length and
  // chunked. Case 4 is an HTTP error, and case 5 ends in 0xff, a byte that cannot occur in UTF-8.
  FakeEngines fake({{exact, 0ms},
                    {exact + "\n", 0ms},
                    {exact, 0ms, http::status::ok, /*chunked=*/true},
                    {exact + "\n", 0ms, http::status::ok, /*chunked=*/true},
                    {"x", 0ms, unavailable},
                    {"vllm:num_requests_running 1\n\xff", 0ms}});
  asio::io_context io;
  std::vector<std::future<std::expected<std::string, std::string>>> results;
  // The body limit is under test, not the request time: a loaded machine
  // may take more than the usual second over six mebibyte answers.
  ScrapeLimits limits;
  limits.request_time = std::chrono::seconds(30);
  for (const auto& e : fake.engines()) {
    // The futures are stored in the order of the engines, so the indexes below are the case
    // numbers.
    results.push_back(asio::co_spawn(io, fetch_engine_metrics("127.0.0.1", e.port, limits), asio::use_future));
  }
  io.run();
  for (std::size_t exact_case : {0u, 2u}) {
    auto ok = results[exact_case].get();
    ASSERT_TRUE(ok) << "case " << exact_case << ": " << ok.error();
    EXPECT_EQ(ok->size(), 1048576u);
    // Finding the metric shows that a body at the limit arrives intact and is not just accepted by
    // size.
    EXPECT_EQ(engine::read_metric_value(*ok, "vllm:num_requests_running"), 4.0);
  }
  EXPECT_EQ(results[1].get().error(), "response exceeded 1 MiB");
  EXPECT_EQ(results[3].get().error(), "response exceeded 1 MiB");
  EXPECT_EQ(results[4].get().error(), "HTTP 503 Service Unavailable");
  EXPECT_EQ(results[5].get().error(), "response is not UTF-8");
}

}  // namespace
}  // namespace tlvn::telemetry
