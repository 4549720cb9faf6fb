// The Xid listener against the scripted fake libnvidia-ml.so.1. NVML is found
// through LD_LIBRARY_PATH, so each scenario runs the listener driver in a
// child process; simulated time reaches the 30 s periods without waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fake_nvml_scenario.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tlvn::testing::TempDir;

constexpr std::int64_t kStart = 1'700'000'000'000;

struct Persist {
  std::int64_t at;
  json file;
};

struct SimRun {
  std::vector<Persist> persists;
  std::vector<std::string> live;
  json memory;
};

class Scenario : public tlvn::gputest::FakeNvmlScenario {
 public:
  using FakeNvmlScenario::FakeNvmlScenario;

  std::vector<std::string> run_raw(const std::vector<std::string>& args) {
    return run_driver(TLVN_XID_LISTENER_DRIVER, args);
  }

  // Simulated time from kStart until kStart + run_ms; each clock reading is one second.
  SimRun sim(std::int64_t run_ms) {
    SimRun out;
    for (const auto& line :
         run_raw({"sim", journal().string(), "boot-1", std::to_string(kStart), std::to_string(kStart + run_ms)})) {
      const auto j = json::parse(line);
      if (j.contains("persist")) {
        out.persists.push_back({j["persist"].get<std::int64_t>(), json::parse(j["file"].get<std::string>())});
      } else {
        out.live = j.at("live").get<std::vector<std::string>>();
        out.memory = json::parse(j.at("memory").get<std::string>());
      }
    }
    return out;
  }

  fs::path journal() const { return dir() / "state/xid-journal.json"; }
};

json device(const std::string& uuid, unsigned supported = 8) {
  return {{"uuid", uuid}, {"supported_events", supported}};
}

std::vector<std::int64_t> persist_times(const SimRun& run) {
  std::vector<std::int64_t> out;
  for (const auto& p : run.persists) out.push_back(p.at - kStart);
  return out;
}

TEST(XidListener, AGpuWithoutXidSupportStaysOutAndQuietWaitsPersistEveryThirtySeconds) {
  Scenario s(json{{"devices", {device("GPU-a"), device("GPU-b", 1)}}, {"wait_sleep_ms", 0}});
  const auto run = s.sim(65'000);
  EXPECT_EQ(run.live, std::vector<std::string>{"GPU-a"});
  ASSERT_TRUE(run.memory["gpus"].contains("GPU-a"));
  EXPECT_FALSE(run.memory["gpus"].contains("GPU-b"));
  // Registered at once, then rewritten after 30 s and 60 s of quiet.
  EXPECT_EQ(persist_times(run), (std::vector<std::int64_t>{0, 30'000, 60'000}));
  EXPECT_EQ(run.persists[1].file["gpus"]["GPU-a"]["coverage"], (json{{{"from", kStart}, {"to", kStart + 30'000}}}));
  // In memory the open segment keeps up with every wait.
  const auto segment = run.memory["gpus"]["GPU-a"]["coverage"].at(0);
  EXPECT_EQ(segment["from"], kStart);
  EXPECT_GE(segment["to"].get<std::int64_t>(), kStart + 65'000);
  const auto registrations = s.calls("nvmlDeviceRegisterEvents");
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0]["device"], 0);
  EXPECT_EQ(registrations[0]["args"][0], 8);
  EXPECT_EQ(s.calls("nvmlEventSetWait_v2").at(0)["args"][0], 1000);
}

TEST(XidListener, AnXidFromAnUnknownDeviceIsALossOnEveryLiveGpu) {
  Scenario s(json{{"devices", {device("GPU-a"), device("GPU-b"), device("GPU-c", 0)}},
                  {"events",
                   {{{"device", "unknown"}, {"type", 8}, {"data", 79}},
                    {{"device", 1}, {"type", 8}, {"data", 48}},
                    {{"device", 0}, {"type", 1}, {"data", 5}},
                    {{"device", 2}, {"type", 8}, {"data", 31}}}},
                  {"wait_sleep_ms", 0}});
  const auto run = s.sim(4'000);
  EXPECT_EQ(run.live, (std::vector<std::string>{"GPU-a", "GPU-b"}));
  // Registration, then one write per event.
  EXPECT_EQ(persist_times(run), (std::vector<std::int64_t>{0, 1'000, 2'000, 3'000, 4'000}));
  const auto& gpus = run.memory["gpus"];
  const json unattributed = {
      {{"from", kStart + 1'000}, {"to", kStart + 1'000}, {"count", 1}, {"reason", "unattributed"}}};
  EXPECT_EQ(gpus["GPU-a"]["losses"], unattributed);
  EXPECT_EQ(gpus["GPU-b"]["losses"], unattributed);
  EXPECT_EQ(gpus["GPU-a"]["events"], json::array());
  EXPECT_EQ(gpus["GPU-b"]["events"], (json{{{"code", 48}, {"at", kStart + 2'000}}}));
  // An event of another type only extends coverage; an Xid of a GPU that is
  // not registered is kept, without coverage.
  EXPECT_EQ(gpus["GPU-a"]["coverage"][0]["to"], kStart + 5'000);
  EXPECT_EQ(gpus["GPU-b"]["coverage"][0]["to"], kStart + 5'000);
  EXPECT_EQ(gpus["GPU-c"], json::parse(R"({"events":[{"code":31,"at":)" + std::to_string(kStart + 4'000) +
                                       R"(}],"coverage":[],"losses":[]})"));
  EXPECT_EQ(run.persists[1].file["gpus"]["GPU-a"]["losses"], unattributed);
}

TEST(XidListener, AWaitFailureClosesTheSegmentsPersistsAndRegistersAgainAfterThePause) {
  Scenario s(json{{"devices", {device("GPU-a"), device("GPU-b")}},
                  {"events", {{{"device", 0}, {"data", 13}}, {{"rc", 15}}}},
                  {"wait_sleep_ms", 0}});
  const auto run = s.sim(35'000);
  // Registered at 0, the Xid at 1 s, the failure closed the segments at 2 s,
  // and after the 30 s pause the GPUs registered again.
  EXPECT_EQ(persist_times(run), (std::vector<std::int64_t>{0, 1'000, 2'000, 33'000}));
  const json closed = run.persists[2].file["gpus"];
  EXPECT_EQ(closed["GPU-a"]["coverage"], (json{{{"from", kStart}, {"to", kStart + 2'000}}}));
  EXPECT_EQ(closed["GPU-b"]["coverage"], (json{{{"from", kStart}, {"to", kStart + 2'000}}}));
  EXPECT_EQ(run.live, (std::vector<std::string>{"GPU-a", "GPU-b"}));
  const auto coverage = run.memory["gpus"]["GPU-a"]["coverage"];
  ASSERT_EQ(coverage.size(), 2u);
  EXPECT_EQ(coverage[1]["from"], kStart + 33'000);
  EXPECT_EQ(run.memory["gpus"]["GPU-a"]["events"], (json{{{"code", 13}, {"at", kStart + 1'000}}}));
  // The failed attempt gave its set and its NVML instance back before the
  // second one began (the second gives them back when the driver stops it).
  EXPECT_EQ(s.calls("nvmlDeviceRegisterEvents").size(), 4u);
  const auto frees = s.calls("nvmlEventSetFree");
  ASSERT_EQ(frees.size(), 2u);
  EXPECT_EQ(frees[0]["args"][0], 1);
  EXPECT_EQ(s.calls("nvmlInit_v2").size(), 2u);
  EXPECT_EQ(s.calls("nvmlShutdown").size(), 2u);
}

TEST(XidListener, AGpuThatRefusesRegistrationDoesNotStopTheOthers) {
  json refusing = device("GPU-c");
  refusing["rc"] = {{"nvmlDeviceRegisterEvents", 999}};
  Scenario s(json{{"devices", {device("GPU-a"), device("GPU-b"), refusing, device("GPU-d")}}, {"wait_sleep_ms", 0}});
  const auto run = s.sim(2'000);
  EXPECT_EQ(run.live, (std::vector<std::string>{"GPU-a", "GPU-b", "GPU-d"}));
  EXPECT_FALSE(run.memory["gpus"].contains("GPU-c"));
  for (const char* gpu : {"GPU-a", "GPU-b", "GPU-d"}) EXPECT_EQ(run.memory["gpus"][gpu]["coverage"].size(), 1u) << gpu;
  // The set the refusal left behind was freed; the others were registered in a fresh one.
  const auto frees = s.calls("nvmlEventSetFree");
  ASSERT_FALSE(frees.empty());
  EXPECT_EQ(frees[0]["args"][0], 1);
  EXPECT_EQ(s.calls("nvmlDeviceRegisterEvents").size(), 6u);
  for (const auto& wait : s.calls("nvmlEventSetWait_v2")) EXPECT_EQ(wait["args"][1], 2);
}

TEST(XidListener, WithoutNvmlTheThreadKeepsCyclingAndWritesAJournalWithNoGpus) {
  TempDir no_library;
  Scenario s(json::object(), no_library.path().string());
  const auto run = s.sim(95'000);
  EXPECT_EQ(persist_times(run), (std::vector<std::int64_t>{0, 31'000, 62'000, 93'000}));
  for (const auto& p : run.persists) EXPECT_EQ(p.file, json::parse(R"({"version":1,"bootId":"boot-1","gpus":{}})"));
  EXPECT_TRUE(run.live.empty());
  const auto mode = fs::status(s.journal()).permissions() & fs::perms::all;
  EXPECT_EQ(mode, fs::perms(0600));
}

TEST(XidListener, NoRegistrableGpuCyclesLikeNoNvml) {
  Scenario s(json{{"devices", {device("GPU-a", 0)}}});
  const auto run = s.sim(40'000);
  EXPECT_EQ(persist_times(run), (std::vector<std::int64_t>{0, 31'000}));
  EXPECT_EQ(s.calls("nvmlEventSetCreate").size(), 2u);
  EXPECT_EQ(s.calls("nvmlEventSetFree").size(), 2u);
  EXPECT_EQ(s.calls("nvmlShutdown").size(), 2u);
}

// Real time, scaled periods: a quiet listener rewrites its journal periodically.
TEST(XidListener, RealTimeQuietWaitsRewriteTheJournalPeriodically) {
  Scenario s(json{{"devices", {device("GPU-a")}}});
  const auto lines = s.run_raw({"real", s.journal().string(), "boot-1", "3000", "20", "200", "200"});
  std::vector<std::int64_t> at;
  for (const auto& line : lines) at.push_back(json::parse(line)["persist"].get<std::int64_t>());
  // A loaded machine may delay a rewrite but never brings one early.
  ASSERT_GE(at.size(), 3u);
  EXPECT_LE(at.size(), 16u);
  // Two notifications of one rewrite may arrive apart, so judge the pace on average.
  EXPECT_GE((at.back() - at.front()) / static_cast<std::int64_t>(at.size() - 1), 150);
  const auto file = json::parse(tlvn::testing::read_text(s.journal()));
  const auto segment = file["gpus"]["GPU-a"]["coverage"][0];
  EXPECT_GE(segment["to"].get<std::int64_t>() - segment["from"].get<std::int64_t>(), 200);
}

// The daemon's start-up call: restores this boot's journal and starts the
// named listener thread, which (without NVML here) persists at once.
TEST(XidListener, StartUpRestoresTheJournalAndStartsTheNamedThread) {
  const auto boot = tlvn::testing::read_text("/proc/sys/kernel/random/boot_id");
  const std::string boot_id = boot.substr(0, boot.find_last_not_of(" \n") + 1);
  TempDir no_library;
  Scenario s(json::object(), no_library.path().string());
  fs::create_directories(s.dir() / "etc");
  const json saved = {
      {"version", 1},
      {"bootId", boot_id},
      {"gpus",
       {{"GPU-a", {{"events", {{{"code", 79}, {"at", 5}}}}, {"coverage", json::array()}, {"losses", json::array()}}}}}};
  tlvn::testing::write_text(s.dir() / "etc/xid-journal.json", saved.dump());
  const auto lines = s.run_raw({"start", (s.dir() / "etc/manifest.json").string(), "GPU-a"});
  ASSERT_EQ(lines.size(), 1u);
  const auto out = json::parse(lines[0]);
  EXPECT_NE(std::find(out["threads"].begin(), out["threads"].end(), "xid-journal"), out["threads"].end())
      << out["threads"];
  EXPECT_EQ(out["report"], json::parse(R"([{"uuid":"GPU-a","events":1,"live":false}])"));
  EXPECT_EQ(json::parse(out["file"].get<std::string>()), saved);
}

}  // namespace
