/*
 * Feeds canned GPU readings to the code under test through the ordinary backend interface. Counts,
 * stats and throttle readings sit in separate queues, each advanced only by its own read, so a
 * skipped read shifts that queue against the others. Inventory and health stay fixed until set
 * again. One mutex guards all of it, because reads may come from a pool thread while the test sets
 * scripts or polls the read counter.
 */
#pragma once
// A GpuBackend whose reads follow a script set by the test: each read takes
// the next scripted value and the last one repeats. Writes are refused.
#include <deque>
#include <functional>
#include <mutex>

#include "gpu/gpu_backend.hpp"

namespace tlvn::testing {

class ScriptedGpuBackend final : public gpu::GpuBackend {
 public:
  template <class T>
  using Script = std::deque<gpu::GpuResult<T>>;

  // Replaces the whole script, including values not yet read. A script of one value is a constant
  // answer.
  void script_count(Script<std::uint32_t> s) { std::lock_guard l(mu_); count_ = std::move(s); }
  void script_stats(Script<std::vector<gpu::GpuStats>> s) { std::lock_guard l(mu_); stats_ = std::move(s); }
  void script_throttle(Script<std::vector<gpu::ThrottleSample>> s) { std::lock_guard l(mu_); throttle_ = std::move(s); }
  void set_inventory(std::vector<gpu::GpuInventoryEntry> inv) { std::lock_guard l(mu_); inventory_ = std::move(inv); }
  void set_health(std::vector<gpu::GpuHealthSample> h) { std::lock_guard l(mu_); health_ = std::move(h); }
  // Counts failed and repeated reads too, so a test can use it to see how far a task has run after
  // its script is used up.
  [[nodiscard]] std::size_t stats_reads() const { std::lock_guard l(mu_); return stats_reads_; }

  std::string name() const override { return "nvidia"; }
  // Called on each device_count before it answers (on the caller's thread).
  void on_count(std::function<void()> hook) { std::lock_guard l(mu_); count_hook_ = std::move(hook); }
  gpu::GpuResult<std::uint32_t> device_count() const override {
    // The hook is copied under the lock but called without it: the mutex is not recursive, and a
    // hook that calls back into this object would otherwise lock it twice. A count script set by
    // the hook already applies to this read.
    std::function<void()> hook;
    {
      std::lock_guard l(mu_);
      hook = count_hook_;
    }
    if (hook) hook();
    return next(count_, gpu::GpuResult<std::uint32_t>(0u));
  }
  std::optional<std::string> driver_version() const override { return "550.54"; }
  gpu::GpuResult<std::vector<gpu::GpuStats>> stats() const override {
    std::lock_guard l(mu_);
    ++stats_reads_;
    // The lock is already held for the counter, so this must be next_locked; next would lock the
    // same mutex again.
    return next_locked(stats_, gpu::GpuResult<std::vector<gpu::GpuStats>>{});
  }
  gpu::GpuResult<std::vector<gpu::GpuInventoryEntry>> inventory() const override {
    std::lock_guard l(mu_);
    return inventory_;
  }
  // The requested indices are ignored; the script alone decides which GPUs appear.
  gpu::GpuResult<std::vector<gpu::ThrottleSample>> throttle_samples(const std::vector<std::uint32_t>&) const override {
    return next(throttle_, gpu::GpuResult<std::vector<gpu::ThrottleSample>>{});
  }
  gpu::GpuResult<std::vector<gpu::GpuHealthSample>> health_samples(const std::vector<std::uint32_t>& idx) const override {
    std::lock_guard l(mu_);
    std::vector<gpu::GpuHealthSample> out;
    for (const auto& h : health_) {
      // Results follow the order given to set_health, and a requested index without a sample is
      // left out rather than reported as an error.
      if (std::find(idx.begin(), idx.end(), h.gpu_index) != idx.end()) out.push_back(h);
    }
    return out;
  }
  gpu::GpuResult<std::vector<std::uint32_t>> compute_pids(const std::string&) const override { return {}; }
  gpu::GpuResult<gpu::ThermalSample> thermal_sample(const std::string&) const override { return {}; }
  gpu::GpuResult<std::vector<gpu::GpuDetails>> details() const override { return {}; }
  std::optional<gpu::BenchGpuTelemetry> bench_telemetry(std::uint32_t) const override { return std::nullopt; }
  std::optional<gpu::PcieLink> pcie_link(std::uint32_t) const override { return std::nullopt; }
  gpu::GpuResult<void> set_persistence_mode(std::uint32_t, bool) override { return std::unexpected("refused"); }
  gpu::GpuResult<void> lock_clocks(std::uint32_t, std::uint32_t, std::uint32_t) override {
    return std::unexpected("refused");
  }
  gpu::GpuResult<void> reset_clocks(std::uint32_t) override { return std::unexpected("refused"); }
  gpu::GpuResult<void> set_power_limit(std::uint32_t, std::uint32_t) override { return std::unexpected("refused"); }

 private:
  template <class T>
  T next(std::deque<T>& script, T fallback) const {
    std::lock_guard l(mu_);
    return next_locked(script, std::move(fallback));
  }
  template <class T>
  static T next_locked(std::deque<T>& script, T fallback) {
    if (script.empty()) return fallback;
    // The last value is copied and kept, since removing it would make later reads return the
    // fallback. A script of 1, 2 therefore reads 1, 2, 2, and so on.
    if (script.size() == 1) return script.front();
    T v = std::move(script.front());
    script.pop_front();
    return v;
  }

  mutable std::mutex mu_;
  // Mutable because the interface's reads are const, yet each one may take a value off its script.
  mutable Script<std::uint32_t> count_;
  mutable Script<std::vector<gpu::GpuStats>> stats_;
  mutable Script<std::vector<gpu::ThrottleSample>> throttle_;
  std::vector<gpu::GpuInventoryEntry> inventory_;
  std::vector<gpu::GpuHealthSample> health_;
  mutable std::size_t stats_reads_ = 0;
  std::function<void()> count_hook_;
};

inline gpu::GpuStats gpu_at(std::uint32_t index, double temperature) {
  gpu::GpuStats s;
  s.index = index;
  s.name = "NVIDIA GPU";
  s.temperature = temperature;
  s.clock_sm_mhz = 1200;
  return s;
}

}  // namespace tlvn::testing
