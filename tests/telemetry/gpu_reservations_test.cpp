/*
 * Drives the GPU reservation registry with a hand-moved steady clock, so expiry is checked to the
 * millisecond without sleeping. Reservations enter through put or reserve_container and get a
 * release time from stamp or from the Docker reconciliation. Once more than 60 s have passed since
 * the release, reserved_gpu_indices drops the entry; without a release time an entry does not
 * expire.
 */
#include "telemetry/gpu_reservations.hpp"

#include <gtest/gtest.h>

namespace tlvn::telemetry {
namespace {

using namespace std::chrono_literals;

struct Clock {
  std::chrono::steady_clock::time_point now{std::chrono::steady_clock::time_point{} + 1000h};
  // The returned function reads now through this, so the Clock must outlive the registry; each
  // test declares it first.
  GpuReservationRegistry::Clock fn() {
    return [this] { return now; };
  }
};

TEST(GpuReservations, AReleasedReservationHoldsFor60SecondsExactlyIncluded) {
  Clock clock;
  GpuReservationRegistry reg(clock.fn());
  reg.put("infer-a", {1, 2}, false);
  EXPECT_EQ(reg.reserved_gpu_indices(), (std::set<std::uint32_t>{1, 2}));
  reg.stamp("infer-a");
  clock.now += 59s;
  EXPECT_EQ(reg.reserved_gpu_indices().size(), 2u);
  clock.now += 1s;  // exactly 60 s
  EXPECT_EQ(reg.reserved_gpu_indices().size(), 2u);
  EXPECT_TRUE(reg.workload_holds_gpu(1));
  clock.now += 1ms;
  EXPECT_FALSE(reg.workload_holds_gpu(1));
  EXPECT_EQ(reg.entries_for_tests().size(), 1u);  // the holder scan erases nothing
  EXPECT_TRUE(reg.reserved_gpu_indices().empty());
  EXPECT_TRUE(reg.entries_for_tests().empty());
}

TEST(GpuReservations, StampKeepsTheFirstReleaseAndPutReactivates) {
  Clock clock;
  GpuReservationRegistry reg(clock.fn());
  reg.stamp("unknown");
  EXPECT_TRUE(reg.entries_for_tests().empty());
  reg.put("infer-a", {0}, false);
  reg.put("infer-a", {0}, false);
  EXPECT_EQ(reg.entries_for_tests().size(), 1u);
  reg.stamp("infer-a");
  clock.now += 30s;
  // The second stamp must not restart the hold: counted from here only 31 s would pass, and GPU 0
  // would still be reserved.
  reg.stamp("infer-a");
  clock.now += 31s;  // 61 s after the first stamp
  EXPECT_TRUE(reg.reserved_gpu_indices().empty());
  reg.put("infer-b", {3}, true);
  reg.stamp("infer-b");
  // Putting the name again clears its release, so GPU 3 is still held after 120 s, twice the hold.
  reg.put("infer-b", {3}, true);
  clock.now += 120s;
  EXPECT_EQ(reg.reserved_gpu_indices(), (std::set<std::uint32_t>{3}));
}

TEST(GpuReservations, ReintegrationRunsCountAsReservedButNotAsWorkloads) {
  Clock clock;
  GpuReservationRegistry reg(clock.fn());
  reg.put("tlvn-reintegration-GPU-1", {4}, true);
  EXPECT_EQ(reg.reserved_gpu_indices(), (std::set<std::uint32_t>{4}));
  EXPECT_FALSE(reg.workload_holds_gpu(4));
}

TEST(GpuReservations, DockerReconciliationReleasesStoppedContainersOnly) {
  Clock clock;
  GpuReservationRegistry reg(clock.fn());
  reg.reserve_container("c1", {0});
  reg.reserve_container("c2", {1});
  // An empty GPU list creates no entry.
  reg.reserve_container("c3", {});
  reg.put("host-engine", {2}, true);
  auto unknown = reg.release_stopped_containers({"c2", "c9"});
  EXPECT_EQ(unknown, std::vector<std::string>{"c9"});
  auto entries = reg.entries_for_tests();
  EXPECT_TRUE(entries.at("c1").released_at.has_value());
  EXPECT_FALSE(entries.at("c2").released_at.has_value());
  EXPECT_FALSE(entries.at("host-engine").released_at.has_value());
  EXPECT_FALSE(entries.contains("c3"));
}

}  // namespace
}  // namespace tlvn::telemetry
