/*
 * Checks which single reason the privilege preflight gives for refusing hardware control, or that
 * it gives none. Each table row supplies the text of a process status file and the answer to the
 * device count; the test writes the file into a fresh folder, wraps the count in a stub backend
 * and compares the returned text. Rows that fail an early check keep a usable GPU count, so the
 * reason can come from that check alone.
 */
#include "gpu/hwctl_privileges.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace {

using namespace tlvn::gpu;

// Only the device count matters to the preflight.
class CountingBackend final : public GpuBackend {
 public:
  // The count may also be an error, which stands for an NVML that could not be used.
  explicit CountingBackend(GpuResult<std::uint32_t> count) : count_(std::move(count)) {}
  std::string name() const override { return "nvidia"; }
  GpuResult<std::uint32_t> device_count() const override { return count_; }
  std::optional<std::string> driver_version() const override { return std::nullopt; }
  // Empty braces make a successful result with a default value, so these overrides satisfy the
  // interface without reporting failures.
  GpuResult<std::vector<GpuStats>> stats() const override { return {}; }
  GpuResult<std::vector<GpuInventoryEntry>> inventory() const override { return {}; }
  GpuResult<std::vector<ThrottleSample>> throttle_samples(const std::vector<std::uint32_t>&) const override {
    return {};
  }
  GpuResult<std::vector<GpuHealthSample>> health_samples(const std::vector<std::uint32_t>&) const override {
    return {};
  }
  GpuResult<std::vector<std::uint32_t>> compute_pids(const std::string&) const override { return {}; }
  GpuResult<ThermalSample> thermal_sample(const std::string&) const override { return {}; }
  GpuResult<std::vector<GpuDetails>> details() const override { return {}; }
  std::optional<BenchGpuTelemetry> bench_telemetry(std::uint32_t) const override { return std::nullopt; }
  std::optional<PcieLink> pcie_link(std::uint32_t) const override { return std::nullopt; }
  GpuResult<void> set_persistence_mode(std::uint32_t, bool) override { return {}; }
  GpuResult<void> lock_clocks(std::uint32_t, std::uint32_t, std::uint32_t) override { return {}; }
  GpuResult<void> reset_clocks(std::uint32_t) override { return {}; }
  GpuResult<void> set_power_limit(std::uint32_t, std::uint32_t) override { return {}; }

 private:
  GpuResult<std::uint32_t> count_;
};

constexpr const char* kNotRoot = "the worker is not running as root";
constexpr const char* kNoCap = "the worker has no CAP_SYS_ADMIN (a containerised worker needs --cap-add=SYS_ADMIN)";

struct Case {
  std::optional<std::string> status;  // none: no status file
  GpuResult<std::uint32_t> count;
  // Absent means that the preflight finds nothing in the way.
  std::optional<std::string> reason;
};

TEST(HwctlPrivileges, ChecksRootThenCapabilityThenNvmlThenGpus) {
  // Ends in a newline so that a CapEff line can be appended; used alone, it is root with no
  // capability line, which counts as lacking the capability.
  const std::string root_ids = "Name:\tw\nUid:\t0\t0\t0\t0\n";
  // The second Uid number is the effective id, so a lone "0" is not enough. CAP_SYS_ADMIN is bit
  // 21, mask 0x200000: that mask alone passes, while a80425fb has the bit clear. A hex value that
  // does not parse counts as no capability.
  const std::vector<Case> cases = {
      {std::nullopt, 2u, kNotRoot},
      {"Uid:\t1000\t1000\t1000\t1000\nCapEff:\t000001ffffffffff\n", 2u, kNotRoot},
      {"Uid:\t0\t1000\t0\t0\nCapEff:\t000001ffffffffff\n", 2u, kNotRoot},  // the effective id counts
      {"Uid:\t0\n", 2u, kNotRoot},
      {"Uid:\t1000\t0\t0\t0\nCapEff:\t0000000000200000\n", 2u, std::nullopt},
      {(root_ids + "CapEff:\t00000000a80425fb\n"), 2u, kNoCap},  // a default container set
      {root_ids, 2u, kNoCap},
      {(root_ids + "CapEff:\tzz\n"), 2u, kNoCap},
      {(root_ids + "CapEff:\t+0000000000200000\n"), 2u, std::nullopt},
      {(root_ids + "CapEff:\t000001ffffffffff\n"), std::unexpected(std::string("NVIDIA driver is not loaded")),
       "NVML is unavailable: NVIDIA driver is not loaded"},
      {(root_ids + "CapEff:\t000001ffffffffff\n"), 0u, "no NVML-capable GPU on this node"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    tlvn::testing::TempDir dir;
    const auto file = dir / "status";
    // Without a status text the path stays missing, which the preflight treats as not being root.
    if (cases[i].status) tlvn::testing::write_text(file, *cases[i].status);
    CountingBackend backend(cases[i].count);
    EXPECT_EQ(check_hwctl_privileges(backend, file), cases[i].reason) << "case " << i;
  }
}

}  // namespace
