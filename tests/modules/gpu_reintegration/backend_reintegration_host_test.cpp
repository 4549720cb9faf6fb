// The reintegration host over a scripted GPU backend, a reservation registry
// on a hand-moved clock and an Xid journal of its own.
#include "modules/gpu_reintegration/backend_reintegration_host.hpp"

#include <gtest/gtest.h>

#include "gpu/gpu_backend.hpp"
#include "gpu/xid_journal.hpp"
#include "telemetry/gpu_reservations.hpp"

namespace {

using namespace std::chrono_literals;
using tlvn::gpu::GpuHealthSample;
using tlvn::gpu::GpuInventoryEntry;
using tlvn::gpu::GpuResult;
using tlvn::modules::BackendReintegrationHost;

constexpr const char* kGpu0 = "GPU-0a1b2c3d-0000-1111-2222-333344445555";
// The same UUID as kGpu0 with its hex digits in upper case, for checking that spelling does not
// matter to the host.
constexpr const char* kGpu0Upper = "GPU-0A1B2C3D-0000-1111-2222-333344445555";
constexpr const char* kMig = "MIG-0a1b2c3d-0000-1111-2222-999999999999";
constexpr const char* kGpu1 = "GPU-ffff0000-0000-1111-2222-333344445555";

// Answers only to its own spelling of each UUID, as NVML and the journal do.
class ScriptedBackend final : public tlvn::gpu::GpuBackend {
 public:
  std::string name() const override { return "nvidia"; }
  GpuResult<std::uint32_t> device_count() const override { return 2u; }
  std::optional<std::string> driver_version() const override { return driver; }
  GpuResult<std::vector<tlvn::gpu::GpuStats>> stats() const override { return {}; }
  // The order is chosen to mislead a careless lookup: a MIG entry that shares index 0 with kGpu0
  // comes first, then an entry without a UUID. Calls are counted to make the host's cache visible.
  GpuResult<std::vector<GpuInventoryEntry>> inventory() const override {
    ++inventory_calls;
    GpuInventoryEntry mig;
    mig.index = 0;
    mig.gpu_uuid = kMig;
    mig.gpu_uuid_kind = "mig";
    GpuInventoryEntry gpu0;
    gpu0.index = 0;
    gpu0.gpu_uuid = kGpu0;
    gpu0.gpu_uuid_kind = "physical";
    GpuInventoryEntry no_uuid;
    no_uuid.index = 3;
    no_uuid.gpu_uuid_kind = "physical";
    GpuInventoryEntry gpu1;
    gpu1.index = 1;
    gpu1.gpu_uuid = kGpu1;
    gpu1.gpu_uuid_kind = "physical";
    return std::vector{mig, no_uuid, gpu0, gpu1};
  }
  GpuResult<std::vector<tlvn::gpu::ThrottleSample>> throttle_samples(const std::vector<std::uint32_t>&) const override {
    return {};
  }
  // The values follow from the index, so a result shows which GPU was asked: index 1 gives 11
  // corrected, 1 uncorrected and a pending retirement. An empty list throws in at.
  GpuResult<std::vector<GpuHealthSample>> health_samples(const std::vector<std::uint32_t>& indices) const override {
    GpuHealthSample s;
    s.gpu_index = indices.at(0);
    s.ecc_corrected_aggregate = 10 + indices.at(0);
    s.ecc_uncorrected_aggregate = indices.at(0);
    s.retired_pages_pending = indices.at(0) == 1;
    return std::vector{s};
  }
  // Compares the exact spelling, so the upper-case UUID fails here unless the host first swaps it
  // for the one in the inventory.
  GpuResult<std::vector<std::uint32_t>> compute_pids(const std::string& uuid) const override {
    if (uuid != kGpu0) return std::unexpected(std::string("Not Found"));
    return std::vector<std::uint32_t>{77};
  }
  GpuResult<tlvn::gpu::ThermalSample> thermal_sample(const std::string& uuid) const override {
    if (uuid != kGpu0) return std::unexpected(std::string("Not Found"));
    return tlvn::gpu::ThermalSample{71.0, 65.0, 300.0, 0x40};
  }
  GpuResult<std::vector<tlvn::gpu::GpuDetails>> details() const override { return {}; }
  std::optional<tlvn::gpu::BenchGpuTelemetry> bench_telemetry(std::uint32_t) const override { return std::nullopt; }
  std::optional<tlvn::gpu::PcieLink> pcie_link(std::uint32_t) const override { return std::nullopt; }
  GpuResult<void> set_persistence_mode(std::uint32_t, bool) override { return {}; }
  GpuResult<void> lock_clocks(std::uint32_t, std::uint32_t, std::uint32_t) override { return {}; }
  GpuResult<void> reset_clocks(std::uint32_t) override { return {}; }
  GpuResult<void> set_power_limit(std::uint32_t, std::uint32_t) override { return {}; }

  std::optional<std::string> driver = "550.54.14";
  // Mutable because inventory is const and still has to count.
  mutable int inventory_calls = 0;
};

struct Fixture {
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  // The registry's clock reads this member through this, so a test moves time by assigning to it.
  // A Fixture must not be copied or moved, or the clock would keep reading the old object.
  std::chrono::steady_clock::time_point now{1000s};
  std::shared_ptr<tlvn::telemetry::GpuReservationRegistry> registry =
      std::make_shared<tlvn::telemetry::GpuReservationRegistry>([this] { return now; });
  tlvn::gpu::XidJournal journal{std::string("boot-7")};
  // Declared last, since it is built from the backend, registry and journal above.
  BackendReintegrationHost host{backend, registry, &journal};
};

// Inventory calls are traced one by one: the upper-case spelling costs one and its repeat none,
// then kGpu0, kGpu1, the MIG and the two unknown lookups cost one each, six in total.
TEST(BackendReintegrationHost, ResolvesIgnoringCaseAndCachesEachSpelling) {
  Fixture f;
  EXPECT_EQ(f.host.resolve_gpu_index(kGpu0Upper), 0u);
  EXPECT_EQ(f.backend->inventory_calls, 1);
  EXPECT_EQ(f.host.resolve_gpu_index(kGpu0Upper), 0u);
  EXPECT_EQ(f.backend->inventory_calls, 1);
  EXPECT_EQ(f.host.resolve_gpu_index(kGpu0), 0u);  // a spelling of its own in the cache
  EXPECT_EQ(f.backend->inventory_calls, 2);
  EXPECT_EQ(f.host.resolve_gpu_index(kGpu1), 1u);
  // The MIG is in the inventory with index 0, yet it does not resolve: only physical entries
  // count.
  EXPECT_EQ(f.host.resolve_gpu_index(kMig), std::nullopt);
  EXPECT_EQ(f.host.resolve_gpu_index("GPU-unknown"), std::nullopt);
  EXPECT_EQ(f.host.resolve_gpu_index("GPU-unknown"), std::nullopt);  // misses are asked again
  EXPECT_EQ(f.backend->inventory_calls, 6);
}

TEST(BackendReintegrationHost, ReadsReachTheGpuInAnySpelling) {
  Fixture f;
  EXPECT_EQ(f.host.compute_process_pids(kGpu0Upper), (std::vector<std::uint32_t>{77}));
  const auto t = f.host.thermal_sample(kGpu0Upper);
  ASSERT_TRUE(t);
  // The scripted sample starts with 71.0 and 65.0; the host reports the second as its temperature.
  EXPECT_EQ(t->temperature, 65.0);
  EXPECT_EQ(t->throttle_bits, 0x40u);
  // A GPU the backend does not know: its error text, unchanged.
  EXPECT_EQ(f.host.compute_process_pids("GPU-unknown"), std::unexpected(std::string("Not Found")));

  f.journal.with_state([](tlvn::gpu::XidJournalState& s) {
    s.record_xid(kGpu0, 79, 5000);
    s.record_xid(kGpu0, 48, 9000);
    s.record_xid(kGpu1, 13, 6000);
    return 0;
  });
  // Both ends of the range are included: 5000 is in, and 9000 appears only once the end reaches
  // it. Code 13 lies within the time range but belongs to the other GPU.
  EXPECT_EQ(f.host.xid_codes_between(kGpu0Upper, 5000, 8999), (std::vector<std::uint64_t>{79}));
  EXPECT_EQ(f.host.xid_codes_between(kGpu0, 5000, 9000), (std::vector<std::uint64_t>{79, 48}));
  EXPECT_EQ(f.host.boot_id(), "boot-7");
}

TEST(BackendReintegrationHost, EccCountsComeFromTheFirstHealthRecord) {
  Fixture f;
  const auto e = f.host.ecc_counts(kGpu1);
  EXPECT_EQ(e.corrected, 11u);
  EXPECT_EQ(e.uncorrected, 1u);
  EXPECT_EQ(e.retired_pending, true);
  // A UUID that does not resolve leaves the three fields empty, which is different from a count of
  // zero.
  const auto none = f.host.ecc_counts(kMig);
  EXPECT_FALSE(none.corrected || none.uncorrected || none.retired_pending);
}

TEST(BackendReintegrationHost, DriverVersionEmptyCountsAsNone) {
  Fixture f;
  EXPECT_EQ(f.host.driver_version(), "550.54.14");
  f.backend->driver = "";
  EXPECT_EQ(f.host.driver_version(), std::nullopt);
}

// A release does not free the GPU at once. The reservation is stamped at 1000 s and then looked at
// from three points in time around the limit.
TEST(BackendReintegrationHost, WorkloadHoldsTheGpuUntilSixtySecondsAfterRelease) {
  Fixture f;
  f.registry->put("container-x", {0}, false);
  EXPECT_TRUE(f.host.workload_holds_gpu(kGpu0Upper));
  EXPECT_FALSE(f.host.workload_holds_gpu(kGpu1));
  f.registry->stamp("container-x");
  struct Case {
    std::chrono::seconds after_release;
    bool held;
  };
  // The limit itself still counts as held: 60 s is true, 61 s is false.
  for (const auto& c : {Case{59s, true}, Case{60s, true}, Case{61s, false}}) {
    const auto released_at = std::chrono::steady_clock::time_point{1000s};
    f.now = released_at + c.after_release;
    EXPECT_EQ(f.host.workload_holds_gpu(kGpu0), c.held) << c.after_release.count();
  }
  // The runs' own reservations never count.
  f.registry->put("tlvn-reintegration-torture-" + std::string(kGpu1) + "-0", {1}, true);
  // GPU 1 has a reservation now, but its label begins with tlvn-reintegration-, so it is passed
  // over.
  EXPECT_FALSE(f.host.workload_holds_gpu(kGpu1));
  EXPECT_FALSE(f.host.workload_holds_gpu(kMig));
}

TEST(BackendReintegrationHost, ReservationsGoUnderTheLabel) {
  Fixture f;
  f.host.reserve_gpu(kGpu0Upper, "tlvn-reintegration-burn-in-x-0", true);
  // An unknown GPU has no index to reserve, so nothing is stored, and the registry below holds one
  // entry, not two.
  f.host.reserve_gpu("GPU-unknown", "tlvn-reintegration-burn-in-y-1", true);
  auto entries = f.registry->entries_for_tests();
  ASSERT_EQ(entries.size(), 1u);
  const auto& r = entries.at("tlvn-reintegration-burn-in-x-0");
  EXPECT_EQ(r.gpu_indices, (std::vector<std::uint32_t>{0}));
  EXPECT_TRUE(r.outside_docker);
  EXPECT_FALSE(r.released_at);
  // Releasing needs no known GPU. The entry stays under its label and receives the registry
  // clock's current time as released_at.
  f.host.reserve_gpu("GPU-whatever", "tlvn-reintegration-burn-in-x-0", false);  // the label alone decides
  EXPECT_EQ(f.registry->entries_for_tests().at("tlvn-reintegration-burn-in-x-0").released_at, f.now);
}

TEST(BackendReintegrationHost, MonotonicClockStartsNearZeroAndNeverGoesBack) {
  Fixture f;
  const auto a = f.host.monotonic_now();
  const auto b = f.host.monotonic_now();
  EXPECT_GE(a.count(), 0);
  // Two readings may fall on the same tick, so equal values are allowed.
  EXPECT_GE(b, a);
  EXPECT_GT(f.host.now_ms(), 0);
}

}  // namespace
