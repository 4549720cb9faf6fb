// The NVML backend against the scripted fake libnvidia-ml.so.1, found through
// the real dlopen path. NVML is loaded once per process, so every scenario
// runs the backend driver program in a child process of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fake_nvml_scenario.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using tlvn::testing::TempDir;

// Adds JSON parsing to the shared scenario, so that a test can list operations and compare the
// result at the same position.
class Scenario : public tlvn::gputest::FakeNvmlScenario {
 public:
  using FakeNvmlScenario::FakeNvmlScenario;

  // Runs the operations in one fresh process and returns one result per operation.
  std::vector<ordered_json> run(const std::vector<std::string>& ops) {
    std::vector<ordered_json> results;
    const auto lines = run_driver(TLVN_GPU_BACKEND_DRIVER, ops);
    for (const auto& line : lines) {
      auto j = ordered_json::parse(line);
      // The echoed operation name is dropped, which leaves an object that compares equal to what
      // ok and err build.
      j.erase("op");
      results.push_back(std::move(j));
    }
    EXPECT_EQ(results.size(), ops.size()) << ::testing::PrintToString(lines);
    // Missing lines become null entries, so indexing by operation stays within bounds after a
    // child that stopped early.
    results.resize(ops.size());
    return results;
  }
};

ordered_json ok(ordered_json v) { return {{"ok", std::move(v)}}; }
ordered_json err(const std::string& text) { return {{"err", text}}; }

TEST(NvidiaBackend, WithoutNvmlReportsTheLoaderTextAndAbsentResults) {
  TempDir empty;
  // LD_LIBRARY_PATH points to an empty folder. The loader still searches the system's default
  // places afterwards, so this case needs a host with no libnvidia-ml.so.1 there.
  Scenario s(json::object(), empty.path().string());
  auto r = s.run({"name", "count", "inventory", "stats", "driver", "bench:0", "pcie:0", "power:0:300"});
  EXPECT_EQ(r[0], ok("nvidia"));
  const std::string count_error = r[1].value("err", "");
  // The worker's own prefix is compared at the start and the dynamic loader's message is searched
  // for in the rest, so text the loader puts in between does not matter.
  EXPECT_TRUE(count_error.starts_with("the NVIDIA management library (libnvidia-ml.so.1) could not be loaded: "))
      << count_error;
  EXPECT_NE(count_error.find("libnvidia-ml.so.1: cannot open shared object file"), std::string::npos) << count_error;
  // The recorded failure passes through every operation unchanged.
  EXPECT_EQ(r[2], err(count_error));
  EXPECT_EQ(r[3], err(count_error));
  // Driver version, bench telemetry and PCIe link are optional values with no place for an error,
  // so a failed load shows up as null; the operations that return a result carry the text.
  EXPECT_EQ(r[4], ok(nullptr));
  EXPECT_EQ(r[5], ok(nullptr));
  EXPECT_EQ(r[6], ok(nullptr));
  EXPECT_EQ(r[7], err(count_error));
}

TEST(NvidiaBackend, InitFailureIsReportedByEveryOperationForTheLifeOfTheProcess) {
  // The driver version and a device are scripted as well, so the null results below come from the
  // failed initialisation and not from missing data.
  Scenario s(json{{"init", 9}, {"driver_version", "550.54.15"}, {"devices", {{{"name", "x"}}}}});
  auto r = s.run(
      {"name", "count", "stats", "inventory", "details", "lock:0:1500:1500", "driver", "bench:0", "pcie:0", "count"});
  const auto text = err("NVIDIA driver is not loaded");
  EXPECT_EQ(r[0], ok("nvidia"));
  // Position 5 is a clock lock and position 9 a second count: writes fail with the same text as
  // reads, and the failure is still reported after the other operations have run.
  for (int i : {1, 2, 3, 4, 5, 9}) EXPECT_EQ(r[i], text) << i;
  for (int i : {6, 7, 8}) EXPECT_EQ(r[i], ok(nullptr)) << i;
  // Initialised once, never again, and nothing else was asked of the library.
  EXPECT_EQ(s.calls("nvmlInit_v2").size(), 1u);
  // The lock was refused from the recorded failure, before any call to the library's setter.
  EXPECT_EQ(s.calls("nvmlDeviceSetGpuLockedClocks").size(), 0u);
}

TEST(NvidiaBackend, ReturnCodesBecomeTheirFixedTexts) {
  // The codes are handed out one per call, so six counts in the same process see six different
  // outcomes.
  Scenario s(json{{"rc", {{"nvmlDeviceGetCount_v2", {23, 999, 22, 1, -1, 0}}}}});
  auto r = s.run({"count", "count", "count", "count", "count", "count"});
  // A code outside the known set is reported by its number, as with 23 and -1, while a known code
  // gets its fixed sentence. All of them name the operation that failed.
  EXPECT_EQ(r[0], err("NVML device_count failed: unexpected enum variant value: 23"));
  EXPECT_EQ(r[1], err("NVML device_count failed: an internal driver error occurred"));
  EXPECT_EQ(r[2], err("NVML device_count failed: the requested vgpu operation is not available on the target "
                      "device because ECC is enabled"));
  EXPECT_EQ(r[3], err("NVML device_count failed: NVML was not first initialized with nvmlInit()"));
  EXPECT_EQ(r[4], err("NVML device_count failed: unexpected enum variant value: -1"));
  // After five failures the sixth count succeeds: unlike a failed initialisation, a failed call is
  // not remembered.
  EXPECT_EQ(r[5], ok(0));
}

TEST(NvidiaBackend, NoGpuGivesEmptyLists) {
  // The throttle and health operations are given an empty index list, which is valid and yields an
  // empty list as well.
  Scenario s(json{{"devices", json::array()}});
  auto r = s.run({"count", "stats", "inventory", "details", "throttle:", "health:"});
  EXPECT_EQ(r[0], ok(0));
  for (int i = 1; i < 6; ++i) EXPECT_EQ(r[i], ok(ordered_json::array())) << i;
}

TEST(NvidiaBackend, InventoryMatchesTheControllersJson) {
  // The bus ids are named because NVLink peers are found by matching a link's remote bus id
  // against the devices of the node.
  const std::string a = "00000000:07:00.0", b = "00000000:08:00.0", c = "00000000:09:00.0", d = "00000000:0A:00.0";
  // Each device leaves out different readings, to show which keys disappear, which become null and
  // which get a substitute.
  const json script = {{"devices",
                        {
                            {{"name", "NVIDIA A100-SXM4-40GB"},
                             {"uuid", "GPU-aaaa"},
                             {"bus_id", a},
                             {"memory", {{"total", 42505273344ull}, {"used", 0}, {"free", 42505273344ull}}},
                             {"cc", {8, 0}},
                             {"max_clocks", {{"sm", 1410}}},
                             {"power_constraints", {100000, 400000}},
                             // Unsorted, with itself, a disabled link, an NVSwitch and a repeat.
                             {"nvlink",
                              {{{"state", 1}, {"remote", d}},
                               {{"state", 1}, {"remote", a}},
                               {{"state", 0}},
                               {{"state", 1}, {"remote", c}},
                               {{"state", 1}, {"remote", "00000000:FF:00.0"}},
                               {{"state", 1}, {"remote", d}}}}},
                            // A MIG device whose parent cannot be resolved, with an unreadable bus id and name.
                            {{"uuid", "MIG-bbbb"},
                             {"bus_id", b},
                             {"rc", {{"nvmlDeviceGetPciInfo_v3", 3}}},
                             {"mig_parent", nullptr},
                             {"memory", {{"total", 11274289152ull}, {"used", 0}, {"free", 0}}},
                             {"cc", {8, 6}},
                             {"nvlink", {{{"state", 1}, {"remote", a}}}}},
                            // A MIG device of GPU 0; an unknown link state ends the link scan.
                            {{"name", "NVIDIA A100-SXM4-40GB MIG 3g.20gb"},
                             {"uuid", "MIG-cccc"},
                             {"bus_id", c},
                             {"mig_parent", 0},
                             {"memory", {{"total", 25288704000ull}, {"used", 0}, {"free", 0}}},
                             {"power_constraints", {150000, 299950}},
                             {"nvlink", {{{"state", 7}}, {{"state", 1}, {"remote", a}}}}},
                            // No readable UUID.
                            {{"name", "NVIDIA A100-SXM4-40GB"},
                             {"bus_id", d},
                             {"memory", {{"total", 42505273344ull}, {"used", 0}, {"free", 0}}},
                             {"cc", {8, 0}},
                             {"max_clocks", {{"sm", 1410}}}},
                        }}};
  Scenario s(script);
  auto r = s.run({"inventory"});
  // GPU 0's links lead to d, itself, c, an unlisted address and d again, which leaves the sorted
  // peers 2 and 3. Memory is in GiB to one decimal: 42505273344 bytes is 39.59, shown as 39.6.
  // 299950 mW becomes 300.0 W. An unreadable bus id, UUID, maximum clock or power limit drops its
  // key, while an unknown parent or compute capability stays as null, and an unreadable name
  // becomes "NVIDIA GPU".
  const auto expected = ordered_json::parse(R"([
    {"index":0,"name":"NVIDIA A100-SXM4-40GB","pci_bus_id":"00000000:07:00.0","gpu_uuid":"GPU-aaaa",
     "gpu_uuid_kind":"physical","parent_gpu_uuid":null,"vram_gb":39.6,"nvlink_peers":[2,3],"vendor":"nvidia",
     "compute_capability":"8.0","clock_max_mhz":1410,"power_max_limit_w":400.0},
    {"index":1,"name":"NVIDIA GPU","gpu_uuid":"MIG-bbbb","gpu_uuid_kind":"mig","parent_gpu_uuid":null,
     "vram_gb":10.5,"nvlink_peers":[0],"vendor":"nvidia","compute_capability":"8.6"},
    {"index":2,"name":"NVIDIA A100-SXM4-40GB MIG 3g.20gb","pci_bus_id":"00000000:09:00.0","gpu_uuid":"MIG-cccc",
     "gpu_uuid_kind":"mig","parent_gpu_uuid":"GPU-aaaa","vram_gb":23.6,"nvlink_peers":[],"vendor":"nvidia",
     "compute_capability":null,"power_max_limit_w":300.0},
    {"index":3,"name":"NVIDIA A100-SXM4-40GB","pci_bus_id":"00000000:0A:00.0","gpu_uuid_kind":"physical",
     "parent_gpu_uuid":null,"vram_gb":39.6,"nvlink_peers":[],"vendor":"nvidia","compute_capability":"8.0",
     "clock_max_mhz":1410}
  ])");
  ASSERT_TRUE(r[0].contains("ok")) << r[0].dump();
  // Comparing text rather than values also fixes the key order that the controller's JSON has.
  EXPECT_EQ(r[0]["ok"].dump(), expected.dump());
  // The link scan stopped at the unknown state of GPU 2's first link.
  for (const auto& call : s.calls("nvmlDeviceGetNvLinkState")) {
    // The first argument is the link number. GPU 2's second link is active and leads to GPU 0, so
    // scanning on would have given it a peer.
    if (call["device"] == 2) {
      EXPECT_EQ(call["args"][0], 0);
    }
  }
}

TEST(NvidiaBackend, PowerLimitIsReadBackAfterTheWrite) {
  // Gives each device a 250 W starting limit and lays the case's own settings over it.
  auto dev = [](json extra) {
    json d = {{"power_limit", 250000}};
    d.update(extra);
    return d;
  };
  // power_readback maps a written limit in milliwatts to the one the card then enforces, which
  // imitates a card that accepts a write but settles on another value.
  Scenario s(json{{"devices",
                   {dev({{"power_readback", {{"300000", 298000}}}}), dev({{"power_readback", {{"300000", 297000}}}}),
                    dev({{"power_readback", {{"300000", 297600}}}}),
                    dev({{"rc", {{"nvmlDeviceGetEnforcedPowerLimit", 3}, {"nvmlDeviceGetPowerManagementLimit", 999}}}}),
                    dev({{"rc", {{"nvmlDeviceSetPowerManagementLimit", 4}}}}),
                    dev({{"rc", {{"nvmlDeviceGetEnforcedPowerLimit", 3}}}})}}});
  // Operations on devices 0 to 5 try one case each; the last two use a limit too large for the
  // NVML argument and a device that does not exist.
  auto r = s.run({"power:0:300", "power:1:300", "power:2:300", "power:3:300", "power:4:300", "power:5:300",
                  "power:0:5000000", "power:9:300"});
  // Reading back 298 W for 300 W is accepted and 297 W is not; 297.6 W still passes, so the
  // allowed shortfall lies between 2.4 and 3 W.
  EXPECT_EQ(r[0], ok(true));
  EXPECT_EQ(r[1], err("write accepted but the card enforces 297 W, not 300 W"));
  EXPECT_EQ(r[2], ok(true));
  // Both readings fail on this device, the enforced limit as unsupported and the management limit
  // with 999. The reported text belongs to the second, the fallback that was tried last.
  EXPECT_EQ(r[3], err("write accepted but the limit could not be read back: an internal driver error occurred"));
  // A refused write returns NVML's own text, without the "write accepted" wording that is kept for
  // failures after the write.
  EXPECT_EQ(r[4], err("the current user does not have permission to perform this operation"));
  EXPECT_EQ(r[5], ok(true));  // the management limit stands in for the enforced one
  // 5000000 W is 5000000000 mW, more than 32 bits hold. The argument stops at 4294967295 mW, and
  // the read-back then exposes the difference as 4294967 W.
  EXPECT_EQ(r[6], err("write accepted but the card enforces 4294967 W, not 5000000 W"));
  EXPECT_EQ(r[7], err("a supplied argument was invalid"));

  const auto writes = s.calls("nvmlDeviceSetPowerManagementLimit");
  // Eight operations make seven writes: the refused one on device 4 is logged, but device 9 fails
  // before its limit is set.
  ASSERT_EQ(writes.size(), 7u);
  EXPECT_EQ(writes[0]["args"][0], 300000);
  EXPECT_EQ(writes[6]["args"][0], 4294967295u);
}

TEST(NvidiaBackend, ClockLocksAreRememberedOnlyWhenApplied) {
  // The second device accepts its first lock and refuses the next. No graphics application clock
  // is scripted, so a locked SM clock in the telemetry can come from a remembered lock alone.
  Scenario s(json{{"driver_version", "550.54.15"},
                  {"devices",
                   {{{"app_clocks", {{"mem", 1593}}}, {"max_clocks", {{"graphics", 1980}}}},
                    {{"rc", {{"nvmlDeviceSetGpuLockedClocks", {0, 4}}}}}}}});
  // The remembered lock lives in the driver process, so the whole sequence must be one run. Device
  // 0 is locked again at 1500 just before the reset, so that the reset has something to clear.
  auto r = s.run({"bench:0", "lock:0:1500:1500", "bench:0", "lock:0:1200:1500", "bench:0", "lock:0:1500:1500",
                  "reset:0", "bench:0", "lock:1:1400:1400", "lock:1:1300:1300", "bench:1", "persist:0:1"});
  // Picks the reported SM lock out of the bench telemetry at position i; null means that no single
  // clock is locked.
  auto sm_locked = [&](int i) { return r[i]["ok"]["smClockLockedMhz"]; };
  EXPECT_EQ(sm_locked(0), nullptr);
  EXPECT_EQ(r[1], ok(true));
  EXPECT_EQ(sm_locked(2), 1500);
  EXPECT_EQ(sm_locked(4), nullptr);  // a range is not one locked clock
  EXPECT_EQ(r[6], ok(true));
  // The lock applied two operations earlier is gone, so a successful reset clears the memory along
  // with the card.
  EXPECT_EQ(sm_locked(7), nullptr);
  EXPECT_EQ(r[9], err("the current user does not have permission to perform this operation"));
  EXPECT_EQ(sm_locked(10), 1400);  // the refused lock left the applied one in place
  EXPECT_EQ(r[11], ok(true));

  // The memory clock comes from the application clocks and the maximum from the graphics clock.
  // Power readings that are not scripted show as 0.0 instead of null.
  EXPECT_EQ(r[2]["ok"], ordered_json::parse(R"({"driverVersion":"550.54.15","smClockLockedMhz":1500,
      "memClockLockedMhz":1593,"powerLimitW":0.0,"powerMaxLimitW":0.0,"smClockMaxMhz":1980,"nvlinkPresent":false})"));
  const auto locks = s.calls("nvmlDeviceSetGpuLockedClocks");
  // Three locks on device 0 and two on device 1, with the refused one included. The range reaches
  // NVML as minimum, then maximum.
  ASSERT_EQ(locks.size(), 5u);
  EXPECT_EQ(locks[1]["args"], json::array({1200, 1500}));
  EXPECT_EQ(s.calls("nvmlDeviceSetPersistenceMode").at(0)["args"], json::array({1}));
}

TEST(NvidiaBackend, ThrottleReasonsAreNamedInTableOrder) {
  // The masks try the idle bit alone, three named bits at once, a named bit beside an unnamed one,
  // and a mask that cannot be read.
  Scenario s(json{{"devices",
                   {{{"throttle_reasons", 0x1}, {"clocks", {{"sm", 1980}}}},
                    {{"throttle_reasons", 0x106}},
                    {{"throttle_reasons", 0x204}},
                    {{"throttle_reasons", 0xFF}, {"rc", {{"nvmlDeviceGetCurrentClocksThrottleReasons", 3}}}}}}});
  // The first list repeats index 1, and the second mixes a valid index with a missing one.
  auto r = s.run({"throttle:0,1,2,3,1", "throttle:0,7"});
  const auto& samples = r[0]["ok"];
  ASSERT_EQ(samples.size(), 5u);
  // Bit 0x1 says that the GPU is idle, which is not listed as a throttle reason.
  EXPECT_EQ(samples[0]["reasons"], json::array());
  EXPECT_EQ(samples[0]["clock_sm_mhz"], 1980);
  // 0x106 is 0x2, 0x4 and 0x100, and the names come out from the lowest bit up.
  EXPECT_EQ(samples[1]["reasons"],
            json::array({"applications_clocks_setting", "sw_power_cap", "display_clock_setting"}));
  EXPECT_EQ(samples[1]["clock_sm_mhz"], nullptr);
  // 0x204 is 0x4 plus 0x200; the second has no name in the table and is passed over without an
  // error.
  EXPECT_EQ(samples[2]["reasons"], json::array({"sw_power_cap"}));
  // The mask has eight bits set, but its reading fails, so the sample stays in the list with no
  // reasons.
  EXPECT_EQ(samples[3]["reasons"], json::array());
  // A repeated index gives a second sample, so the results line up with the request.
  EXPECT_EQ(samples[4]["index"], 1);
  // The samples of one request share a single timestamp.
  for (const auto& sample : samples) EXPECT_EQ(sample["sampled_at_ms"], samples[0]["sampled_at_ms"]);
  // One index without a device fails the whole request; the sample for device 0 is not returned
  // alone.
  EXPECT_EQ(r[1], err("a supplied argument was invalid"));
}

TEST(NvidiaBackend, ComputeProcessesAreAskedTwiceWithRoomForLateStarters) {
  // Each inner process list answers one call in turn, so a second list with more entries imitates
  // processes that start between the two calls.
  Scenario s(json{{"devices",
                   {{{"uuid", "GPU-0"}},
                    {{"uuid", "GPU-1"}, {"processes", {{100, 101}, {100, 101, 102}}}},
                    {{"uuid", "GPU-2"}, {"processes", {{1}, {1, 2, 3, 4, 5, 6, 7}}}},
                    {{"uuid", "GPU-3"}, {"rc", {{"nvmlDeviceGetComputeRunningProcesses_v3", {7}}}}},
                    {{"uuid", "GPU-4"}, {"rc", {{"nvmlDeviceGetComputeRunningProcesses_v3", {3}}}}}}}});
  auto r = s.run({"pids:GPU-0", "pids:GPU-1", "pids:GPU-2", "pids:GPU-3", "pids:GPU-4", "pids:GPU-9", "pids-nul"});
  EXPECT_EQ(r[0], ok(ordered_json::array()));
  // The count query reports two processes, so the retry has room for 2 + 5 = 7 and also catches
  // the late third one.
  EXPECT_EQ(r[1], ok({100, 101, 102}));
  // One process was counted, which gives room for six, but seven are running by the retry. The
  // shortage is returned as an error, not as a shortened list.
  EXPECT_EQ(r[2], err("an input argument is not large enough"));
  // "Not large enough" is the normal reply to a count query, so here it leads on to the retry,
  // which finds no processes.
  EXPECT_EQ(r[3], ok(ordered_json::array()));
  EXPECT_EQ(r[4], err("the requested operation is not available on the target device"));
  EXPECT_EQ(r[5], err("a query to find an object was unsuccessful"));
  // A C string ends at its first nul byte, so a UUID that contains one is refused and not looked
  // up in a shortened form.
  EXPECT_EQ(r[6], err("nul byte inside string"));

  // First a count query, then one retry with five spare entries, never a third.
  std::vector<json> args;
  for (const auto& c : s.calls("nvmlDeviceGetComputeRunningProcesses_v3")) {
    if (c["device"] == 1 || c["device"] == 2) args.push_back(c["args"]);
  }
  // The argument is the number of entries there is room for: zero for the count, then the count
  // plus five, for GPU-1 and then GPU-2.
  EXPECT_EQ(args, (std::vector<json>{{0}, {7}, {0}, {6}}));
}

// Scripts a device on which the readings used below succeed; tests take a copy and spoil single
// entries. Values are in NVML's units, so memory is in bytes and power in milliwatts.
json healthy_gpu() {
  return {{"name", "NVIDIA GeForce RTX 4090"},
          {"uuid", "GPU-0"},
          {"serial", "1320123456789"},
          {"bus_id", "00000000:01:00.0"},
          {"memory", {{"total", 25757220864ull}, {"used", 1073741824ull}, {"free", 24683479040ull}}},
          {"utilization", {87, 40}},
          {"temperature", 65},
          {"memory_temperature", {{"type", 0}, {"value", 71.5}}},
          {"power_usage", 123456},
          {"power_limit", 450000},
          {"power_constraints", {150000, 600000}},
          {"clocks", {{"graphics", 2520}, {"sm", 2520}, {"mem", 10501}}},
          {"max_clocks", {{"graphics", 3105}, {"sm", 3105}, {"mem", 10501}}},
          {"app_clocks", {{"graphics", 2235}, {"mem", 10501}}},
          {"cc", {8, 9}},
          {"pcie", {{"gen", 4}, {"gen_max", 4}, {"width", 16}, {"width_max", 16}}},
          {"fan", 30},
          {"throttle_reasons", 0x4},
          {"ecc", {{"corrected", 3}, {"uncorrected", 0}}},
          {"retired_pages", {{"single", 2}, {"double", 0}}},
          {"retired_pending", 1},
          {"pcie_replay", 5}};
}

TEST(NvidiaBackend, ReadingsOfAHealthyGpu) {
  // Has neither name nor bus id and more memory than the largest expected size class, to show the
  // substitutes in the details.
  json big = {{"memory", {{"total", 322122547200ull}, {"used", 0}, {"free", 0}}},
              {"temperature", 30},
              {"utilization", {0, 0}},
              {"power_usage", 0},
              {"power_limit", 0}};
  Scenario s(json{{"driver_version", "550.54.15"}, {"devices", {healthy_gpu(), big}}});
  auto r = s.run({"stats", "details", "health:0", "thermal:GPU-0", "pcie:0", "bench:0", "driver", "count"});
  // Memory is in MiB here: 25757220864 bytes is 24564. Power keeps its milliwatt digits, while the
  // details below round 123.456 W to 123.5.
  EXPECT_EQ(r[0]["ok"][0], ordered_json::parse(R"({"index":0,"name":"NVIDIA GeForce RTX 4090","vram_total":24564,
      "vram_used":1024,"vram_free":23540,"utilization":87.0,"utilization_memory":40.0,"temperature":65.0,
      "power_draw":123.456,"power_limit":450.0,"clock_sm_mhz":2520})"));
  EXPECT_EQ(r[1]["ok"][0], ordered_json::parse(R"({"index":0,"name":"NVIDIA GeForce RTX 4090",
      "pci_bus_id":"00000000:01:00.0","serial":"1320123456789","vram_total":24564,"vram_used":1024,"vram_free":23540,
      "vram_physical_gb":24.0,"utilization":87,"temperature":65,"power_draw":123.5,"power_limit":450.0,
      "power_max_limit":600.0,"power_min_limit":150.0,"clock_graphics_mhz":2520,"clock_graphics_max_mhz":3105,
      "clock_memory_mhz":10501,"clock_memory_max_mhz":10501,"compute_capability":"8.9","pcie_gen":"4",
      "pcie_gen_max":"4","pcie_width":"16","pcie_width_max":"16","fan_speed":30,"interconnect_peers":[]})"));
  // The physical size is a size class and not the measured value: 300 GiB is reported as 256.0,
  // and the first device's 23.99 GiB as 24.0.
  EXPECT_EQ(r[1]["ok"][1]["vram_physical_gb"], 256.0);
  // The details keep an unreadable bus id as an empty string, where the inventory drops the key.
  EXPECT_EQ(r[1]["ok"][1]["pci_bus_id"], "");
  auto health = r[2]["ok"][0];
  // The sampling time differs from run to run, so it is removed before the comparison.
  health.erase("sampledAt");
  EXPECT_EQ(health, ordered_json::parse(R"({"gpuIndex":0,"eccCorrectedAggregate":3,"eccUncorrectedAggregate":0,
      "retiredPagesSingleBit":2,"retiredPagesDoubleBit":0,"retiredPagesPending":true,"pcieReplayCounter":5})"));
  EXPECT_EQ(r[3], ok(ordered_json::parse(
                      R"({"memory_temperature":71.5,"temperature":65.0,"power_draw":123.456,"throttle_bits":4})")));
  EXPECT_EQ(r[4], ok({4, 16}));
  // No lock was applied in this process, so the reported clock is the graphics application clock,
  // 2235.
  EXPECT_EQ(r[5]["ok"]["smClockLockedMhz"], 2235);
  EXPECT_EQ(r[5]["ok"]["powerMaxLimitW"], 600.0);
  EXPECT_EQ(r[6], ok("550.54.15"));
  EXPECT_EQ(r[7], ok(2));
  // The memory reading went through the second, memory-only copy of the
  // library, opened under libnvidia-ml.so.1 since libnvidia-ml.so is absent.
  EXPECT_EQ(s.calls("nvmlInit_v2").size(), 2u);
  // The argument is the structure version that NVML checks: version 2 in the top byte and the
  // structure size, 0x28 or 40 bytes, in the low part.
  for (const auto& c : s.calls("nvmlDeviceGetMemoryInfo_v2")) EXPECT_EQ(c["args"][0], 0x02000028);
}

TEST(NvidiaBackend, UnreadableValuesFailOrFallBackPerOperation) {
  // Spoils several readings of one device at once, because the operations below react differently
  // to the same missing value.
  json gpu = healthy_gpu();
  gpu.erase("power_constraints");
  gpu["pcie"].erase("width");
  gpu["rc"] = {{"nvmlDeviceGetTemperature", 3}, {"nvmlDeviceGetTotalEccErrors", 3}, {"nvmlDeviceGetFieldValues", 3}};
  gpu["retired_pending"] = 5;
  gpu["memory"]["total"] = 11274289152ull;  // 10.5 GiB: halfway between two classes
  json gpu1 = healthy_gpu();
  gpu1["uuid"] = "GPU-1";
  // The field query itself succeeds for this device, but the value carries a type tag that is not
  // handled, which makes it unreadable in another way than the failing query on GPU-0.
  gpu1["memory_temperature"] = {{"type", 9}, {"value", 50}};
  Scenario s(json{{"devices", {gpu, gpu1}}});
  auto r = s.run({"stats", "details", "health:0", "thermal:GPU-0", "pcie:0", "thermal:GPU-1"});
  // Stats need the temperature, so one device that cannot give it fails the whole list, the intact
  // second device included.
  EXPECT_EQ(r[0], err("the requested operation is not available on the target device"));
  const auto& d = r[1]["ok"][0];
  // Details put zero in place of the same unreadable temperature, so a zero there can also mean
  // that there was no reading.
  EXPECT_EQ(d["temperature"], 0);
  EXPECT_EQ(d["power_max_limit"], 0.0);
  EXPECT_EQ(d["power_min_limit"], 0.0);
  // Only the missing half is blank here, whereas the PCIe link operation below needs both
  // generation and width and gives null.
  EXPECT_EQ(d["pcie_width"], "");
  EXPECT_EQ(d["pcie_gen"], "4");
  // 10.5 GiB is as far from 10 as from 11, and the tie goes to the smaller class.
  EXPECT_EQ(d["vram_physical_gb"], 10.0);
  const auto& h = r[2]["ok"][0];
  EXPECT_EQ(h["eccCorrectedAggregate"], nullptr);
  // The pending flag is known for 0 and 1; the scripted 5 is neither and becomes null instead of
  // true.
  EXPECT_EQ(h["retiredPagesPending"], nullptr);
  EXPECT_EQ(h["retiredPagesSingleBit"], 2);
  EXPECT_EQ(r[3], err("the requested operation is not available on the target device"));
  EXPECT_EQ(r[4], ok(nullptr));
  EXPECT_EQ(r[5]["ok"]["memory_temperature"], nullptr);  // a value type the worker does not know
}

TEST(NvidiaBackend, MissingMemoryEntryPointFailsMemoryReadingsWithTheLoaderText) {
  // This folder's library loads and initialises but does not export the memory function.
  Scenario s(json{{"devices", {healthy_gpu()}}}, TLVN_FAKE_NVML_NOMEM_DIR);
  auto r = s.run({"count", "inventory", "details"});
  // The count does not read memory, so the missing function does not affect it.
  EXPECT_EQ(r[0], ok(1));
  const std::string text = r[1].value("err", "");
  EXPECT_TRUE(text.starts_with("function symbol failed to load: ")) << text;
  EXPECT_NE(text.find("undefined symbol: nvmlDeviceGetMemoryInfo_v2"), std::string::npos) << text;
  // The details fail with the very text that the inventory gave, although they are asked later in
  // the same process.
  EXPECT_EQ(r[2], err(text));
}

TEST(NvidiaBackend, MemoryLibraryPrefersTheUnversionedName) {
  // The main copy lacks the memory entry point; libnvidia-ml.so, tried first
  // for memory readings, has it.
  TempDir libs;
  // The links put two different builds in one folder under the two names, so the result shows
  // which name the memory reading was opened by.
  fs::create_symlink(fs::path(TLVN_FAKE_NVML_NOMEM_DIR) / "libnvidia-ml.so.1", libs / "libnvidia-ml.so.1");
  fs::create_symlink(fs::path(TLVN_FAKE_NVML_DIR) / "libnvidia-ml.so.1", libs / "libnvidia-ml.so");
  Scenario s(json{{"devices", {healthy_gpu()}}}, libs.path().string());
  auto r = s.run({"inventory"});
  ASSERT_TRUE(r[0].contains("ok")) << r[0].dump();
  // Any value here proves that the memory reading came from the unversioned library: 25757220864
  // bytes is 23.99 GiB, shown as 24.0.
  EXPECT_EQ(r[0]["ok"][0]["vram_gb"], 24.0);
}

}  // namespace
