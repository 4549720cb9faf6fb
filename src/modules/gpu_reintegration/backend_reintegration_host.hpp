#pragma once
// The reintegration runs' view of the system over the process-wide GPU
// backend, the Xid journal, the GPU reservation registry, the CUDA test
// session and the real clocks.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "gpu/reintegration_host.hpp"

namespace tlvn::gpu {
class GpuBackend;
class XidJournal;
}  // namespace tlvn::gpu

namespace tlvn::telemetry {
class GpuReservationRegistry;
}

namespace tlvn::modules {

class BackendReintegrationHost final : public gpu::ReintegrationHost {
 public:
  // The registry is the command state's; the journal defaults to the process-wide one.
  BackendReintegrationHost(std::shared_ptr<gpu::GpuBackend> backend,
                           std::shared_ptr<telemetry::GpuReservationRegistry> registry,
                           gpu::XidJournal* journal = nullptr);

  std::expected<std::vector<std::uint32_t>, std::string> compute_process_pids(const std::string& gpu_uuid) override;
  std::expected<gpu::ThermalSample, std::string> thermal_sample(const std::string& gpu_uuid) override;
  gpu::EccCounts ecc_counts(const std::string& gpu_uuid) override;
  std::optional<std::string> driver_version() override;
  std::optional<std::string> boot_id() override;
  std::vector<std::uint64_t> xid_codes_between(const std::string& gpu_uuid, std::int64_t from_ms,
                                               std::int64_t to_ms) override;
  bool workload_holds_gpu(const std::string& gpu_uuid) override;
  void reserve_gpu(const std::string& gpu_uuid, const std::string& label, bool held) override;
  std::expected<std::unique_ptr<gpu::TestSession>, std::string> open_test_session(const std::string& gpu_uuid,
                                                                                  bool burn_in) override;
  std::uint32_t process_id() override;
  std::int64_t now_ms() override;
  std::chrono::nanoseconds monotonic_now() override;
  void sleep(std::chrono::nanoseconds duration) override;

  // The backend's index of the GPU (MIG instances never match); cached under
  // the text exactly as given, so each spelling is looked up once.
  [[nodiscard]] std::optional<std::uint32_t> resolve_gpu_index(const std::string& gpu_uuid);

 private:
  struct KnownGpu {
    std::uint32_t index = 0;
    std::string uuid;  // as the backend spells it
  };
  [[nodiscard]] std::optional<KnownGpu> resolve(const std::string& gpu_uuid);
  // The backend's own spelling of a GPU it knows, else the text unchanged:
  // NVML and the Xid journal key GPUs by their exact text, the controller may
  // write it in another letter case.
  [[nodiscard]] std::string backend_spelling(const std::string& gpu_uuid);

  std::shared_ptr<gpu::GpuBackend> backend_;
  std::shared_ptr<telemetry::GpuReservationRegistry> registry_;
  gpu::XidJournal& journal_;
  std::mutex cache_mutex_;
  std::map<std::string, KnownGpu> index_cache_;
};

}  // namespace tlvn::modules
