// The GPU test session against the fake driver, each scenario in a fresh
// probe process: device choice, memory sizing, fill/check passes and the
// adaptive burn.
#include "gpu/test_session.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "cuda_probe_support.hpp"

namespace {

using nlohmann::json;
using tlvn::testing::CudaScenario;
using tlvn::testing::err;
using tlvn::testing::ok;

// Each driver test builds a JSON script for the fake driver, runs a list of operations through
// CudaScenario, and compares the answers and often the recorded driver calls. Answer r[i] belongs
// to operation i. script() supplies the devices and free memory, and its extra argument adds
// failures or bit flips. The iteration arithmetic is tested by direct calls, without a driver.
constexpr std::uint64_t kMiB = 1024ull * 1024;
// The same digits as kUuid without prefix and dashes; the two have to change together.
const std::string kUuidHex = "0123456789abcdef0123456789abcdef";
const std::string kUuid = "GPU-01234567-89ab-cdef-0123-456789abcdef";

// The wanted GPU sits at index 1, behind another device, so simply taking the first one would
// fail. Attribute "16" is the SM count, from which the launch grids and the burn output size
// follow.
json script(std::uint64_t free_bytes, json extra = json::object()) {
  json s = {{"devices", json::array({{{"uuid", std::string(32, '0')}},
                                     {{"uuid", kUuidHex},
                                      {"attributes", {{"16", 2}}},
                                      {"memory", {{"free", free_bytes}, {"total", free_bytes}}}}})},
            {"error_strings", {{"2", "out of memory"}}}};
  // update() replaces whole top-level keys: a test that passes its own error_strings loses the
  // default text for code 2.
  s.update(extra);
  return s;
}

std::vector<std::uint64_t> alloc_sizes(const CudaScenario& s) {
  std::vector<std::uint64_t> out;
  // Whole MiB only, so the small burn output and the 8-byte counter come out as 0.
  for (const auto& args : s.call_args("cuMemAlloc_v2")) out.push_back(args[0].get<std::uint64_t>() / kMiB);
  return out;
}

struct SizingCase {
  std::string name;
  // The expected sizes fit 512 MiB being held back: 576 MiB leaves one buffer of 64, and 575
  // leaves 63, which is refused. 2000 leaves 1488, split into 1024 and 464.
  std::uint64_t free_bytes;
  // Return codes by driver function; a list gives them call by call, so {0, 0, 2, 0} fails the
  // third allocation, the first buffer.
  json rc;
  json expected;  // buffer sizes in MiB, or the error text
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes.
void PrintTo(const SizingCase& c, std::ostream* os) { *os << c.name; }

class Sizing : public ::testing::TestWithParam<SizingCase> {};

TEST_P(Sizing, FollowsFreeMemoryAndAllocationFailures) {
  const auto& c = GetParam();
  CudaScenario s(script(c.free_bytes, {{"rc", c.rc}}));
  const auto r = s.run({"open:" + kUuid + ":torture", "buffers"});
  if (c.expected.is_string()) {
    EXPECT_EQ(r[0], err(c.expected.get<std::string>()));
    // Everything taken so far is given back.
    EXPECT_EQ(s.calls("cuMemFree_v2").size(), 2u);
    // Both error cases fail after the module and the two small allocations are in place, so all of
    // these must be undone, and the context too.
    EXPECT_EQ(s.calls("cuModuleUnload").size(), 1u);
    EXPECT_EQ(s.calls("cuDevicePrimaryCtxRelease_v2").size(), 1u);
  } else {
    ASSERT_EQ(r[0], ok(true));
    EXPECT_EQ(r[1], ok(c.expected));
  }
}

// Allocation 1 is the burn output, 2 the counter; the buffers follow.
INSTANTIATE_TEST_SUITE_P(
    Table, Sizing,
    ::testing::Values(
        SizingCase{"TooLittle", 575 * kMiB, json::object(), "only 575 MiB of VRAM free \u2014 too little to test"},
        SizingCase{"OneSmallBuffer", 576 * kMiB, json::object(), json::array({64})},
        SizingCase{"TenGiB", 10 * 1024 * kMiB + 512 * kMiB, json::object(),
                   json::array({1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024})},
        SizingCase{"UnevenRest", 2000 * kMiB, json::object(), json::array({1024, 464})},
        SizingCase{
            "HalvesAfterFailure", 2560 * kMiB, {{"cuMemAlloc_v2", {0, 0, 2, 0}}}, json::array({512, 512, 512, 512})},
        SizingCase{"NothingAllocated",
                   2560 * kMiB,
                   {{"cuMemAlloc_v2", {0, 0, 2, 2, 2, 2, 2}}},
                   "cuMemAlloc failed (CUresult 2: out of memory)"},
        SizingCase{
            "StopsWithWhatItHas", 2560 * kMiB, {{"cuMemAlloc_v2", {0, 0, 0, 2, 2, 2, 2, 2}}}, json::array({1024})}),
    [](const auto& info) { return info.param.name; });

TEST(TestSession, HalvingTriesEachSizeDownToTheSmallest) {
  CudaScenario s(script(2560 * kMiB, {{"rc", {{"cuMemAlloc_v2", {0, 0, 2, 2, 2, 2, 2}}}}}));
  s.run({"open:" + kUuid + ":torture"});
  // A refused size is halved and tried again. The five failures use up 1024, 512, 256, 128 and 64,
  // and nothing smaller is tried.
  EXPECT_EQ(alloc_sizes(s), (std::vector<std::uint64_t>{0, 0, 1024, 512, 256, 128, 64}));
}

TEST(TestSession, MatchesUuidIgnoringCaseAndNamesTheMissingOne) {
  std::string upper = kUuid;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  CudaScenario s(script(576 * kMiB));
  // substr(4) drops "GPU-", so the last UUID has the right digits and differs only in its prefix,
  // which must count as well.
  const auto r = s.run({"open:" + upper + ":burn-in", "total", "close", "open:MIG-" + kUuid.substr(4) + ":burn-in"});
  EXPECT_EQ(r[0], ok(true));
  // A burn-in session takes no test buffers, hence a total of 0.
  EXPECT_EQ(r[1], ok(0));
  EXPECT_EQ(r[3], err("no CUDA device matches MIG-" + kUuid.substr(4)));
  EXPECT_EQ(s.call_args("cuDevicePrimaryCtxRetain").front(), json::array({1}));
  // A burn-in session takes the burn output (2 SMs x 8 blocks x 256 threads x 4 bytes) and the counter only.
  EXPECT_EQ(s.call_args("cuMemAlloc_v2"), (std::vector<json>{json::array({16384}), json::array({8})}));
}

TEST(TestSession, BurnInRefusesAnOversizedBurnOutput) {
  json sc = script(576 * kMiB);
  // 32768 SMs x 8 blocks x 256 threads x 4 bytes make a burn output of 256 MiB.
  sc["devices"][1]["attributes"]["16"] = 32768;
  CudaScenario s(sc);
  EXPECT_EQ(s.run({"open:" + kUuid + ":burn-in"})[0], err("burn-in buffers exceed GPU_BURN_IN_VRAM_MIB"));
}

TEST(TestSession, ModuleLoadFailureCarriesTheTrimmedLog) {
  CudaScenario s(script(576 * kMiB, {{"rc", {{"cuModuleLoadDataEx", 218}}}}));
  // 218 has no entry in error_strings, so the number stands alone in the parentheses.
  EXPECT_EQ(s.run({"open:" + kUuid + ":torture"})[0], err("cuModuleLoadDataEx failed (CUresult 218): "));
  EXPECT_EQ(s.calls("cuDevicePrimaryCtxRelease_v2").size(), 1u);
}

TEST(TestSession, MemoryPassCountsInjectedBitFlips) {
  CudaScenario clean(script(576 * kMiB, {{"backed", true}}));
  auto r = clean.run({"open:" + kUuid + ":torture", "pass:0:0xAAAAAAAA", "pass:1:0", "pass:1:0xFFFFFFFF"});
  EXPECT_EQ(r[1], ok(0));
  EXPECT_EQ(r[2], ok(0));
  EXPECT_EQ(r[3], ok(0));
  // Launch geometry: fill and check over 2 SMs x 16 blocks of 256 threads.
  const auto launches = clean.call_args("cuLaunchKernel");
  // One 64 MiB buffer and three passes, each a fill followed by a check, make six launches.
  ASSERT_EQ(launches.size(), 6u);
  EXPECT_EQ(launches[0], json::array({32, 1, 1, 256, 1, 1, 0, "tlvn_fill"}));
  EXPECT_EQ(launches[1], json::array({32, 1, 1, 256, 1, 1, 0, "tlvn_check"}));

  CudaScenario flipped(script(576 * kMiB, {{"backed", true}, {"flip_words", 7}}));
  r = flipped.run({"open:" + kUuid + ":torture", "pass:0:0x55555555", "pass:1:0"});
  EXPECT_EQ(r[1], ok(7));
  // Again 7 and not 14: each pass reports only its own errors.
  EXPECT_EQ(r[2], ok(7));
}

TEST(TestSession, MemoryPassFailureNamesTheCall) {
  // The launch itself succeeds and the error surfaces at the synchronize, so that is the call the
  // message must name.
  CudaScenario s(
      script(576 * kMiB, {{"rc", {{"cuCtxSynchronize", 700}}}, {"error_strings", {{"700", "illegal address"}}}}));
  const auto r = s.run({"open:" + kUuid + ":torture", "pass:0:0"});
  EXPECT_EQ(r[1], err("cuCtxSynchronize failed (CUresult 700: illegal address)"));
}

TEST(TestSession, BurnAdaptsIterationsAndCarriesThemOver) {
  // A fake launch takes far less than 50 ms, so the count rises, by 4 at most.
  CudaScenario s(script(576 * kMiB));
  const auto r = s.run({"open:" + kUuid + ":burn-in", "burn:0", "iters", "burn:1", "iters"});
  EXPECT_EQ(r[2], ok(256));  // zero duration: nothing launched
  EXPECT_GT(r[4]["ok"].get<std::uint32_t>(), 256u);
  EXPECT_LE(r[4]["ok"].get<std::uint32_t>(), 1024u);
  const auto launches = s.call_args("cuLaunchKernel");
  // The burn of zero length launches nothing. The one-microsecond burn launches once, and its time
  // is up when that launch returns.
  ASSERT_EQ(launches.size(), 1u);
  // 2 SMs x 8 blocks give 16, half the grid of the memory passes.
  EXPECT_EQ(launches[0], json::array({16, 1, 1, 256, 1, 1, 0, "tlvn_burn"}));
}

// The expected values fit the count times 0.05 / seconds, with that factor held between 1/4 and 4
// and the result between 1 and 0x400000. At 0.1 s the factor is 0.5, so 256 becomes 128.
TEST(TestSession, BurnIterationsAimAtFiftyMillisecondsPerLaunch) {
  using tlvn::gpu::adapt_burn_iterations;
  EXPECT_EQ(adapt_burn_iterations(256, 0.010), 1024u);  // scale limited to 4
  EXPECT_EQ(adapt_burn_iterations(256, 0.100), 128u);
  EXPECT_EQ(adapt_burn_iterations(256, 10.0), 64u);  // scale limited to 1/4
  EXPECT_EQ(adapt_burn_iterations(1, 10.0), 1u);     // never 0
  EXPECT_EQ(adapt_burn_iterations(0x400000, 0.0), 0x400000u);
  EXPECT_EQ(adapt_burn_iterations(3, 0.1), 2u);  // 1.5 rounds away from zero
}

TEST(TestSession, DropReleasesInOrder) {
  CudaScenario s(script(2000 * kMiB));
  s.run({"open:" + kUuid + ":torture", "close"});
  const auto frees = s.call_args("cuMemFree_v2");
  // 2000 MiB gives two buffers, 1024 and 464, which with the counter and the burn output makes
  // four. The fake driver's addresses rise with each allocation, so comparing them shows the order
  // of release.
  ASSERT_EQ(frees.size(), 4u);
  // Buffers in order (allocated last), then the counter, then the burn output.
  EXPECT_LT(frees[0][0], frees[1][0]);
  EXPECT_GT(frees[1][0], frees[2][0]);
  EXPECT_GT(frees[2][0], frees[3][0]);
  EXPECT_EQ(s.calls("cuModuleUnload").size(), 1u);
  EXPECT_EQ(s.calls("cuDevicePrimaryCtxRelease_v2").size(), 1u);
}

}  // namespace
