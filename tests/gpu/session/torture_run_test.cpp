// The torture run against a scripted host in virtual time: a memory pass
// takes 3 s, a burn exactly its duration, and every reading is a function of
// the virtual clock.
#include "gpu/torture_run.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using std::chrono::nanoseconds;
using namespace tlvn::gpu;

// Checks the verdicts, progress reports and closing order of a torture run without a GPU. The
// helper torture() moves a Script of canned answers into a fake host, calls run_torture and
// gathers what its callbacks deliver into an Outcome for the tests to examine. The host owns the
// virtual clock, and the session it opens advances that same clock through a reference, so a test
// can assert the exact second at which a run stopped. Readings are looked up by that time, apart
// from the ECC counts, which depend on how often they were read.
constexpr std::int64_t kEpochMs = 1'700'000'000'000;
constexpr std::uint32_t kOwnPid = 4242;
const std::string kUuid = "GPU-aaaa";

// The defaults describe a healthy, idle GPU, so a test sets just the answer it wants to go wrong.
// Time arguments are offsets on the virtual clock, whereas the Xid times are wall-clock
// milliseconds and have to be built from kEpochMs.
struct Script {
  std::function<std::vector<std::uint32_t>(nanoseconds)> pids = [](nanoseconds) {
    return std::vector<std::uint32_t>{};
  };
  // The memory temperature comes first and the core temperature second, which is why the clean run
  // expects maxMemoryC 50 and maxCoreC 60.
  std::function<ThermalSample(nanoseconds)> thermal = [](nanoseconds) { return ThermalSample{50.0, 60.0, 200.0, 0}; };
  EccCounts ecc_before{0, 0, false};
  EccCounts ecc_after{0, 0, false};
  std::vector<std::pair<std::int64_t, std::uint64_t>> xids;  // (ms since 1970, code)
  std::optional<std::string> open_error;
  std::uint64_t mismatches_per_pass = 0;
  std::function<void(nanoseconds)> on_burn = [](nanoseconds) {};
  std::int64_t wall_offset_after_ms = 0;  // wall clock set back at the end
};

class FakeSession final : public TestSession {
 public:
  // Both arguments are members of the host and are kept as references, so the host has to outlive
  // the session.
  FakeSession(nanoseconds& now, const Script& script) : now_(now), script_(script) {}
  std::uint64_t total_bytes() const override { return 3ull << 30; }
  std::expected<std::uint64_t, std::string> memory_pass(std::uint32_t, std::uint32_t) override {
    now_ += 3s;
    return script_.mismatches_per_pass;
  }
  // The clock moves before on_burn is called, so the hook sees the time at which the burn ends,
  // not the time at which it began.
  std::expected<void, std::string> burn_for(nanoseconds d) override {
    now_ += d;
    script_.on_burn(now_);
    return {};
  }

 private:
  nanoseconds& now_;
  const Script& script_;
};

class FakeHost final : public ReintegrationHost {
 public:
  explicit FakeHost(Script script) : script(std::move(script)) {}
  std::expected<std::vector<std::uint32_t>, std::string> compute_process_pids(const std::string&) override {
    return script.pids(now);
  }
  std::expected<ThermalSample, std::string> thermal_sample(const std::string&) override { return script.thermal(now); }
  // The first read returns the counts from before the run and each later read returns those from
  // after it. A further read at the start of a run would therefore use up the "before" answer and
  // break the ECC tests.
  EccCounts ecc_counts(const std::string&) override { return ecc_reads++ == 0 ? script.ecc_before : script.ecc_after; }
  std::optional<std::string> driver_version() override { return "550.54"; }
  std::optional<std::string> boot_id() override { return "boot-1"; }
  std::vector<std::uint64_t> xid_codes_between(const std::string&, std::int64_t from, std::int64_t to) override {
    std::vector<std::uint64_t> out;
    for (auto [at, code] : script.xids) {
      // Both ends are included. The case with an Xid at exactly the end of the run depends on it.
      if (at >= from && at <= to) out.push_back(code);
    }
    return out;
  }
  bool workload_holds_gpu(const std::string&) override { return false; }
  void reserve_gpu(const std::string&, const std::string& label, bool held) override {
    reservations.push_back(label + (held ? ":held" : ":released"));
  }
  std::expected<std::unique_ptr<TestSession>, std::string> open_test_session(const std::string&, bool) override {
    // Counted before the scripted error is returned, so opened stands for attempts and a zero
    // proves that no session was even requested.
    ++opened;
    if (script.open_error) return std::unexpected(*script.open_error);
    return std::make_unique<FakeSession>(now, script);
  }
  std::uint32_t process_id() override { return kOwnPid; }
  std::int64_t now_ms() override {
    // Only the wall clock takes the offset, and only from 60 s on; the monotonic clock keeps
    // running forward. With an offset of -1,000,000 ms the reading at 60 s is kEpochMs - 940,000.
    return kEpochMs + now.count() / 1'000'000 + (now >= 60s ? script.wall_offset_after_ms : 0);
  }
  nanoseconds monotonic_now() override { return now; }
  void sleep(nanoseconds d) override { now += d; }

  Script script;
  nanoseconds now{0};
  int ecc_reads = 0;
  int opened = 0;
  bool ended = false;
  std::vector<std::string> reservations;
};

struct Outcome {
  std::vector<json> progress;
  json result;
  bool released_before_result = false;
  std::shared_ptr<FakeHost> host;
};

// The callbacks capture locals by reference, so these checks need run_torture to have delivered
// everything by the time it returns.
Outcome torture(Script script, std::uint64_t duration_sec = 100, std::shared_ptr<std::atomic<bool>> cancel = nullptr) {
  Outcome out;
  out.host = std::make_shared<FakeHost>(std::move(script));
  bool released = false;
  TortureInputs in;
  in.gpu_uuid = kUuid;
  in.label = "tlvn-reintegration-torture-GPU-aaaa-0";
  in.host = out.host;
  in.cancel = cancel ? cancel : std::make_shared<std::atomic<bool>>(false);
  in.duration_sec = duration_sec;
  in.release_gpu = [&] {
    released = true;
    out.host->ended = true;
  };
  in.offer = [&](std::string_view kind, json payload) {
    if (kind == kTortureProgressKind) {
      out.progress.push_back(std::move(payload));
    } else {
      EXPECT_EQ(kind, kTortureResultKind);
      // A default-constructed json is null, so a result that is no longer null here means that a
      // second one was offered.
      EXPECT_TRUE(out.result.is_null()) << "one result per run";
      out.result = std::move(payload);
      // Copies the flag at the moment the result arrives. Reading it after the run could not tell
      // whether the GPU was released before or after the result.
      out.released_before_result = released;
    }
  };
  run_torture(std::move(in));
  return out;
}

TEST(TortureRun, CleanRunPassesWithProgressEveryFiveSeconds) {
  const auto o = torture(Script{});
  ASSERT_FALSE(o.progress.empty());
  EXPECT_EQ(o.progress.front()["phase"], "memory");
  EXPECT_EQ(o.progress.front()["elapsedSec"], 0);
  std::vector<std::int64_t> compute_at;
  // Starting at -5 lets the first report, at 0 s, meet the five-second spacing: 0 - (-5) = 5.
  std::int64_t previous = -5;
  for (const auto& p : o.progress) {
    EXPECT_EQ(p["gpuUuid"], kUuid);
    const auto at = p["elapsedSec"].get<std::int64_t>();
    // The first compute report marks the change of phase and may follow the previous report by
    // less than 5 s, so it is exempt from the spacing check.
    if (p["phase"] == "compute" && compute_at.empty())
      compute_at.push_back(at);
    else
      EXPECT_GE(at - previous, 5) << p.dump();
    previous = at;
  }
  // Memory passes of 3 s until 40 s: the 14th ends at 42 s, then compute.
  EXPECT_EQ(compute_at, std::vector<std::int64_t>{42});
  EXPECT_GE(o.progress.back()["elapsedSec"], 95);
  EXPECT_TRUE(o.released_before_result);
  const json& r = o.result;
  EXPECT_EQ(r["passed"], true);
  EXPECT_EQ(r["failure"], nullptr);
  EXPECT_EQ(r["detail"], "3.0 GiB tested over 14 memory pass(es), then sustained compute");
  EXPECT_EQ(r["startedAt"], kEpochMs);
  // The memory phase ends at 42 s and compute fills the remaining 58 s, so the overrun past 40 s
  // does not lengthen the run.
  EXPECT_EQ(r["endedAt"], kEpochMs + 100'000);
  EXPECT_EQ(r["bootId"], "boot-1");
  EXPECT_EQ(r["driverVersion"], "550.54");
  EXPECT_EQ(r["eccBefore"], (json{{"corrected", 0}, {"uncorrected", 0}, {"retiredPending", false}}));
  EXPECT_EQ(r["thermal"],
            (json{{"maxCoreC", 60.0}, {"maxMemoryC", 50.0}, {"maxPowerW", 200.0}, {"hwThermalSlowdown", false}}));
  EXPECT_EQ(r["xidCodes"], json::array());
  EXPECT_EQ(r["patternErrors"], 0);
  // Collects the keys in iteration order, which for ordered_json is the order of insertion, so
  // this pins the order of the members as well as their names.
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"gpuUuid", "passed", "failure", "detail", "startedAt", "endedAt", "bootId",
                                            "driverVersion", "eccBefore", "eccAfter", "thermal", "xidCodes",
                                            "patternErrors"}));
  EXPECT_EQ(o.host->reservations, (std::vector<std::string>{"tlvn-reintegration-torture-GPU-aaaa-0:held",
                                                            "tlvn-reintegration-torture-GPU-aaaa-0:released"}));
}

TEST(TortureRun, ForeignProcessAtStartTouchesNoGpu) {
  Script s;
  // The run's own PID is listed first to show that it is passed over and that the foreign PID is
  // the one named.
  s.pids = [](nanoseconds) { return std::vector<std::uint32_t>{kOwnPid, 777}; };
  const auto o = torture(s);
  EXPECT_EQ(o.host->opened, 0);
  EXPECT_TRUE(o.progress.empty());
  EXPECT_EQ(o.result["failure"], "gpu_busy");
  EXPECT_EQ(o.result["detail"], "another process started computing on the GPU (PID 777)");
}

TEST(TortureRun, OwnContextUnderAnotherPidIsTolerated) {
  Script s;
  // PID 99 appears once the session is open (the worker's context seen from a container).
  s.pids = [calls = std::make_shared<int>(0)](nanoseconds) {
    return ++*calls == 1 ? std::vector<std::uint32_t>{} : std::vector<std::uint32_t>{99};
  };
  EXPECT_EQ(torture(s).result["passed"], true);
}

TEST(TortureRun, ProcessStartingMidRunStopsItAtTheNextTick) {
  Script s;
  s.pids = [](nanoseconds now) {
    return now >= 50s ? std::vector<std::uint32_t>{555, kOwnPid} : std::vector<std::uint32_t>{};
  };
  const auto o = torture(s);
  EXPECT_EQ(o.result["failure"], "gpu_busy");
  EXPECT_EQ(o.result["detail"], "another process started computing on the GPU (PID 555)");
  // The process is visible from 50 s on, and the clock standing at 50 s shows that no further burn
  // was started after it was seen.
  EXPECT_EQ(o.host->now, 50s);
}

struct VerdictCase {
  std::string name;
  std::function<void(Script&)> setup;
  std::string failure;
  std::string detail;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name for a parameter that
// has no stream operator.
void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class Verdicts : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(Verdicts, FailWithTheirText) {
  Script s;
  GetParam().setup(s);
  const auto o = torture(s);
  EXPECT_EQ(o.result["passed"], false);
  EXPECT_EQ(o.result["failure"], GetParam().failure);
  EXPECT_EQ(o.result["detail"], GetParam().detail);
}

// The mismatch case expects 2 and not 28, the sum over 14 passes, so the first bad pass has to end
// the run. The long error of 600 characters becomes 499 plus the ellipsis, 500 in all.
INSTANTIATE_TEST_SUITE_P(
    Table, Verdicts,
    ::testing::Values(
        VerdictCase{"Xid",
                    [](Script& s) {
                      // Code 13 lies one millisecond before the start and must be left out, and
                      // code 79, reported twice, must be named once.
                      s.xids = {{kEpochMs - 1, 13}, {kEpochMs + 30'000, 79}, {kEpochMs + 31'000, 79}};
                    },
                    "xid", "Xid 79 reported during the test"},
        VerdictCase{"XidAtTheLastMoment",
                    [](Script& s) {
                      s.xids = {{kEpochMs + 100'000, 79}};
                    },
                    "xid", "Xid 79 reported during the test"},
        VerdictCase{"EccRose", [](Script& s) { s.ecc_after.uncorrected = 1; }, "ecc_uncorrected",
                    "uncorrectable ECC errors rose from 0 to 1"},
        VerdictCase{"RetirementPending", [](Script& s) { s.ecc_after.retired_pending = true; }, "retirement_pending",
                    "memory pages are pending retirement: reboot the node before retrying"},
        VerdictCase{"ThermalSlowdown",
                    [](Script& s) {
                      s.thermal = [](nanoseconds now) {
                        // The memory temperature is absent throughout, so the text has to use the
                        // core reading; 91.4 is shown as 91.
                        return ThermalSample{std::nullopt, now >= 20s ? 91.4 : 70.0, 250.0, now >= 20s ? 0x40u : 0u};
                      };
                    },
                    "thermal_slowdown", "HW thermal slowdown asserted at 91 \u00b0C"},
        VerdictCase{"PatternMismatch", [](Script& s) { s.mismatches_per_pass = 2; }, "pattern_mismatch",
                    "2 memory word(s) read back wrong over 3.0 GiB"},
        VerdictCase{"LongSessionErrorIsCut", [](Script& s) { s.open_error = std::string(600, 'e'); }, "cuda_error",
                    std::string(499, 'e') + "\u2026"}),
    [](const auto& info) { return info.param.name; });

TEST(TortureRun, EccWithoutUncorrectedCountNeverFails) {
  Script s;
  // Without a count from before the run there is no baseline, so the 5 read afterwards cannot be
  // judged as a rise.
  s.ecc_before.uncorrected.reset();
  s.ecc_after.uncorrected = 5;
  EXPECT_EQ(torture(s).result["passed"], true);
}

TEST(TortureRun, CancelWinsOverEveryOtherRule) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  Script s;
  s.on_burn = [cancel](nanoseconds now) {
    // The flag is raised as the burn ending at 60 s finishes. The final clock check then proves
    // that the run noticed it before burning again.
    if (now >= 60s) cancel->store(true);
  };
  // Both only show in the final readings, which cancellation still overrules.
  s.xids = {{kEpochMs + 59'500, 79}};
  s.ecc_after.uncorrected = 3;
  const auto o = torture(s, 100, cancel);
  EXPECT_EQ(o.result["failure"], "cancelled");
  EXPECT_EQ(o.result["detail"], "cancelled");
  EXPECT_EQ(o.host->now, 60s);
}

TEST(TortureRun, EndedAtNeverPrecedesStartedAt) {
  Script s;
  // The run ends at 60 s, just when the offset takes effect, so the raw end time would lie 940 s
  // before the start. The result has to report the start time instead.
  s.wall_offset_after_ms = -1'000'000;
  const auto o = torture(s, 60);
  EXPECT_EQ(o.result["endedAt"], o.result["startedAt"]);
}

TEST(TortureRun, CutDetailCountsCharactersNotBytes) {
  const std::string five_hundred(500, 'x');
  EXPECT_EQ(cut_detail(five_hundred), five_hundred);
  std::string umlauts;
  // Each of these characters takes two bytes in UTF-8, so 501 of them are 1002 bytes. A cut by
  // bytes would leave about half the expected text, while a cut by characters keeps 499 and adds
  // the ellipsis.
  for (int i = 0; i < 501; ++i) umlauts += "\u00e4";
  std::string expected;
  for (int i = 0; i < 499; ++i) expected += "\u00e4";
  EXPECT_EQ(cut_detail(umlauts), expected + "\u2026");
}

}  // namespace
