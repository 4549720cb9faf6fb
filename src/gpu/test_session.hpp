#pragma once
// One GPU test on one GPU: the retained primary context, the kernel module,
// the memory-test buffers and the burn output. Every operation runs on the
// thread that opened the session, since the context is current only there.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "gpu/cuda_api.hpp"

namespace tlvn::gpu {

struct CudaDriverApi;

inline constexpr std::uint64_t kMiB = 1024ull * 1024;
// The burn output may not reach this size (multiprocessors x 8 KiB).
inline constexpr std::uint64_t kBurnInOutputLimit = 256 * kMiB;

// What a torture or burn-in run does with an open session; the runs' tests
// hand in scripted sessions.
class TestSession {
 public:
  virtual ~TestSession() = default;
  [[nodiscard]] virtual std::uint64_t total_bytes() const = 0;
  // Fills and checks every buffer; the number of words that read back wrong.
  [[nodiscard]] virtual std::expected<std::uint64_t, std::string> memory_pass(std::uint32_t mode,
                                                                              std::uint32_t pattern) = 0;
  // Keeps the GPU busy for `duration` in launches of about 50 ms each.
  [[nodiscard]] virtual std::expected<void, std::string> burn_for(std::chrono::nanoseconds duration) = 0;
};

class GpuTestSession final : public TestSession {
 public:
  GpuTestSession(const GpuTestSession&) = delete;
  GpuTestSession& operator=(const GpuTestSession&) = delete;
  GpuTestSession(GpuTestSession&&) noexcept;
  GpuTestSession& operator=(GpuTestSession&&) noexcept;
  ~GpuTestSession();

  // Opens the device whose "GPU-..." UUID equals `gpu_uuid` (ignoring ASCII
  // case). A burn-in session allocates no memory-test buffers.
  [[nodiscard]] static std::expected<GpuTestSession, std::string> open(const std::string& gpu_uuid, bool burn_in);

  [[nodiscard]] std::uint64_t total_bytes() const override;
  [[nodiscard]] std::expected<std::uint64_t, std::string> memory_pass(std::uint32_t mode,
                                                                      std::uint32_t pattern) override;
  [[nodiscard]] std::expected<void, std::string> burn_for(std::chrono::nanoseconds duration) override;

  [[nodiscard]] std::uint32_t burn_iterations() const { return burn_iterations_; }
  [[nodiscard]] const std::vector<std::pair<cuda::CUdeviceptr, std::uint64_t>>& buffers() const { return buffers_; }

 private:
  explicit GpuTestSession(const CudaDriverApi* api) : api_(api) {}
  void release() noexcept;
  [[nodiscard]] std::expected<void, std::string> launch(cuda::CUfunction f, unsigned grid, void** params);

  const CudaDriverApi* api_ = nullptr;
  cuda::CUdevice device_ = 0;
  bool context_retained_ = false;
  cuda::CUmodule module_ = nullptr;
  cuda::CUfunction fill_ = nullptr;
  cuda::CUfunction check_ = nullptr;
  cuda::CUfunction burn_ = nullptr;
  std::vector<std::pair<cuda::CUdeviceptr, std::uint64_t>> buffers_;
  cuda::CUdeviceptr burn_output_ = 0;
  cuda::CUdeviceptr counter_ = 0;
  std::uint32_t multiprocessors_ = 1;
  std::uint32_t burn_grid_ = 8;
  std::uint32_t burn_iterations_ = 256;
};

// The next iteration count after a launch of `iterations` took `seconds`:
// aims at 50 ms per launch, at most a factor of 4 per step, 1 ... 4194304.
[[nodiscard]] std::uint32_t adapt_burn_iterations(std::uint32_t iterations, double seconds);

}  // namespace tlvn::gpu
