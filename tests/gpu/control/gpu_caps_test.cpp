// The numbers that become NVML arguments, the order of the writes, and the
// privilege explanation appended to a refused write.
#include "gpu/gpu_caps.hpp"

#include <gtest/gtest.h>

#include "cuda_probe_support.hpp"
#include "recording_gpu_backend.hpp"

namespace {

using tlvn::gpu::GpuCaps;
using tlvn::gpu::GpuDetails;
using tlvn::testing::RecordingGpuBackend;
using tlvn::testing::TempDir;

// Sets the two power bounds in watts and leaves the other fields at their defaults.
GpuDetails limits(double min_w, double max_w) {
  GpuDetails d;
  d.power_min_limit = min_w;
  d.power_max_limit = max_w;
  return d;
}

// A request is rounded to whole watts and held within the card's bounds; a request that makes no
// sense gives no value, so nothing would be written.
TEST(GpuCaps, PowerClampTable) {
  using tlvn::gpu::clamp_power_watts;
  const GpuDetails rtx = limits(100, 450);
  const GpuDetails crossed = limits(300, 200);
  const GpuDetails none = limits(0, 0);
  struct Case {
    const GpuDetails* record;
    double watts;
    std::optional<std::uint32_t> want;
  };
  // Against 100 to 450 W, 1000 becomes 450, 50 becomes 100 and 300.5 rounds up to 301, while zero
  // and negative requests give none. With crossed bounds (300, 200) the minimum wins, so 250
  // becomes 300. Bounds of zero set no limit, so 1e12 stops at the largest 32-bit value. Without a
  // record, rounding still applies, and infinity and NaN give none.
  for (const auto& c : {Case{&rtx, 1000, 450}, Case{&rtx, 50, 100}, Case{&rtx, 300.5, 301}, Case{&rtx, 0, std::nullopt},
                        Case{&rtx, -5, std::nullopt}, Case{&crossed, 250, 300}, Case{&none, 1e12, 4294967295u},
                        Case{nullptr, 299.4, 299}, Case{nullptr, std::numeric_limits<double>::infinity(), std::nullopt},
                        Case{nullptr, std::numeric_limits<double>::quiet_NaN(), std::nullopt}}) {
    EXPECT_EQ(clamp_power_watts(c.record, c.watts), c.want) << c.watts;
  }
}

TEST(GpuCaps, MhzConversionAndBenchClocks) {
  using tlvn::gpu::bench_clock_mhz;
  using tlvn::gpu::mhz_from_number;
  // Halves round up here, 1410.5 to 1411. Values outside the unsigned 32-bit range stick to its
  // ends instead of wrapping.
  EXPECT_EQ(mhz_from_number(1410.5), 1411u);
  EXPECT_EQ(mhz_from_number(-1410.5), 0u);
  EXPECT_EQ(mhz_from_number(1e20), 4294967295u);
  // The range test agrees with rounding first: 4294967295.4 rounds to the largest 32-bit value and
  // fits, 4294967295.5 rounds one past it. At the low end, -0.4 rounds to zero and -0.5 to -1.
  EXPECT_TRUE(tlvn::gpu::mhz_in_range(4294967295.4));
  EXPECT_FALSE(tlvn::gpu::mhz_in_range(4294967295.5));
  EXPECT_FALSE(tlvn::gpu::mhz_in_range(-0.5));
  EXPECT_TRUE(tlvn::gpu::mhz_in_range(-0.4));
  EXPECT_EQ(bench_clock_mhz("NVIDIA GeForce RTX 4090"), 1200u);
  EXPECT_EQ(bench_clock_mhz("Tesla T4"), 1200u);
  EXPECT_EQ(bench_clock_mhz("NVIDIA H200 NVL"), 1200u);
  // A model without a bench clock gives no value, which a caller can tell apart from a clock of
  // zero.
  EXPECT_EQ(bench_clock_mhz("Quadro P5000"), std::nullopt);
}

TEST(GpuCaps, WritesRunInOrderAndStopAtTheFirstFailure) {
  TempDir dir;
  // Root with a full capability set, so the refusals below come back without a privilege
  // explanation appended.
  tlvn::testing::write_text(dir / "status", "Uid:\t0\t0\t0\t0\nCapEff:\t000001ffffffffff\n");
  RecordingGpuBackend backend;
  backend.set_details(std::vector<GpuDetails>{GpuDetails{}});
  // The reset flag is the last field, yet its write comes first, so that it cannot undo the new
  // lock. Persistence mode is not requested in the caps but is switched on ahead of the lock.
  ASSERT_TRUE(tlvn::gpu::apply_gpu_caps(backend, 3, GpuCaps{{std::pair{0u, 1500u}}, 250u, true}, dir / "status"));
  EXPECT_EQ(backend.writes(), (std::vector<std::string>{"reset:3", "persist:3:1", "lock:3:0:1500", "power:3:250"}));

  RecordingGpuBackend refusing;
  refusing.set_details(std::vector<GpuDetails>{GpuDetails{}});
  refusing.fail_writes("power", "Insufficient Permissions");
  const auto r = tlvn::gpu::apply_gpu_caps(refusing, 0, GpuCaps{{std::pair{10u, 20u}}, 300u, true}, dir / "status");
  EXPECT_EQ(r, std::unexpected(std::string("could not set power limit to 300 W: Insufficient Permissions")));

  // The lock is written before the power limit, so its refusal is the one returned even though a
  // power limit was requested too.
  refusing.fail_writes("lock", "Not Supported");
  EXPECT_EQ(tlvn::gpu::apply_gpu_caps(refusing, 0, GpuCaps{{std::pair{10u, 20u}}, 300u, false}, dir / "status"),
            std::unexpected(std::string("could not lock clocks to 10\u201320 MHz: Not Supported")));
}

TEST(GpuCaps, RefusedWriteExplainsMissingPrivileges) {
  TempDir dir;
  // The user is root, but the effective capability set is empty, so the explanation names the
  // capability and not the user.
  tlvn::testing::write_text(dir / "status", "Uid:\t0\t0\t0\t0\nCapEff:\t0000000000000000\n");
  RecordingGpuBackend backend;
  backend.set_details(std::vector<GpuDetails>{GpuDetails{}});
  backend.fail_writes("reset", "Insufficient Permissions");
  EXPECT_EQ(tlvn::gpu::apply_gpu_caps(backend, 0, GpuCaps{.reset = true}, dir / "status"),
            std::unexpected(std::string("could not reset locked clocks: Insufficient Permissions \u2014 the worker has "
                                        "no CAP_SYS_ADMIN (a containerised worker needs --cap-add=SYS_ADMIN)")));
}

// The real /proc/self/status of a child that lost root or CAP_SYS_ADMIN.
TEST(GpuCaps, ChildWithoutPrivilegesGetsThePreflightTexts) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges for a child";
  const std::string no_root = "the worker is not running as root";
  const std::string no_cap = "the worker has no CAP_SYS_ADMIN (a containerised worker needs --cap-add=SYS_ADMIN)";
  struct Case {
    std::vector<std::string> wrapper;
    std::string blocker;
  };
  // The first wrapper gives up the root user. The other two stay root but take the capability out
  // of the bounding set, so executing the probe as root cannot bring it back. In the capsh case
  // the shell receives the probe path as $0 and the operations as "$@", and exec replaces the
  // shell with the probe.
  for (const auto& c :
       {Case{{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, no_root},
        Case{{"setpriv", "--inh-caps=-sys_admin", "--bounding-set=-sys_admin"}, no_cap},
        Case{{"capsh", "--drop=cap_sys_admin", "--", "-c", "exec \"$0\" \"$@\""}, no_cap}}) {
    tlvn::testing::CudaScenario s(nlohmann::json::object());
    const auto r = s.run({"preflight", "lock-refused"}, c.wrapper);
    EXPECT_EQ(r[0], tlvn::testing::ok(c.blocker)) << c.wrapper[0];
    // The refused persistence write is the last entry, which shows that the clock lock was not
    // attempted after it.
    EXPECT_EQ(r[1], (nlohmann::json{{"err", "could not enable persistence mode: Insufficient Permissions \u2014 " +
                                                c.blocker},
                                    {"writes", {"persist:0:1"}}}));
  }
}

}  // namespace
