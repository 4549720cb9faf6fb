// The monitor module's commands as the router runs them: payload checks of the
// Xid journal query, and the live statistics stream (one stream at most, a
// first sample at once, then one per period).
#include "modules/monitor/monitor_module.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "../telemetry/scripted_gpu_backend.hpp"
#include "link/module_context.hpp"
#include "link/outbound_channel.hpp"

namespace tlvn::modules {
namespace {

namespace asio = boost::asio;
using link::Json;
using namespace std::chrono_literals;

// Runs the monitor module's commands against a scripted GPU backend in real time. The connection
// owns the io_context, the receiving end of the outbound channel and the module context that holds
// the sending end. A command is pumped until its result is ready, and a started stream advances
// only during such pumping or while messages are being collected. Collected messages leave the
// channel, so each later count starts from what is still queued. The stream test shortens the
// period to keep the run brief.
struct Connection {
  // Declared first so that it is destroyed last, after the members that may still hold its
  // executor.
  asio::io_context io;
  link::OutboundReceiver receiver;
  std::shared_ptr<testing::ScriptedGpuBackend> backend = std::make_shared<testing::ScriptedGpuBackend>();
  std::shared_ptr<link::ModuleContext> ctx = std::make_shared<link::ModuleContext>();

  Connection() {
    auto [sender, rx] = link::make_outbound_channel(io.get_executor(), 256);
    // The factory returns both ends together, so the receiver starts out empty and is assigned
    // here.
    receiver = rx;
    ctx->node_id = "node-1";
    ctx->outbound = sender;
    ctx->gpu = backend;
  }

  link::ModuleResult run(MonitorModule& module, std::string kind, Json payload) {
    // This only schedules the command. The same thread has to run the context, so calling get()
    // straight away would block for ever.
    auto result = asio::co_spawn(io, module.handle(std::move(kind), std::move(payload), ctx), asio::use_future);
    while (result.wait_for(0s) != std::future_status::ready) {
      // A context that ran out of work stays stopped, and run_for would then return at once
      // without running anything.
      io.restart();
      // Short slices are needed because a live stream keeps the context busy, so a plain run()
      // would not return after the command.
      io.run_for(5ms);
    }
    // Also rethrows an exception that escaped from the command's coroutine.
    return result.get();
  }

  // Runs the connection for `d` and returns what it sent meanwhile.
  std::vector<link::WsMessage> sent_within(std::chrono::milliseconds d) {
    io.restart();
    // May return before the time is up if the context has no work left.
    io.run_for(d);
    std::vector<link::WsMessage> out;
    while (auto m = receiver.try_receive()) out.push_back(std::move(*m));
    return out;
  }
};

// The name is used as the test's name suffix as well, so it may hold only letters, digits and
// underscores.
struct JournalCase {
  std::string name;
  Json payload;
  std::optional<std::string> error;  // nothing: accepted
};

void PrintTo(const JournalCase& c, std::ostream* os) { *os << c.name; }

class XidJournalPayload : public ::testing::TestWithParam<JournalCase> {};

TEST_P(XidJournalPayload, IsCheckedInOrder) {
  const auto& c = GetParam();
  Connection conn;
  MonitorModule module;
  auto result = conn.run(module, "cmd:gpu_xid_journal", c.payload);
  if (c.error) {
    // On failure the result holds a value, so the dump is valid; its text is not built otherwise.
    ASSERT_FALSE(result) << result->dump();
    EXPECT_EQ(result.error(), link::ModuleError::bad_payload(*c.error));
  } else {
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ((*result)["eventsSince"], c.payload["since"]);
    EXPECT_TRUE((*result)["gpus"].is_array());
  }
}

// Compared in full with the module's error, so the wording must match exactly.
const std::string kArray = "gpuUuids must be an array";
const std::string kInvalid = "gpuUuids holds an invalid UUID";
const std::string kCount = "gpuUuids must hold 1..=64 entries";
const std::string kSince = "since must be a non-negative epoch-ms";

// The numbered entries differ from each other, so a long list breaks no rule but the one on its
// length.
Json uuids(std::size_t n) {
  Json a = Json::array();
  for (std::size_t i = 0; i < n; ++i) a.push_back("GPU-" + std::to_string(i));
  return a;
}

// Each limit is tried on both sides: 64 and 65 entries, 128 and 129 letters, the largest signed
// 64-bit number and the next one. The long texts are wrapped in spaces, which shows that trimming
// comes before measuring. NotAnObject gets the same error as a missing list, so there is no
// separate message for a payload of the wrong type.
INSTANTIATE_TEST_SUITE_P(
    Monitor, XidJournalPayload,
    ::testing::Values(
        JournalCase{"NotAnObject", Json::array({1}), kArray},
        JournalCase{"UuidsMissing", Json{{"since", 0}}, kArray},
        JournalCase{"UuidsAnObject", Json{{"gpuUuids", Json::object()}, {"since", 0}}, kArray},
        JournalCase{"UuidsEmpty", Json{{"gpuUuids", Json::array()}, {"since", 0}}, kCount},
        JournalCase{"Uuids65", Json{{"gpuUuids", uuids(65)}, {"since", 0}}, kCount},
        JournalCase{"Uuids64", Json{{"gpuUuids", uuids(64)}, {"since", 0}}, std::nullopt},
        JournalCase{"NumberInList", Json{{"gpuUuids", Json::array({"GPU-a", 5})}, {"since", 0}}, kInvalid},
        JournalCase{"BlankText", Json{{"gpuUuids", Json::array({"   "})}, {"since", 0}}, kInvalid},
        JournalCase{"Text129", Json{{"gpuUuids", Json::array({" " + std::string(129, 'a') + " "})}, {"since", 0}},
                    kInvalid},
        JournalCase{"Text128", Json{{"gpuUuids", Json::array({" " + std::string(128, 'a') + " "})}, {"since", 0}},
                    std::nullopt},
        JournalCase{"InvalidUuidBeforeCount", Json{{"gpuUuids", Json::array({""})}}, kInvalid},
        JournalCase{"SinceMissing", Json{{"gpuUuids", uuids(1)}}, kSince},
        JournalCase{"SinceNegative", Json{{"gpuUuids", uuids(1)}, {"since", -1}}, kSince},
        JournalCase{"SinceText", Json{{"gpuUuids", uuids(1)}, {"since", "5"}}, kSince},
        JournalCase{"SinceFraction", Json{{"gpuUuids", uuids(1)}, {"since", 1.5}}, kSince},
        JournalCase{"SinceOverInt64", Json{{"gpuUuids", uuids(1)}, {"since", 9223372036854775808ull}}, kSince},
        JournalCase{"SinceMaxInt64", Json{{"gpuUuids", uuids(1)}, {"since", 9223372036854775807ll}}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// Other message types are skipped, and the times come from the messages themselves rather than
// from when the test read them.
std::vector<std::int64_t> stats_times(const std::vector<link::WsMessage>& sent) {
  std::vector<std::int64_t> out;
  for (const auto& m : sent) {
    if (m.type != "worker:gpu_stats") continue;
    EXPECT_EQ(m.payload["nodeId"], "node-1");
    EXPECT_EQ(m.payload["gpus"].size(), 1u);
    out.push_back(m.timestamp);
  }
  return out;
}

// Runs the connection until `n` statistics messages arrived (at most 10 s), so
// a loaded machine slows the test down instead of failing it.
std::vector<std::int64_t> stats_until(Connection& conn, std::size_t n) {
  std::vector<link::WsMessage> got;
  // The steady clock keeps the limit unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (stats_times(got).size() < n && std::chrono::steady_clock::now() < deadline) {
    // A slice can bring several messages, so the result may hold more than the number asked for;
    // at the deadline it may hold fewer.
    for (auto& m : conn.sent_within(20ms)) got.push_back(std::move(m));
  }
  return stats_times(got);
}

TEST(MonitorLive, TwoStartsKeepOneStreamThatSamplesAtOnceThenEveryPeriod) {
  Connection conn;
  conn.backend->script_stats({std::vector<gpu::GpuStats>{testing::gpu_at(0, 40)}});
  // Long enough to tell two samples apart, short enough for three of them to take well under a
  // second.
  MonitorModule module(MonitorModule::Periods{.live = 300ms});

  EXPECT_EQ(conn.run(module, "cmd:gpu_live_start", Json::object()), Json({{"started", true}}));
  auto first = stats_until(conn, 1);
  ASSERT_EQ(first.size(), 1u) << "the first sample comes at once";

  EXPECT_EQ(conn.run(module, "cmd:gpu_live_start", Json::object()), Json({{"started", true}}));
  // The replacing stream samples at once too; the replaced one must be gone,
  // else each period would bring two samples.
  auto second = stats_until(conn, 3);
  ASSERT_GE(second.size(), 3u);
  // The 50 ms below the period allow for timer jitter. Two streams of 300 ms would put a sample of
  // the other one between each pair, so two neighbouring gaps would add up to about 300 and could
  // not both reach 250.
  EXPECT_GE(second[1] - second[0], 250);
  EXPECT_GE(second[2] - second[1], 250);

  EXPECT_EQ(conn.run(module, "cmd:gpu_live_stop", Json::object()), Json({{"stopped", true}}));
  // Throws away what was queued before the stop, so that the next check sees only later messages.
  conn.sent_within(0ms);
  // 400 ms is longer than one 300 ms period, so a surviving stream would send at least once.
  EXPECT_TRUE(stats_times(conn.sent_within(400ms)).empty()) << "a stopped stream sends nothing more";
  EXPECT_EQ(conn.run(module, "cmd:gpu_live_stop", Json::object()), Json({{"stopped", false}}));
}

TEST(MonitorLive, CrashDiagnosticFailsWithTheBackendErrorAndStatusShowsIt) {
  Connection conn;
  conn.backend->script_stats({std::unexpected(std::string("NVML is not loaded"))});
  conn.backend->script_count({std::unexpected(std::string("NVML is not loaded"))});
  MonitorModule module;
  auto result = conn.run(module, "cmd:gpu_crash_diagnostic", Json{{"gpuIds", Json::array({0})}});
  ASSERT_FALSE(result);
  // The failure is reported with the backend's own text, and the status below repeats it as the
  // reason for being unavailable.
  EXPECT_EQ(result.error(), link::ModuleError::other("NVML is not loaded"));
  auto status = module.status(*conn.ctx);
  EXPECT_FALSE(status.available);
  EXPECT_EQ(status.detail, "NVML is not loaded");
}

TEST(MonitorLive, CrashDiagnosticKeepsOnlyUsableSelectedIndices) {
  Connection conn;
  conn.backend->script_stats(
      {std::vector<gpu::GpuStats>{testing::gpu_at(0, 40), testing::gpu_at(1, 41), testing::gpu_at(2, 42)}});
  MonitorModule module;
  // Of the five elements only 1 is usable: the others are a text, a negative number, a fraction
  // and a value one above the 32-bit range.
  auto result =
      conn.run(module, "cmd:gpu_crash_diagnostic", Json::parse(R"({"gpuIds": [1, "2", -3, 4.5, 4294967296]})"));
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_EQ((*result)["gpus"].size(), 1u);
  EXPECT_EQ((*result)["gpus"][0]["index"], 1);
  // No inventory is set on the backend here, and the selected GPU gets no journal entry although
  // it appears among the statistics.
  EXPECT_TRUE((*result)["xidJournal"]["gpus"].empty());
  EXPECT_EQ((*result)["driverVersion"], "550.54");
  // Index 9 is a valid selection that matches no GPU, so the command succeeds with empty lists
  // instead of falling back to all GPUs.
  auto none = conn.run(module, "cmd:gpu_crash_diagnostic", Json{{"gpuIds", Json::array({9})}});
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)["gpus"].empty());
  EXPECT_TRUE((*none)["health"].empty());
  // A text is not a list, so it is ignored rather than read as GPU 0, and all three GPUs come
  // back.
  auto all = conn.run(module, "cmd:gpu_crash_diagnostic", Json{{"gpuIds", "0"}});
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["gpus"].size(), 3u);
}

}  // namespace
}  // namespace tlvn::modules
