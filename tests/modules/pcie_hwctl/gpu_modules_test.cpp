// The pcie and hwctl modules as the router calls them: kind, JSON payload,
// module context; GPU writes land in a recording backend.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <string>
#include <vector>

#include "link/commands/module_context.hpp"
#include "modules/hwctl/hwctl_module.hpp"
#include "modules/pcie/pcie_module.hpp"
#include "recording_gpu_backend.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using tlvn::gpu::GpuDetails;
using tlvn::link::Json;
using tlvn::link::ModuleError;
using tlvn::link::ModuleResult;
using tlvn::testing::RecordingGpuBackend;
using tlvn::testing::TempDir;

// The power limits default to 0, which the clamping table uses for a card that reports no limits:
// a request of 200 W on such a card is written as 200, with nothing to clamp against. The other
// fields of the details keep their own defaults.
GpuDetails gpu(std::uint32_t index, std::string name, std::string bus_id, double min_w = 0, double max_w = 0,
               std::uint64_t vram_used = 0) {
  GpuDetails d;
  d.index = index;
  d.name = std::move(name);
  d.pci_bus_id = std::move(bus_id);
  d.power_min_limit = min_w;
  d.power_max_limit = max_w;
  d.vram_used = vram_used;
  return d;
}

class GpuModules : public ::testing::Test {
 protected:
  // The variable is cleared on both sides of a test because it belongs to the process, and a
  // leftover value of Process would make the hwctl writes of a later test be refused.
  void SetUp() override { unsetenv("TLVN_ENGINE_RUNTIME"); }
  void TearDown() override { unsetenv("TLVN_ENGINE_RUNTIME"); }

  // Drives one command to its end on a private io_context. The context is built anew per call and
  // takes the current backend_, so a test may swap the backend between two calls.
  ModuleResult call(tlvn::link::Module& module, const std::string& kind, Json payload) {
    auto ctx = std::make_shared<tlvn::link::ModuleContext>();
    ctx->gpu = backend_;
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, module.handle(kind, std::move(payload), ctx), boost::asio::use_future);
    // The loop has to run before the future is read: nothing else drives the coroutine, so calling
    // get() first would block forever. get() also rethrows what the handler threw.
    io.run();
    return fut.get();
  }

  ModuleResult host_nvidia(Json payload) { return call(hwctl_, "cmd:host_nvidia", std::move(payload)); }

  std::shared_ptr<RecordingGpuBackend> backend_ = std::make_shared<RecordingGpuBackend>();
  tlvn::modules::HwctlModule hwctl_;
};

// The last three values are Json rather than numbers so that a case can pass nullptr, which is how
// the reply marks a setting the command did not touch. A lower lock bound of 0 is therefore
// different from null.
Json applied(std::uint32_t index, bool reset, Json min, Json max, Json power) {
  return {{"ok", true},
          {"gpuIndex", index},
          {"applied", {{"reset", reset}, {"lockMinMhz", min}, {"lockMaxMhz", max}, {"powerW", power}}}};
}

// Clock rules in the table: bench without mhz locks the RTX 4090 at 1200, an explicit 1410.5 is
// rounded to 1411, maxMhz alone gives the range 0 to 1500, and mhz wins over maxMhz when both are
// sent. A target that is not a string, such as 7, counts as absent.
TEST_F(GpuModules, HostNvidiaClampingTable) {
  backend_->set_details(std::vector<GpuDetails>{gpu(0, "NVIDIA GeForce RTX 4090", "00000000:01:00.0", 100, 450),
                                                gpu(1, "Quadro P5000", "00000000:02:00.0", 0, 0)});
  // A case pins both sides of a command: what the controller is told and what reached the card.
  // Comparing them apart catches a reply that claims a value other than the one written.
  struct Case {
    Json payload;
    Json reply;
    std::vector<std::string> writes;
  };
  // Power rules: on GPU 0, with limits 100 to 450, a request of 1000 becomes 450 and 50 becomes
  // 100, while 0 counts as no request. Target max resets the clocks and raises power to the
  // maximum, 450, but on GPU 1, whose maximum is 0, it writes the reset alone. Unlock resets and
  // ignores the mhz beside it. Bench with watts on the Quadro, which has no bench clock, still
  // succeeds as a pure power write.
  const std::vector<Case> cases = {
      {{{"gpuIndex", 0}, {"target", "bench"}},
       applied(0, false, 1200, 1200, nullptr),
       {"persist:0:1", "lock:0:1200:1200"}},
      {{{"gpuIndex", 0}, {"target", "bench"}, {"mhz", 1410.5}},
       applied(0, false, 1411, 1411, nullptr),
       {"persist:0:1", "lock:0:1411:1411"}},
      {{{"gpuIndex", 1}, {"target", "bench"}, {"watts", 200}},
       applied(1, false, nullptr, nullptr, 200),
       {"power:1:200"}},
      {{{"gpuIndex", 0}, {"maxMhz", 1500}}, applied(0, false, 0, 1500, nullptr), {"persist:0:1", "lock:0:0:1500"}},
      {{{"gpuIndex", 0}, {"maxMhz", 1500}, {"mhz", 900}},
       applied(0, false, 900, 900, nullptr),
       {"persist:0:1", "lock:0:900:900"}},
      {{{"gpuIndex", 1}, {"target", "max"}}, applied(1, true, nullptr, nullptr, nullptr), {"reset:1"}},
      {{{"gpuIndex", 0}, {"target", "max"}}, applied(0, true, nullptr, nullptr, 450), {"reset:0", "power:0:450"}},
      {{{"gpuIndex", 0}, {"target", "unlock"}, {"mhz", 5}}, applied(0, true, nullptr, nullptr, nullptr), {"reset:0"}},
      {{{"gpuIndex", 0}, {"watts", 1000}}, applied(0, false, nullptr, nullptr, 450), {"power:0:450"}},
      {{{"gpuIndex", 0}, {"watts", 50}}, applied(0, false, nullptr, nullptr, 100), {"power:0:100"}},
      {{{"gpuIndex", 0}, {"watts", 0}, {"maxMhz", 1000}},
       applied(0, false, 0, 1000, nullptr),
       {"persist:0:1", "lock:0:0:1000"}},
      {{{"gpuIndex", 0}, {"target", 7}, {"mhz", 800}},
       applied(0, false, 800, 800, nullptr),
       {"persist:0:1", "lock:0:800:800"}},
  };
  for (const auto& c : cases) {
    // The backend keeps its writes across calls, so a fresh one per case is needed for the exact
    // comparison below; the details have to be set again with it.
    backend_ = std::make_shared<RecordingGpuBackend>();
    backend_->set_details(std::vector<GpuDetails>{gpu(0, "NVIDIA GeForce RTX 4090", "00000000:01:00.0", 100, 450),
                                                  gpu(1, "Quadro P5000", "00000000:02:00.0", 0, 0)});
    const auto r = host_nvidia(c.payload);
    // ASSERT leaves the test here, since a refused result holds no value for the next line to
    // read.
    ASSERT_TRUE(r) << c.payload << " -> " << r.error().display();
    EXPECT_EQ(*r, c.reply) << c.payload;
    // The order counts too: persistence mode has to be switched on before the clock lock, and a
    // clock reset comes before the power write.
    EXPECT_EQ(backend_->writes(), c.writes) << c.payload;
  }
}

// The cases share one backend, so a single check after the loop shows that none of the refusals
// wrote to the card first.
TEST_F(GpuModules, HostNvidiaRefusals) {
  // The model must be one without a built-in bench clock. With a known model the bench case would
  // lock 1200 MHz instead of being refused.
  backend_->set_details(std::vector<GpuDetails>{gpu(0, "Quadro P5000", "00000000:01:00.0")});
  struct Case {
    Json payload;
    std::string error;
  };
  // The index must be an integer in the JSON: 1.0, -1 and the string "0" get the same answer as a
  // missing one. A negative watts is no request, so it leaves nothing to apply and ends like a
  // bare gpuIndex. 4294967296 is 2^32, whose low 32 bits are 0, so a plain cast would pick GPU 0.
  const std::vector<Case> cases = {
      {Json::object(), "bad payload: gpuIndex is required"},
      {{{"gpuIndex", 1.0}}, "bad payload: gpuIndex is required"},
      {{{"gpuIndex", -1}}, "bad payload: gpuIndex is required"},
      {{{"gpuIndex", "0"}}, "bad payload: gpuIndex is required"},
      {{{"gpuIndex", 0}, {"target", "turbo"}}, "bad payload: unknown target: turbo"},
      {{{"gpuIndex", 0}, {"target", "bench"}},
       "bad payload: could not build nvidia args (unknown GPU model; pass mhz)"},
      {{{"gpuIndex", 0}}, "bad payload: could not build nvidia args (unknown GPU model; pass mhz)"},
      {{{"gpuIndex", 0}, {"watts", -3}}, "bad payload: could not build nvidia args (unknown GPU model; pass mhz)"},
      // Out-of-range values are refused, not cut to another GPU or a 0 MHz lock.
      {{{"gpuIndex", 4294967296ull}, {"mhz", 900}}, "bad payload: gpuIndex must be at most 4294967295"},
      {{{"gpuIndex", 0}, {"target", "bench"}, {"mhz", -5}}, "bad payload: mhz must be between 0 and 4294967295"},
      {{{"gpuIndex", 0}, {"maxMhz", 5e9}}, "bad payload: maxMhz must be between 0 and 4294967295"},
  };
  for (const auto& c : cases) {
    const auto r = host_nvidia(c.payload);
    ASSERT_FALSE(r) << c.payload;
    EXPECT_EQ(r.error().display(), c.error) << c.payload;
  }
  EXPECT_TRUE(backend_->writes().empty());
}

TEST_F(GpuModules, HostNvidiaWriteFailureNamesTheStep) {
  // This model has a bench clock, so the command gets past building its arguments and fails in the
  // write itself.
  backend_->set_details(std::vector<GpuDetails>{gpu(0, "NVIDIA A100", "00000000:01:00.0")});
  // The failure is tied to the lock step alone; the error must name that step and its range and
  // then carry the driver's text.
  backend_->fail_writes("lock", "Not Supported");
  const auto r = host_nvidia({{"gpuIndex", 0}, {"target", "bench"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ModuleError::Kind::Other);
  // The test runs as root with CAP_SYS_ADMIN, so no privilege hint follows.
  EXPECT_TRUE(r.error().text().starts_with("could not lock clocks to 1200\u20131200 MHz: Not Supported"))
      << r.error().text();
}

// One batch mixes the four kinds of entry: a cap of 1500.4 is rounded to 1500, an entry without
// gpuIndex and one with index 2.5 are passed over and show up neither as applied nor as failed,
// and an entry without maxMhz asks for a reset.
TEST_F(GpuModules, ApplyThrottles) {
  backend_->set_details(std::vector<GpuDetails>{gpu(0, "x", "a"), gpu(1, "y", "b")});
  // A failing card does not fail the batch: the reply is still a success, with the error listed
  // under that card's index.
  backend_->fail_writes("reset", "GPU is lost");
  const auto r = call(hwctl_, "cmd:apply_throttles",
                      {{"caps", Json::array({{{"gpuIndex", 0}, {"maxMhz", 1500.4}},
                                             {{"maxMhz", 100}},
                                             {{"gpuIndex", 1}},
                                             {{"gpuIndex", 2.5}, {"maxMhz", 1}}})}});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(
      r->dump(),
      Json({{"applied", 1},
            {"failed", Json::array({{{"gpuIndex", 1}, {"error", "could not reset locked clocks: GPU is lost"}}})}})
          .dump());
  // The reset is in the list although it failed, because the backend records the attempt.
  EXPECT_EQ(backend_->writes(), (std::vector<std::string>{"persist:0:1", "lock:0:0:1500", "reset:1"}));

  EXPECT_EQ(call(hwctl_, "cmd:apply_throttles", {{"caps", 3}}).error().display(), "bad payload: caps must be an array");
  // Unlike a missing index, a value out of range refuses the whole command.
  EXPECT_EQ(call(hwctl_, "cmd:apply_throttles", {{"caps", Json::array({{{"gpuIndex", 0}, {"maxMhz", -1}}})}})
                .error()
                .display(),
            "bad payload: maxMhz must be between 0 and 4294967295");
  // The ull suffix makes the shift 64 bits wide; the result, 4294967296, is one above the largest
  // index accepted.
  EXPECT_EQ(
      call(hwctl_, "cmd:apply_throttles", {{"caps", Json::array({{{"gpuIndex", 1ull << 32}}})}}).error().display(),
      "bad payload: gpuIndex must be at most 4294967295");
  // Still the three writes of the first batch, so the refused batches stopped before touching a
  // card.
  EXPECT_EQ(backend_->writes().size(), 3u);
}

TEST_F(GpuModules, ProcessRuntimeRefusesWritesButServesDetails) {
  setenv("TLVN_ENGINE_RUNTIME", "Process", 1);
  GpuDetails d = gpu(0, "NVIDIA H100", "00000000:01:00.0", 200, 700);
  // JSON has no NaN, so an unreadable sensor has to arrive as null. The check below looks at the
  // value in memory, before any dump could turn NaN into null.
  d.power_draw = std::numeric_limits<double>::quiet_NaN();
  d.fan_speed = 30;
  d.interconnect_peers = {1};
  backend_->set_details(std::vector<GpuDetails>{d});
  for (const char* kind : {"cmd:host_nvidia", "cmd:apply_throttles"}) {
    // The payload suits both commands, so a refusal can only come from the runtime mode and not
    // from a missing field.
    const auto r = call(hwctl_, kind, {{"gpuIndex", 0}, {"mhz", 900}, {"caps", Json::array()}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "capability unavailable: hwctl writes unavailable in process runtime");
  }
  EXPECT_TRUE(backend_->writes().empty());
  const auto details = call(hwctl_, "cmd:gpu_details", Json::object());
  ASSERT_TRUE(details);
  ASSERT_EQ(details->size(), 1u);
  const Json& g = (*details)[0];
  // The count pins the set of fields; one added to the details reply has to be counted here as
  // well.
  EXPECT_EQ(g.size(), 25u);
  // Together with the check of the last key this pins the field order, which the Json type keeps
  // as inserted.
  EXPECT_EQ(g.begin().key(), "index");
  EXPECT_EQ(g["power_draw"], nullptr);
  EXPECT_EQ(g["power_max_limit"], 700.0);
  EXPECT_EQ(g["fan_speed"], 30);
  EXPECT_EQ(g["interconnect_peers"], Json::array({1}));
  EXPECT_EQ((--g.end()).key(), "interconnect_peers");

  // The backend's text comes through as it is, without a "bad payload" or "capability unavailable"
  // prefix.
  backend_->set_details(std::unexpected(std::string("Uninitialized")));
  EXPECT_EQ(call(hwctl_, "cmd:gpu_details", Json::object()).error().display(), "Uninitialized");
}

TEST_F(GpuModules, HwctlStatus) {
  tlvn::link::ModuleContext ctx;
  ctx.gpu = backend_;
  // A failed count and a count of zero are kept apart: the first shows the backend's error, the
  // second its own text.
  backend_->set_device_count(std::unexpected(std::string("NVML missing")));
  EXPECT_EQ(hwctl_.status(ctx).detail, "NVML missing");
  EXPECT_FALSE(hwctl_.status(ctx).available);
  backend_->set_device_count(0u);
  EXPECT_EQ(hwctl_.status(ctx).detail, "no GPU present");
  backend_->set_device_count(2u);
  EXPECT_TRUE(hwctl_.status(ctx).available);
  EXPECT_EQ(hwctl_.status(ctx).detail, "2 GPU(s), NVML writes enabled");  // tests run as root
}

TEST_F(GpuModules, PcieAerOverFixtureTree) {
  TempDir root;
  fs::create_directories(root / "0000:01:00.0");
  // Of the three counter files only this one exists, so the other two severities report
  // unavailable while the GPU as a whole stays available. Its one line gives both the detail and
  // the total of 1.
  tlvn::testing::write_text(root / "0000:01:00.0" / "aer_dev_correctable", "RxErr 1\n");
  tlvn::gpu::GpuInventoryEntry e;
  // The inventory writes the PCI domain with eight digits, the device folder with four; the module
  // must shorten the id to find the folder, and the reply carries the short form.
  e.pci_bus_id = "00000000:01:00.0";
  backend_->set_inventory(std::vector<tlvn::gpu::GpuInventoryEntry>{e});
  tlvn::modules::PcieModule pcie(root.path());
  const auto r = call(pcie, "cmd:pcie_aer", Json::object());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(),
            R"({"available":true,"gpus":[{"bdf":"0000:01:00.0","exists":true,)"
            R"("correctable":{"available":true,"total":1,"details":{"RxErr":1}},"nonfatal":{"available":false},)"
            R"("fatal":{"available":false},"index":0,"available":true}]})");
}

class PcieBandwidth : public GpuModules {
 protected:
  // The loader reads LD_LIBRARY_PATH once, at process start, so the fake
  // driver's folder can't be added from inside a running test: run this test
  // process again with it set.
  static void SetUpTestSuite() {
    if (!tlvn::testing::rerun_with_library_path(tlvn::testing::build_path("testing/fake_cuda/lib")))
      FAIL() << "could not run the test again with the fake CUDA driver";
  }
  void SetUp() override {
    GpuModules::SetUp();
    // The fake driver gets one device, at bus 01, so a second GPU on bus 02 has no CUDA
    // counterpart. Tests may rewrite the file before they measure.
    tlvn::testing::write_text(dir_ / "script.json", R"({"devices": [{"bus_id": "0000:01:00.0"}]})");
    setenv("TLVN_FAKE_CUDA_SCRIPT", (dir_ / "script.json").c_str(), 1);
  }
  // ASSERT can't be used in a function that returns a value, so a refused call is noted and a null
  // Json returned, which the caller's comparisons then fail on.
  Json bandwidth(Json payload) {
    auto r = call(pcie_, "cmd:pcie_bandwidth", std::move(payload));
    EXPECT_TRUE(r);
    return r ? *r : Json();
  }
  TempDir dir_;
  tlvn::modules::PcieModule pcie_;
};

TEST_F(PcieBandwidth, RequestSelectionUnderLoadAndErrors) {
  // The memory in use sits on both sides of the load threshold: 1024 still counts as idle, 1025 as
  // under load.
  backend_->set_details(std::vector<GpuDetails>{gpu(0, "a", "00000000:01:00.0", 0, 0, 1024),
                                                gpu(1, "b", "00000000:02:00.0", 0, 0, 1025)});
  backend_->set_links(0, {tlvn::gpu::PcieLink{4, 16}});

  const Json all = bandwidth(Json::object());
  ASSERT_EQ(all["results"].size(), 2u) << all;
  EXPECT_EQ(all["image"], "in-process (libcuda)");
  // One busy GPU among those selected is enough to clear the flag; an empty selection further down
  // leaves it true.
  EXPECT_EQ(all["isolated"], false);
  EXPECT_FALSE(all.contains("error"));
  const Json& first = all["results"][0];
  EXPECT_TRUE(first["h2d_gbps"].is_number() && first["d2h_gbps"].is_number()) << first;
  EXPECT_EQ(first["link_gen_under_load"], 4);
  EXPECT_EQ(first["link_width_under_load"], 16);
  // An idle GPU leaves the key out rather than sending false.
  EXPECT_FALSE(first.contains("under_load"));
  const std::string unmatched = R"({"gpu":1,"under_load":true,"error":"no CUDA device matches PCI 00000000:02:00.0"})";
  EXPECT_EQ(all["results"][1].dump(), unmatched);

  // The integer id 3 keeps the selection in force although no such GPU exists, so nothing is
  // measured. A list with no usable id, such as the lone 1.5 below, falls back to all GPUs.
  EXPECT_EQ(bandwidth({{"gpuIds", Json::array({1.5, "2", 3})}}).dump(),
            R"j({"image":"in-process (libcuda)","results":[],"isolated":true,)j"
            R"("error":"no GPU produced a bandwidth measurement"})");
  const Json only_one = bandwidth({{"gpuIds", Json::array({1})}});
  // With no measurement at all, the GPU's own error is lifted to the top of the reply in place of
  // the general text.
  EXPECT_EQ(only_one["error"], "no CUDA device matches PCI 00000000:02:00.0");
  EXPECT_EQ(only_one["isolated"], false);
  EXPECT_EQ(bandwidth({{"gpuIds", Json::array({1.5})}})["results"].size(), 2u);
}

TEST_F(PcieBandwidth, FailuresBeforeAnyMeasurementAreSuccessfulReplies) {
  backend_->set_details(std::unexpected(std::string("Driver Not Loaded")));
  EXPECT_EQ(
      bandwidth(Json::object()).dump(),
      R"({"image":"","results":[],"error":"GPU telemetry unavailable, cannot measure bandwidth: Driver Not Loaded"})");
  // Telemetry has to work again for the second half, or the call would end at the same early step
  // and never reach cuInit.
  backend_->set_details(std::vector<GpuDetails>{gpu(0, "a", "00000000:01:00.0")});
  tlvn::testing::write_text(dir_ / "script.json", R"({"rc": {"cuInit": 100}})");
  const std::string init_failed = R"j({"image":"","results":[],"error":"cuInit failed (CUresult 100)"})j";
  EXPECT_EQ(bandwidth(Json::object()).dump(), init_failed);
}

}  // namespace
