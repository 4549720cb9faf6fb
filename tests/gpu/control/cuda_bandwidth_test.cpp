// Copy-bandwidth measurement against the fake driver, each scenario in a fresh
// process (the loader reads LD_LIBRARY_PATH once). The probe's clock moves a
// fixed step per reading, so each direction's timed copies take one step.
#include <gtest/gtest.h>

#include "cuda_probe_support.hpp"
#include "gpu/cuda_bandwidth.hpp"

namespace {

using nlohmann::json;
using tlvn::testing::CudaScenario;
using tlvn::testing::err;
using tlvn::testing::fake_cuda_dir;
using tlvn::testing::ok;
using tlvn::testing::TempDir;

json devices(std::initializer_list<const char*> bus_ids) {
  json list = json::array();
  for (const char* id : bus_ids) list.push_back({{"bus_id", id}});
  return list;
}

// Builds a single probe operation with its whole input as JSON after the colon. Requests are [gpu
// index, bus id] pairs, and links maps a GPU index, as a string key, to the link samples reported
// for it.
std::string bandwidth(json requests, json links = json::object(), int step_ms = 2000) {
  return "bandwidth:" + json{{"requests", std::move(requests)}, {"links", std::move(links)}, {"step_ms", step_ms}}.dump();
}

// Expected entry for one GPU. A null rate, error or link means there is none, and link_queries
// counts how often the link was read during the copies.
json result(unsigned gpu, json h2d, json d2h, json error, json link, unsigned link_queries) {
  return {{"gpu", gpu}, {"h2d", h2d}, {"d2h", d2h}, {"error", error}, {"link", link}, {"link_queries", link_queries}};
}

TEST(CudaBandwidth, MatchesBusIdsAcrossDomainWidthAndCase) {
  CudaScenario s(json{{"devices", devices({"0000:01:00.0", "0000:0a:00.0", "03:00.0"})}});
  // Request 0 differs from its device in domain width, and request 1 also in case and a leading
  // space. Request 2 has no domain and matches a device listed in the same short form. The last
  // two name no listed device.
  const auto r = s.run({bandwidth(json::array({json::array({0, "00000000:01:00.0"}),
                                               json::array({1, " 00000000:0A:00.0"}),
                                               json::array({2, "03:00.0"}),
                                               json::array({3, "04:00.0"}),
                                               json::array({4, "0000:09:00.0"})}))});
  ASSERT_TRUE(r[0].contains("ok")) << r[0];
  const json& out = r[0]["ok"];
  ASSERT_EQ(out.size(), 5u);
  // Each direction times 20 copies of 268435456 bytes, 5368709120 bytes in all. Over the 2 second
  // step that is 2.68 GB/s, rounded to 2.7. The six link queries are three per direction.
  EXPECT_EQ(out[0], result(0, 2.7, 2.7, nullptr, nullptr, 6));
  EXPECT_EQ(out[1], result(1, 2.7, 2.7, nullptr, nullptr, 6));
  EXPECT_EQ(out[2], result(2, 2.7, 2.7, nullptr, nullptr, 6));
  // The message repeats the bus id as requested, and no link query is made for a GPU that was not
  // matched.
  EXPECT_EQ(out[3], result(3, nullptr, nullptr, "no CUDA device matches PCI 04:00.0", nullptr, 0));
  EXPECT_EQ(out[4], result(4, nullptr, nullptr, "no CUDA device matches PCI 0000:09:00.0", nullptr, 0));
  // Buffers of 256 MiB, every context released, every buffer freed.
  EXPECT_EQ(s.call_args("cuMemAlloc_v2").front(), json::array({268435456}));
  // Three matched GPUs with 23 copies each: 3 warmup copies and 20 timed ones.
  EXPECT_EQ(s.calls("cuMemcpyHtoD_v2").size(), 3u * 23u);
  EXPECT_EQ(s.calls("cuMemcpyDtoH_v2").size(), 3u * 23u);
  EXPECT_EQ(s.calls("cuDevicePrimaryCtxRelease_v2").size(), 3u);
  EXPECT_EQ(s.calls("cuMemFree_v2").size(), 3u);
  EXPECT_EQ(s.calls("cuMemFreeHost").size(), 3u);
  // The library must be unloaded last, after the buffers and contexts have been released through
  // it.
  EXPECT_EQ(s.calls().back(), "unload");
}

TEST(CudaBandwidth, RatesAreRoundedToOneDecimal) {
  struct Case {
    int step_ms;
    json rate;
    json error;
  };
  // With 5.3687 GB per direction, 1 s gives 5.4, 4 s gives 1.3 and 10.737 s gives 0.5. A step of 0
  // leaves no time to divide by, so an error replaces the rates.
  for (const auto& c : {Case{1000, 5.4, nullptr}, Case{4000, 1.3, nullptr}, Case{2000, 2.7, nullptr},
                        Case{10737, 0.5, nullptr}, Case{0, nullptr, "non-positive elapsed time"}}) {
    CudaScenario s(json{{"devices", devices({"0000:01:00.0"})}});
    const auto r = s.run({bandwidth(json::array({json::array({0, "0000:01:00.0"})}), json::object(), c.step_ms)});
    // The zero step still expects six link queries, as in a full run, so the time error must not
    // cut the second direction's copies short.
    EXPECT_EQ(r[0], ok(json::array({result(0, c.rate, c.rate, c.error, nullptr, 6)}))) << "step " << c.step_ms;
  }
}

TEST(CudaBandwidth, AllocationFailureFreesTheDeviceBufferAndTheNextGpuStillRuns) {
  // An rc array scripts successive calls: the first host allocation returns 2 and the second
  // returns 0, so GPU 0 fails and GPU 1 succeeds.
  CudaScenario s(json{{"devices", devices({"0000:01:00.0", "0000:02:00.0"})},
                  {"rc", {{"cuMemAllocHost_v2", json::array({2, 0})}}}});
  const auto r = s.run({bandwidth(json::array({json::array({0, "0000:01:00.0"}), json::array({1, "0000:02:00.0"})}))});
  EXPECT_EQ(r[0], ok(json::array({result(0, nullptr, nullptr, "cuMemAllocHost failed (CUresult 2)", nullptr, 0),
                                  result(1, 2.7, 2.7, nullptr, nullptr, 6)})));
  // Both device buffers are freed but just one host buffer, because GPU 0 never obtained its host
  // buffer. Its context must still be released, giving two releases.
  EXPECT_EQ(s.calls("cuMemFree_v2").size(), 2u);
  EXPECT_EQ(s.calls("cuMemFreeHost").size(), 1u);
  EXPECT_EQ(s.calls("cuDevicePrimaryCtxRelease_v2").size(), 2u);
}

TEST(CudaBandwidth, DriverCallFailuresUseTheShortTextUnderTheirNames) {
  struct Case {
    json rc;
    const char* error;
  };
  // The memcpy script fails the fourth copy, the first one after three warmup copies, which is why
  // the text says timed. The synchronize script lets one call pass and fails the second.
  for (const auto& c : {Case{{{"cuMemAlloc_v2", 2}}, "cuMemAlloc failed (CUresult 2)"},
                        Case{{{"cuDevicePrimaryCtxRetain", 201}}, "cuDevicePrimaryCtxRetain failed (CUresult 201)"},
                        Case{{{"cuCtxSetCurrent", 201}}, "cuCtxSetCurrent failed (CUresult 201)"},
                        Case{{{"cuMemcpyHtoD_v2", json::array({0, 0, 0, 700})}}, "timed memcpy failed (CUresult 700)"},
                        Case{{{"cuCtxSynchronize", json::array({0, 999})}}, "cuCtxSynchronize failed (CUresult 999)"}}) {
    // The driver is given a description for code 2, yet the expected text leaves it out: bandwidth
    // errors carry the bare code.
    CudaScenario s(json{{"devices", devices({"0000:01:00.0"})}, {"rc", c.rc}, {"error_strings", {{"2", "out of memory"}}}});
    const auto r = s.run({bandwidth(json::array({json::array({0, "0000:01:00.0"})}))});
    ASSERT_TRUE(r[0].contains("ok")) << r[0];
    EXPECT_EQ(r[0]["ok"][0]["error"], c.error);
    EXPECT_EQ(r[0]["ok"][0]["h2d"], nullptr);
    EXPECT_EQ(r[0]["ok"][0]["d2h"], nullptr);
  }
}

TEST(CudaBandwidth, DeviceToHostFailureDropsBothRatesButKeepsTheLinkSeen) {
  CudaScenario s(json{{"devices", devices({"0000:01:00.0"})}, {"rc", {{"cuMemcpyDtoH_v2", 1}}}});
  const auto r = s.run({bandwidth(json::array({json::array({0, "0000:01:00.0"})}),
                                  {{"0", json::array({json::array({4, 16})})}})});
  // Host-to-device has finished by the time the first device-to-host copy fails, so three link
  // queries were made and their link is reported. The rate already measured is dropped too.
  EXPECT_EQ(r[0], ok(json::array({result(0, nullptr, nullptr, "warmup memcpy failed (CUresult 1)",
                                         json::array({4, 16}), 3)})));
}

TEST(CudaBandwidth, LinkUnderLoadIsTheHighestGenerationAndWidthSeparately) {
  CudaScenario s(json{{"devices", devices({"0000:01:00.0", "0000:02:00.0"})}});
  const auto r = s.run({bandwidth(
      json::array({json::array({0, "0000:01:00.0"}), json::array({1, "0000:02:00.0"})}),
      {{"0", json::array({json::array({3, 16}), nullptr, json::array({4, 8}), json::array({1, 1})})},
       {"1", json::array({nullptr})}})});
  // Generation 4 comes from the [4, 8] sample and width 16 from [3, 16], giving [4, 16] although
  // no single sample held both. Null samples are skipped, and a GPU with nothing but nulls reports
  // a null link.
  EXPECT_EQ(r[0], ok(json::array({result(0, 2.7, 2.7, nullptr, json::array({4, 16}), 6),
                                  result(1, 2.7, 2.7, nullptr, nullptr, 6)})));
}

TEST(CudaBandwidth, WholeRunFailures) {
  // An empty library directory makes the load itself fail. The object has to outlive the loop,
  // since its path is used when the probe starts.
  TempDir empty;
  struct Case {
    json script;
    std::string lib;
    std::string prefix;
  };
  for (const auto& c :
       {Case{{{"rc", {{"cuInit", 3}}}}, fake_cuda_dir("lib"), "cuInit failed (CUresult 3)"},
        Case{{{"rc", {{"cuDeviceGetCount", 3}}}}, fake_cuda_dir("lib"), "cuDeviceGetCount failed"},
        Case{json::object(), empty.path().string(), "CUDA driver library (libcuda.so.1) not available: "}}) {
    CudaScenario s(c.script, c.lib);
    const auto r = s.run({bandwidth(json::array({json::array({0, "0000:01:00.0"})}))});
    // These failures replace the whole result with err instead of filling per-GPU entries. A
    // successful result yields an empty string here and so fails the check.
    EXPECT_TRUE(r[0].value("err", "").starts_with(c.prefix)) << r[0];
  }
}

TEST(CudaBandwidth, EmptyRequestListAfterInitialisingTheDriver) {
  // The measurement does not need the test layer's launch entry.
  CudaScenario s(json{{"devices", devices({"0000:01:00.0"})}}, fake_cuda_dir("lib-no-launch"));
  const auto r = s.run({bandwidth(json::array())});
  EXPECT_EQ(r[0], ok(json::array()));
  // The driver is initialised even when there is nothing to measure, so a broken driver would
  // still be noticed.
  EXPECT_EQ(s.calls("cuInit").size(), 1u);
}

TEST(PciBusIdNormalisation, DomainWidthCaseAndShortForms) {
  using tlvn::gpu::normalize_pci_bus_id;
  EXPECT_EQ(normalize_pci_bus_id("00000000:01:00.0"), "0000:01:00.0");
  EXPECT_EQ(normalize_pci_bus_id(" 0000000A:3B:00.0\n"), "000a:3b:00.0");
  // The domain is padded to four digits, but bus and device keep the width they were given.
  EXPECT_EQ(normalize_pci_bus_id("1:2:3.4"), "0001:2:3.4");
  EXPECT_EQ(normalize_pci_bus_id("01:00.0"), "01:00.0");
  // Without a domain the text comes back untouched, with neither trimming nor lower-casing. Short
  // forms therefore match just when spelled identically.
  EXPECT_EQ(normalize_pci_bus_id(" AB:00.0"), " AB:00.0");
}

}  // namespace
