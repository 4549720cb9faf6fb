/*
 * Runs memory tests and timed compute load on one CUDA device. Opening a session finds the device
 * by UUID, retains its primary context, loads the kernels and allocates device memory, recording
 * each resource in the session as it is taken so that a failure at a later step gives back the
 * earlier ones. Memory passes then work on the test buffers and a shared mismatch counter, while
 * the burn writes to its own output and tunes its iteration count from launch to launch. A move
 * hands all of this to the new session and leaves the old one empty.
 */
#include "gpu/test_session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "gpu/cuda_driver.hpp"
#include "gpu/test_kernels.hpp"
#include "util/text.hpp"

namespace tlvn::gpu {

namespace {

// Used both for the launch shape and for sizing the burn output, which holds one float per thread;
// the two have to agree.
constexpr unsigned kThreadsPerBlock = 256;
constexpr std::uint64_t kReservedBytes = 512 * kMiB;
// Both the least usable memory worth testing and the chunk size at which open stops halving.
constexpr std::uint64_t kMinBuffer = 64 * kMiB;
constexpr std::uint64_t kMaxChunk = 1024 * kMiB;
constexpr std::uint32_t kMaxBurnIterations = 0x400000;
constexpr cuda::CUdevice_attribute kMultiprocessorCount = 16;
constexpr cuda::CUjit_option kErrorLogBuffer = 5;
constexpr cuda::CUjit_option kErrorLogBufferSize = 6;
constexpr std::size_t kLogSize = 4096;

std::string uuid_text(const cuda::CUuuid& uuid) {
  std::string hex;
  // The cast keeps bytes of 0x80 and above from being formatted as negative numbers where char is
  // signed.
  for (char b : uuid.bytes) hex += fmt::format("{:02x}", static_cast<unsigned char>(b));
  return fmt::format("GPU-{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

}  // namespace

std::uint32_t adapt_burn_iterations(std::uint32_t iterations, double seconds) {
  // The floor on seconds avoids dividing by zero. For example, 256 iterations in 0.01 s ask for a
  // factor of 5, are held to 4 and give 1024; 1000 iterations in 0.1 s give 500.
  const double scale = std::clamp(0.05 / std::max(seconds, 1e-6), 0.25, 4.0);
  const double n = std::clamp(std::round(iterations * scale), 0.0, 4294967295.0);
  // One iteration scaled by 0.25 rounds to 0, and a count of 0 could never grow again by
  // multiplication.
  if (n == 0) return 1;
  return static_cast<std::uint32_t>(std::min(n, static_cast<double>(kMaxBurnIterations)));
}

// The default member values make this an empty session first, so the release inside the assignment
// does nothing.
GpuTestSession::GpuTestSession(GpuTestSession&& other) noexcept { *this = std::move(other); }

GpuTestSession& GpuTestSession::operator=(GpuTestSession&& other) noexcept {
  if (this == &other) return *this;
  // Frees what this session holds before its handles are overwritten.
  release();
  api_ = std::exchange(other.api_, nullptr);
  // Plain copies are enough for the device and the kernel handles: with its api_ cleared, the
  // other session releases nothing.
  device_ = other.device_;
  context_retained_ = std::exchange(other.context_retained_, false);
  module_ = std::exchange(other.module_, nullptr);
  fill_ = other.fill_;
  check_ = other.check_;
  burn_ = other.burn_;
  buffers_ = std::exchange(other.buffers_, {});
  burn_output_ = std::exchange(other.burn_output_, 0);
  counter_ = std::exchange(other.counter_, 0);
  multiprocessors_ = other.multiprocessors_;
  burn_grid_ = other.burn_grid_;
  burn_iterations_ = other.burn_iterations_;
  return *this;
}

GpuTestSession::~GpuTestSession() { release(); }

// Memory and module go before the context they live in. A null api_ marks an empty session, so a
// second call returns at once.
void GpuTestSession::release() noexcept {
  if (api_ == nullptr) return;
  for (const auto& [address, size] : buffers_) (void)api_->cuMemFree_v2(address);
  buffers_.clear();
  if (counter_ != 0) (void)api_->cuMemFree_v2(std::exchange(counter_, 0));
  if (burn_output_ != 0) (void)api_->cuMemFree_v2(std::exchange(burn_output_, 0));
  if (module_ != nullptr) (void)api_->cuModuleUnload(std::exchange(module_, nullptr));
  if (context_retained_) (void)api_->cuDevicePrimaryCtxRelease_v2(device_);
  context_retained_ = false;
  api_ = nullptr;
}

std::expected<GpuTestSession, std::string> GpuTestSession::open(const std::string& gpu_uuid, bool burn_in) {
  auto loaded = load_cuda_driver_api();
  if (!loaded) return std::unexpected(loaded.error());
  const CudaDriverApi& api = **loaded;
  auto check = [&](cuda::CUresult rc, std::string_view name) { return check_cu_result(api, rc, name); };

  int count = 0;
  if (auto r = check(api.cuDeviceGetCount(&count), "cuDeviceGetCount"); !r) return std::unexpected(r.error());
  std::optional<cuda::CUdevice> found;
  for (int ordinal = 0; ordinal < count && !found; ++ordinal) {
    cuda::CUdevice device = 0;
    cuda::CUuuid uuid{};
    // A device that cannot be queried is passed over, so it does not hide a match at a later
    // ordinal.
    if (api.cuDeviceGet(&device, ordinal) != cuda::CUDA_SUCCESS) continue;
    if (api.cuDeviceGetUuid(&uuid, device) != cuda::CUDA_SUCCESS) continue;
    if (util::iequals_ascii(uuid_text(uuid), gpu_uuid)) found = device;
  }
  if (!found) return std::unexpected("no CUDA device matches " + gpu_uuid);

  // From here on the session owns what it took; a failure drops it.
  GpuTestSession session(&api);
  session.device_ = *found;
  cuda::CUcontext context = nullptr;
  if (auto r = check(api.cuDevicePrimaryCtxRetain(&context, *found), "cuDevicePrimaryCtxRetain"); !r) {
    session.api_ = nullptr;
    return std::unexpected(r.error());
  }
  // Set only after the retain succeeded and before the next step can fail, so each retain is
  // paired with one release.
  session.context_retained_ = true;
  if (auto r = check(api.cuCtxSetCurrent(context), "cuCtxSetCurrent"); !r) return std::unexpected(r.error());
  (void)api.cuCtxSetLimit(0, 256);
  (void)api.cuCtxSetLimit(1, 4096);
  (void)api.cuCtxSetLimit(2, 4096);

  std::vector<char> log(kLogSize, '\0');
  cuda::CUjit_option options[] = {kErrorLogBuffer, kErrorLogBufferSize};
  // Values follow the order of the options. The size is itself stored in the pointer-sized slot,
  // not pointed to.
  void* values[] = {log.data(), reinterpret_cast<void*>(static_cast<std::uintptr_t>(kLogSize))};
  cuda::CUmodule module = nullptr;
  if (auto r = check(api.cuModuleLoadDataEx(&module, kTestKernelsPtx, 2, options, values), "cuModuleLoadDataEx"); !r) {
    // The log was zero-filled, so stripping trailing NULs leaves just the text the driver wrote.
    std::string text(log.data(), log.size());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return std::unexpected(r.error() + ": " + std::string(util::trim(util::lossy_utf8(text))));
  }
  session.module_ = module;
  // These names have to match the .entry names in the PTX text.
  for (auto [slot, name] : {std::pair{&session.fill_, "tlvn_fill"}, std::pair{&session.check_, "tlvn_check"},
                            std::pair{&session.burn_, "tlvn_burn"}}) {
    if (auto r = check(api.cuModuleGetFunction(slot, module, name), "cuModuleGetFunction"); !r) {
      return std::unexpected(r.error());
    }
  }
  int processors = 0;
  if (auto r = check(api.cuDeviceGetAttribute(&processors, kMultiprocessorCount, *found), "cuDeviceGetAttribute"); !r) {
    return std::unexpected(r.error());
  }
  session.multiprocessors_ = processors < 1 ? 1u : static_cast<std::uint32_t>(processors);
  const std::uint64_t grid = std::uint64_t{session.multiprocessors_} * 8;
  session.burn_grid_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(grid, UINT32_MAX));
  // Eight blocks of 256 threads with 4 bytes each make 8 KiB per multiprocessor: 100 of them need
  // 800 KiB.
  const std::uint64_t burn_bytes = grid * kThreadsPerBlock * 4;
  if (burn_in && burn_bytes >= kBurnInOutputLimit) {
    return std::unexpected(std::string("burn-in buffers exceed GPU_BURN_IN_VRAM_MIB"));
  }
  if (auto r = check(api.cuMemAlloc_v2(&session.burn_output_, burn_bytes), "cuMemAlloc"); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = check(api.cuMemAlloc_v2(&session.counter_, 8), "cuMemAlloc"); !r) return std::unexpected(r.error());

  // The free memory is read after the burn output and counter are allocated, so they are already
  // taken off it.
  if (!burn_in) {
    std::size_t free_bytes = 0;
    std::size_t total = 0;
    if (auto r = check(api.cuMemGetInfo_v2(&free_bytes, &total), "cuMemGetInfo"); !r) {
      return std::unexpected(r.error());
    }
    std::uint64_t usable = free_bytes > kReservedBytes ? free_bytes - kReservedBytes : 0;
    if (usable < kMinBuffer) {
      return std::unexpected(
          fmt::format("only {} MiB of VRAM free \u2014 too little to test", std::uint64_t{free_bytes} / kMiB));
    }
    // Whole MiB keep each buffer a multiple of the 4-byte word, since the chunk sizes are whole
    // MiB too.
    usable -= usable % kMiB;
    std::uint64_t chunk = kMaxChunk;
    // With 2600 MiB usable and no failures this takes 1024, 1024 and 552 MiB. A failed allocation
    // halves the chunk for the later ones as well; a failure at 64 MiB ends the search, which is
    // an error only if no buffer was obtained. A remainder under 64 MiB stays unused.
    while (usable >= kMinBuffer) {
      const std::uint64_t size = std::min(chunk, usable);
      cuda::CUdeviceptr address = 0;
      const cuda::CUresult rc = api.cuMemAlloc_v2(&address, size);
      if (rc == cuda::CUDA_SUCCESS) {
        session.buffers_.emplace_back(address, size);
        usable -= size;
      } else if (chunk > kMinBuffer) {
        chunk /= 2;
      } else if (session.buffers_.empty()) {
        return std::unexpected(check(rc, "cuMemAlloc").error());
      } else {
        break;
      }
    }
  }
  // Returned by move, so the local session is empty when its destructor runs.
  return session;
}

std::uint64_t GpuTestSession::total_bytes() const {
  std::uint64_t sum = 0;
  for (const auto& [address, size] : buffers_) sum += size;
  return sum;
}

// Success means only that the launch was queued; callers synchronize before they rely on its
// results.
std::expected<void, std::string> GpuTestSession::launch(cuda::CUfunction f, unsigned grid, void** params) {
  return check_cu_result(*api_,
                         api_->cuLaunchKernel(f, grid, 1, 1, kThreadsPerBlock, 1, 1, 0, nullptr, params, nullptr),
                         "cuLaunchKernel");
}

std::expected<std::uint64_t, std::string> GpuTestSession::memory_pass(std::uint32_t mode, std::uint32_t pattern) {
  // The check kernel only adds to the counter, so it is cleared first, as two 32-bit words.
  if (auto r = check_cu_result(*api_, api_->cuMemsetD32_v2(counter_, 0, 2), "cuMemsetD32"); !r) {
    return std::unexpected(r.error());
  }
  const unsigned grid = multiprocessors_ * 16;
  // All buffers are filled before the first is checked, so a write that strays into another buffer
  // can show up. The base restarts at 0 for each kernel, which makes both compute the same
  // expected word.
  for (cuda::CUfunction kernel : {fill_, check_}) {
    std::uint64_t base = 0;
    for (auto [address, size] : buffers_) {
      std::uint64_t words = size / 4;
      // The check kernel takes all six; the fill kernel declares only the first five, and the
      // driver reads as many as the kernel declares.
      void* params[] = {&address, &words, &base, &pattern, &mode, &counter_};
      if (auto r = launch(kernel, grid, params); !r) return std::unexpected(r.error());
      // Continues the word index across buffers: after a 1024 MiB buffer the next one starts at
      // 268435456.
      base += words;
    }
  }
  // The counter is final only once the queued kernels have finished.
  if (auto r = check_cu_result(*api_, api_->cuCtxSynchronize(), "cuCtxSynchronize"); !r) {
    return std::unexpected(r.error());
  }
  std::uint64_t mismatches = 0;
  if (auto r = check_cu_result(*api_, api_->cuMemcpyDtoH_v2(&mismatches, counter_, 8), "cuMemcpyDtoH"); !r) {
    return std::unexpected(r.error());
  }
  return mismatches;
}

std::expected<void, std::string> GpuTestSession::burn_for(std::chrono::nanoseconds duration) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // The deadline is tested between launches, so the last one may run past it; a duration of zero
  // launches nothing.
  while (Clock::now() - start < duration) {
    const auto t0 = Clock::now();
    std::uint32_t iterations = burn_iterations_;
    void* params[] = {&burn_output_, &iterations};
    if (auto r = launch(burn_, burn_grid_, params); !r) return r;
    // Waiting here makes the measured time cover the kernel's run and not just its queueing.
    if (auto r = check_cu_result(*api_, api_->cuCtxSynchronize(), "cuCtxSynchronize"); !r) return r;
    // Kept in the session, so a later call starts from the tuned count.
    burn_iterations_ =
        adapt_burn_iterations(burn_iterations_, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return {};
}

}  // namespace tlvn::gpu
