// The process-wide CUDA driver table against the toolkit's stub library, no
// library at all, and the fake driver's variants, each in a fresh process.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "cuda_probe_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tlvn::testing::CudaScenario;
using tlvn::testing::err;
using tlvn::testing::fake_cuda_dir;
using tlvn::testing::ok;
using tlvn::testing::TempDir;

// Code 2 is the one code with a description, so other codes exercise the short error form.
const json kOneDevice = {{"devices", json::array({{{"bus_id", "0000:01:00.0"}, {"uuid", std::string(32, 'a')}}})},
                         {"error_strings", {{"2", "out of memory"}}}};

// Gives an empty string for a successful result, so a prefix or substring check on it fails
// instead of throwing.
std::string text_of(const json& result) { return result.value("err", ""); }

TEST(CudaDriver, StubLibraryRefusesInitialisationOnceForTheProcess) {
  std::optional<fs::path> stub;
  for (const char* candidate : {"/usr/local/cuda/lib64/stubs/libcuda.so", "/usr/local/cuda/lib/stubs/libcuda.so",
                                "/usr/local/cuda/targets/x86_64-linux/lib/stubs/libcuda.so"}) {
    if (fs::exists(candidate)) {
      stub = candidate;
      break;
    }
  }
  // The stub comes with the CUDA toolkit, so a machine without it skips the test instead of
  // failing.
  if (!stub) GTEST_SKIP() << "no CUDA toolkit stub library on this machine";
  TempDir dir;
  // The probe loads the library as libcuda.so.1, while the stub is named libcuda.so, so a link
  // under the expected name is needed.
  fs::create_symlink(*stub, dir / "libcuda.so.1");
  CudaScenario s(json::object(), dir.path().string());
  const auto r = s.run({"load", "load", "resident"});
  EXPECT_EQ(r[0], err("cuInit failed (CUresult 34)"));
  // The second load must repeat the first error, and the library must not stay mapped after the
  // failure.
  EXPECT_EQ(r[1], r[0]);
  EXPECT_EQ(r[2], ok(false));
}

TEST(CudaDriver, WithoutLibraryEveryLoadReportsTheLoaderText) {
  TempDir empty;
  CudaScenario s(json::object(), empty.path().string());
  const auto r = s.run({"load", "load"});
  const std::string text = text_of(r[0]);
  EXPECT_TRUE(text.starts_with("CUDA driver library (libcuda.so.1) not available: libcuda.so.1: cannot open shared "
                               "object file"))
      << text;
  EXPECT_EQ(r[1], r[0]);
}

TEST(CudaDriver, FullDriverLoadsOnceAndDescribesFailures) {
  CudaScenario s(kOneDevice);
  // check:CODE:CALL formats a driver return code without making the call, so codes such as -1 can
  // be tried freely.
  const auto r = s.run({"load", "load", "uuid:0", "check:0:cuMemAlloc", "check:2:cuMemAlloc", "check:999:cuModuleLoadData",
                        "check:-1:cuLaunchKernel"});
  EXPECT_EQ(r[0], ok(true));
  EXPECT_EQ(r[1], ok(true));
  EXPECT_EQ(r[2], ok(std::string(32, 'a')));
  // Code 0 is success and yields null, meaning no error text.
  EXPECT_EQ(r[3], ok(nullptr));
  EXPECT_EQ(r[4], err("cuMemAlloc failed (CUresult 2: out of memory)"));
  EXPECT_EQ(r[5], err("cuModuleLoadData failed (CUresult 999)"));
  EXPECT_EQ(r[6], err("cuLaunchKernel failed (CUresult -1)"));
  EXPECT_EQ(s.calls("cuInit").size(), 1u);
  EXPECT_EQ(s.call_args("cuInit").front(), json::array({0}));
  // When both UUID entries exist, the _v2 one is used and the older one is left alone.
  EXPECT_EQ(s.calls("cuDeviceGetUuid_v2").size(), 1u);
  EXPECT_TRUE(s.calls("cuDeviceGetUuid").empty());
}

TEST(CudaDriver, DriverWithoutUuidV2UsesTheOlderEntry) {
  CudaScenario s(kOneDevice, fake_cuda_dir("lib-no-uuid-v2"));
  const auto r = s.run({"load", "uuid:0"});
  EXPECT_EQ(r[0], ok(true));
  EXPECT_EQ(r[1], ok(std::string(32, 'a')));
  EXPECT_EQ(s.calls("cuDeviceGetUuid").size(), 1u);
}

TEST(CudaDriver, DriverWithoutErrorStringsGivesTheShortForm) {
  CudaScenario s(kOneDevice, fake_cuda_dir("lib-no-error-string"));
  const auto r = s.run({"load", "check:2:cuMemAlloc"});
  EXPECT_EQ(r[0], ok(true));
  // The script still describes code 2, but this library lacks the function that looks descriptions
  // up, so the load succeeds and the text falls back to the bare code.
  EXPECT_EQ(r[1], err("cuMemAlloc failed (CUresult 2)"));
}

// One failing load: the fake library variant, its script, the start of the expected error and how
// often cuInit should have run by then.
struct LoadFailure {
  const char* variant;
  json script;
  const char* text_prefix;
  std::size_t init_calls;
};

class CudaDriverLoadFailure : public ::testing::TestWithParam<LoadFailure> {};

TEST_P(CudaDriverLoadFailure, IsRememberedAndTheLibraryClosed) {
  const auto& c = GetParam();
  CudaScenario s(c.script, fake_cuda_dir(c.variant));
  // The second load must return the stored error. Since init_calls covers both loads, a retry that
  // reached cuInit again would raise the count and fail the test.
  const auto r = s.run({"load", "resident", "load"});
  EXPECT_TRUE(text_of(r[0]).starts_with(c.text_prefix)) << r[0];
  EXPECT_EQ(r[1], ok(false));
  EXPECT_EQ(r[2], r[0]);
  EXPECT_EQ(s.calls("cuInit").size(), c.init_calls);
}

// The init counts pin the order of loading. A missing cuDeviceGetUuid is found before cuInit,
// hence 0, while cuLaunchKernel is looked up after it, hence 1. That order lets bandwidth
// measurement run on a library without the launch entry.
INSTANTIATE_TEST_SUITE_P(
    Variants, CudaDriverLoadFailure,
    ::testing::Values(
        LoadFailure{"lib", {{"rc", {{"cuInit", 100}}}}, "cuInit failed (CUresult 100)", 1},
        LoadFailure{"lib-no-uuid", json::object(), "libcuda missing cuDeviceGetUuid: ", 0},
        LoadFailure{"lib-no-launch", json::object(), "libcuda missing cuLaunchKernel: ", 1}),
    [](const ::testing::TestParamInfo<LoadFailure>& info) {
      // GoogleTest accepts letters, digits and underscores in parameter names, so hyphens are
      // replaced: "lib-no-uuid" at index 1 becomes "lib_no_uuid_1". The index keeps names unique
      // if a variant is listed twice.
      std::string name = std::string(info.param.variant) + "_" + std::to_string(info.index);
      std::ranges::replace(name, '-', '_');
      return name;
    });

TEST(CudaDriver, MissingEntryTextCarriesTheLoaderText) {
  CudaScenario s(json::object(), fake_cuda_dir("lib-no-launch"));
  const auto r = s.run({"load"});
  // The loader's own reason must follow the prefix. It is searched for as a substring because the
  // loader may put the library path before it.
  EXPECT_NE(text_of(r[0]).find("undefined symbol: cuLaunchKernel"), std::string::npos) << r[0];
}

}  // namespace
