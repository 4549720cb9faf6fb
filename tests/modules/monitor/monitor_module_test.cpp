// The monitor module's commands as the router runs them: payload checks of the
// Xid journal query, and the live statistics stream (one stream at most, a
// first sample at once, then one per period).
#include "modules/monitor/monitor_module.hpp"

#include <gtest/gtest.h>

#include "../telemetry/test_connection.hpp"
#include "fake_clock/fake_clock.hpp"

namespace tlvn::modules {
namespace {

namespace asio = boost::asio;
using link::Json;
using namespace std::chrono_literals;

using Connection = testing::TestConnection;

// Drives the monitor module through a test connection whose GPU backend returns scripted samples.
// Journal and crash diagnostic payloads are checked from case tables, while the live stream is
// mostly tested on a fake clock. There, a hook runs at each wait of the stream, collects what was
// sent and notes the count, so that waits and messages can be matched by index. Work progresses
// only while the connection is being run, so the tests alternate between commands and bounded
// runs. One test repeats the timing check on the real clock.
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
  auto result = conn.command(module, "cmd:gpu_xid_journal", c.payload);
  if (c.error) {
    // The streamed text is evaluated only when the assertion fails, and then the result does hold
    // a value to dump. The accepting branch relies on the same rule to read error().
    ASSERT_FALSE(result) << result->dump();
    EXPECT_EQ(result.error(), link::ModuleError::bad_payload(*c.error));
  } else {
    ASSERT_TRUE(result) << result.error().display();
    // The start time must come back unchanged, which the largest 64-bit value also puts to the
    // test.
    EXPECT_EQ((*result)["eventsSince"], c.payload["since"]);
    EXPECT_TRUE((*result)["gpus"].is_array());
  }
}

// These texts are compared in full, so a change of wording in the module must be repeated here.
const std::string kArray = "gpuUuids must be an array";
const std::string kInvalid = "gpuUuids holds an invalid UUID";
const std::string kCount = "gpuUuids must hold 1..=64 entries";
const std::string kSince = "since must be a non-negative epoch-ms";

// Gives distinct entries, so uuids(65) runs from GPU-0 to GPU-64 and can fail only on its count,
// not on a repeated or malformed entry.
Json uuids(std::size_t n) {
  Json a = Json::array();
  for (std::size_t i = 0; i < n; ++i) a.push_back("GPU-" + std::to_string(i));
  return a;
}

// Limits are tested in pairs: 64 entries pass and 65 fail, and 9223372036854775807 passes while
// one more fails. Text is measured after trimming: 128 letters between two spaces pass although
// the raw string has 130 characters, and three spaces alone count as invalid. The number 1.5 and
// the text "5" are refused rather than converted. InvalidUuidBeforeCount also lacks since but
// reports the UUID, so the entries are checked before the start time.
INSTANTIATE_TEST_SUITE_P(
    Monitor, XidJournalPayload,
    ::testing::Values(
        JournalCase{"NotAnObject", Json::array({1}), kArray}, JournalCase{"UuidsMissing", Json{{"since", 0}}, kArray},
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

// Works on everything collected so far and repeats its checks on each call, so one bad message can
// be reported several times. The checks are EXPECT because ASSERT cannot be used in a function
// that returns a value.
std::vector<std::int64_t> stats_times(const Connection& conn) {
  std::vector<std::int64_t> out;
  for (const auto& m : conn.sent) {
    if (m.type != "worker:gpu_stats") continue;
    EXPECT_EQ(m.payload["nodeId"], "node-1");
    EXPECT_EQ(m.payload["gpus"].size(), 1u);
    out.push_back(m.timestamp);
  }
  return out;
}

// Runs the connection until `n` statistics messages arrived (at most 10 s).
std::vector<std::int64_t> stats_until(Connection& conn, std::size_t n) {
  // The wait can also end at its time limit, so callers must check how many times they got back.
  conn.run_until([&] { return stats_times(conn).size() >= n; });
  return stats_times(conn);
}

constexpr std::int64_t kStart = 1'700'000'000'000;

// The stream on a virtual clock at its real 2-second period: each wait of the
// stream notes how many statistics had gone out before it.
struct VirtualStream {
  Connection conn;
  // Shared with the module context, so the tests read the same clock that the stream sleeps on.
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>(kStart);
  // Entry i is the number of statistics messages collected when wait i began.
  std::vector<std::size_t> sent_before_wait;

  // The clock must be in the context before a stream is started. The hook keeps a pointer to this
  // object, so a VirtualStream must stay where it was built and not be copied or moved.
  VirtualStream() {
    conn.ctx->clock = clock;
    conn.backend->script_stats({std::vector<gpu::GpuStats>{testing::gpu_at(0, 40)}});
    clock->on_sleep([this](std::size_t, std::chrono::milliseconds) {
      // Brings in the messages sent just before this wait; without it the count below would lag
      // behind the stream.
      conn.collect();
      sent_before_wait.push_back(stats_times(conn).size());
    });
  }
  void run_until_waits(std::size_t n) {
    // Counts waits since the clock was made, not since this call, so a caller that wants 12 more
    // has to add the current number first.
    conn.run_until([&] { return clock->sleeps().size() >= n; });
  }
};

TEST(MonitorLive, StatisticsGoOutAtOnceThenEveryTwoSecondsAndTwoStartsKeepOneStream) {
  VirtualStream v;
  MonitorModule module;
  EXPECT_EQ(v.conn.command(module, "cmd:gpu_live_start", Json::object()), Json({{"started", true}}));
  v.run_until_waits(3);
  ASSERT_GE(v.sent_before_wait.size(), 3u);
  // One message before the first wait means that the stream sends first and sleeps afterwards.
  EXPECT_EQ(v.sent_before_wait[0], 1u) << "the first statistics do not wait for a period";
  EXPECT_EQ(v.sent_before_wait[1], 2u);

  EXPECT_EQ(v.conn.command(module, "cmd:gpu_live_start", Json::object()), Json({{"started", true}}));
  // Waits from this index on began after the second start was answered.
  const std::size_t from = v.clock->sleeps().size();
  v.run_until_waits(from + 12);
  // The replaced stream may finish the step it was in; from then on a second
  // stream would show as waits shorter than the period (the clock moved on
  // under it) or as two statistics per wait.
  auto sleeps = v.clock->sleeps();
  ASSERT_GE(sleeps.size(), from + 12);
  // Skips two waits to leave room for the handover. With from = 4 the run reaches at least 16
  // waits, so waits 6 to 15 are checked.
  for (std::size_t i = from + 2; i < sleeps.size(); ++i) {
    EXPECT_EQ(sleeps[i], 2s) << "wait " << i;
    // The last recorded wait has no successor to compare with.
    if (i + 1 < v.sent_before_wait.size()) {
      EXPECT_EQ(v.sent_before_wait[i + 1] - v.sent_before_wait[i], 1u) << "wait " << i;
    }
  }

  EXPECT_EQ(v.conn.command(module, "cmd:gpu_live_stop", Json::object()), Json({{"stopped", true}}));
  v.conn.run_until([] { return false; }, 50ms);  // a stream left over would spin through virtual time
  // The baseline is taken after the short run above, so a step that was under way at the stop is
  // not counted against the stream.
  const auto waits = v.clock->sleeps().size();
  const auto sent = stats_times(v.conn).size();
  v.conn.run_until([] { return false; }, 200ms);
  EXPECT_EQ(v.clock->sleeps().size(), waits);
  EXPECT_EQ(stats_times(v.conn).size(), sent) << "a stopped stream sends nothing more";
  // The flag tells whether a stream was running, so stopping twice is not an error.
  EXPECT_EQ(v.conn.command(module, "cmd:gpu_live_stop", Json::object()), Json({{"stopped", false}}));
}

TEST(MonitorLive, StreamEndsByItselfOnceTheConnectionIsClosed) {
  VirtualStream v;
  MonitorModule module;
  EXPECT_EQ(v.conn.command(module, "cmd:gpu_live_start", Json::object()), Json({{"started", true}}));
  v.run_until_waits(2);
  // No stop command is sent here; the closed channel is the stream's only signal to end.
  v.conn.receiver.close();
  const auto waits = v.clock->sleeps().size();
  v.conn.run_until([] { return false; }, 200ms);
  // One more wait is allowed, because the stream may notice the closed channel only when it next
  // tries to send.
  EXPECT_LE(v.clock->sleeps().size(), waits + 1) << "the stream ends at its next tick";
}

// The one real-time check of the stream: the first statistics before a period
// has passed, the next one a whole 2-second period after the start.
TEST(MonitorLive, RealTimeStatisticsArriveAtOnceThenAfterTwoSeconds) {
  Connection conn;
  conn.backend->script_stats({std::vector<gpu::GpuStats>{testing::gpu_at(0, 40)}});
  MonitorModule module;
  const auto started = link::now_millis();
  EXPECT_EQ(conn.command(module, "cmd:gpu_live_start", Json::object()), Json({{"started", true}}));
  auto times = stats_until(conn, 2);
  ASSERT_EQ(times.size(), 2u);
  // Puts the measured delays in the test report; the property takes an int, and a difference of a
  // few seconds in milliseconds fits easily.
  RecordProperty("first_stats_after_ms", static_cast<int>(times[0] - started));
  RecordProperty("second_stats_after_ms", static_cast<int>(times[1] - started));
  EXPECT_LT(times[0] - started, 2000) << "the first sample does not wait for a period";
  // A late first tick does not move the schedule, so only the start is a sure base.
  EXPECT_GE(times[1] - started, 1990);
  EXPECT_EQ(conn.command(module, "cmd:gpu_live_stop", Json::object()), Json({{"stopped", true}}));
  conn.run_until([] { return false; }, 50ms);  // the aborted stream ends inside this connection
}

TEST(MonitorLive, CrashDiagnosticFailsWithTheBackendErrorAndStatusShowsIt) {
  Connection conn;
  conn.backend->script_stats({std::unexpected(std::string("NVML is not loaded"))});
  conn.backend->script_count({std::unexpected(std::string("NVML is not loaded"))});
  MonitorModule module;
  auto result = conn.command(module, "cmd:gpu_crash_diagnostic", Json{{"gpuIds", Json::array({0})}});
  ASSERT_FALSE(result);
  // The backend's text is passed on as a general error, not as a bad payload, although the payload
  // names a GPU.
  EXPECT_EQ(result.error(), link::ModuleError::other("NVML is not loaded"));
  auto status = module.status(*conn.ctx);
  EXPECT_FALSE(status.available);
  EXPECT_EQ(status.detail, "NVML is not loaded");
}

struct CrashCase {
  std::string name;
  Json payload;
  std::vector<int> gpus;          // indices of `gpus` and of `health`, in order
  std::vector<std::string> keys;  // GPU keys of the Xid journal part
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

class CrashDiagnosticSelection : public ::testing::TestWithParam<CrashCase> {};

// Three GPUs: 0 whole, 1 cut into two MIG instances (its parent's UUID is the
// journal key, once), 2 without a readable UUID (no key).
TEST_P(CrashDiagnosticSelection, KeepsOnlyUsableSelectedIndices) {
  const auto& c = GetParam();
  Connection conn;
  // One scripted outcome that holds three GPUs, not three outcomes.
  conn.backend->script_stats(
      {std::vector<gpu::GpuStats>{testing::gpu_at(0, 40), testing::gpu_at(1, 41), testing::gpu_at(2, 42)}});
  auto entry = [](std::uint32_t index, std::optional<std::string> uuid, std::string kind,
                  std::optional<std::string> parent) {
    gpu::GpuInventoryEntry e;
    e.index = index;
    e.gpu_uuid = std::move(uuid);
    e.gpu_uuid_kind = std::move(kind);
    e.parent_gpu_uuid = std::move(parent);
    return e;
  };
  // Both MIG entries share index 1 and parent GPU-1, so the journal key comes from the parent and
  // has to be merged into one.
  conn.backend->set_inventory({entry(0, "GPU-0", "physical", std::nullopt), entry(1, "MIG-1a", "mig", "GPU-1"),
                               entry(1, "MIG-1b", "mig", "GPU-1"), entry(2, std::nullopt, "physical", std::nullopt)});
  // Only the index is filled in, as it is what ties a health sample to a selected GPU.
  std::vector<gpu::GpuHealthSample> health(3);
  for (std::uint32_t i = 0; i < 3; ++i) health[i].gpu_index = i;
  conn.backend->set_health(health);
  MonitorModule module;

  auto result = conn.command(module, "cmd:gpu_crash_diagnostic", c.payload);
  ASSERT_TRUE(result) << result.error().display();
  std::vector<int> gpus, healths;
  for (const auto& g : (*result)["gpus"]) gpus.push_back(g["index"].get<int>());
  for (const auto& h : (*result)["health"]) healths.push_back(h["gpuIndex"].get<int>());
  EXPECT_EQ(gpus, c.gpus);
  // Health is compared with the same list as the statistics, so the selection must filter both
  // alike.
  EXPECT_EQ(healths, c.gpus);
  std::vector<std::string> keys;
  for (const auto& g : (*result)["xidJournal"]["gpus"]) keys.push_back(g["uuid"].get<std::string>());
  EXPECT_EQ(keys, c.keys);
  const auto sampled_at = (*result)["sampledAt"].get<std::int64_t>();
  // The journal window opens 300000 ms, or five minutes, before the sample: a sample at
  // 1700000000000 looks back to 1699999700000.
  EXPECT_EQ((*result)["xidJournal"]["eventsSince"], sampled_at - 300000);
  EXPECT_EQ((*result)["driverVersion"], "550.54");
  std::vector<std::string> order;
  for (auto it = result->begin(); it != result->end(); ++it) order.push_back(it.key());
  // Guards the iterator range below, which needs five keys. Keys after the fifth are left
  // unchecked.
  ASSERT_GE(order.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 5),
            (std::vector<std::string>{"sampledAt", "gpus", "health", "xidJournal", "driverVersion"}));
}

const std::vector<int> kAll = {0, 1, 2};
// Two keys for three GPUs, because GPU 2 has no UUID.
const std::vector<std::string> kAllKeys = {"GPU-0", "GPU-1"};

// Elements that are not unsigned 32-bit integers are ignored: 4294967296 must not wrap round to
// GPU 0. If no usable element remains, all GPUs are selected. A usable index that matches no GPU,
// such as 9 or 4294967295, is still a selection and gives empty lists. The result follows the
// sample's order, so [2, 0] yields 0 and then 2, with GPU-0 as the only key.
INSTANTIATE_TEST_SUITE_P(
    Monitor, CrashDiagnosticSelection,
    ::testing::Values(CrashCase{"OnlyUnsignedIntegersCount",
                                Json::parse(R"({"gpuIds": [1, "2", -3, 4.5, 4294967296]})"),
                                {1},
                                {"GPU-1"}},
                      CrashCase{"EmptyListSelectsAll", Json{{"gpuIds", Json::array()}}, kAll, kAllKeys},
                      CrashCase{"TextSelectsAll", Json{{"gpuIds", "0"}}, kAll, kAllKeys},
                      CrashCase{"MissingSelectsAll", Json::object(), kAll, kAllKeys},
                      CrashCase{"NoObjectSelectsAll", Json::array({1}), kAll, kAllKeys},
                      CrashCase{"NoUsableElementSelectsAll", Json{{"gpuIds", Json::array({"1", -1})}}, kAll, kAllKeys},
                      CrashCase{"SampleOrderKept", Json{{"gpuIds", Json::array({2, 0})}}, {0, 2}, {"GPU-0"}},
                      CrashCase{"AbsentGpuGivesEmptyLists", Json{{"gpuIds", Json::array({9})}}, {}, {}},
                      CrashCase{"LargestIndex", Json{{"gpuIds", Json::array({4294967295ull})}}, {}, {}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tlvn::modules
