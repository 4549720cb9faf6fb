/*
 * Measures copy speed to and from each requested GPU. A run opens its own library handle, resolves
 * its entry points, initialises the driver and lists the devices by normalised PCI bus id; a
 * failure in any of the first three, or in the device count, ends the whole run. Each request is
 * then matched to a device and measured in turn, with its failure kept in its own result. The
 * coroutine at the end moves this blocking work off the caller's thread.
 */
#include "gpu/cuda_bandwidth.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>

#include "core/runtime.hpp"
#include "gpu/cuda_driver.hpp"
#include "util/text.hpp"

namespace tlvn::gpu {

namespace {

// The entry points of one run, all required, resolved in this order.
#define TLVN_BANDWIDTH_ENTRY_POINTS(X) \
  X(cuInit)                            \
  X(cuDeviceGetCount)                  \
  X(cuDeviceGet)                       \
  X(cuDeviceGetPCIBusId)               \
  X(cuDevicePrimaryCtxRetain)          \
  X(cuDevicePrimaryCtxRelease_v2)      \
  X(cuCtxSetCurrent)                   \
  X(cuCtxSynchronize)                  \
  X(cuMemAlloc_v2)                     \
  X(cuMemAllocHost_v2)                 \
  X(cuMemFree_v2)                      \
  X(cuMemFreeHost)                     \
  X(cuMemcpyHtoD_v2)                   \
  X(cuMemcpyDtoH_v2)

// The entry-point list is expanded twice, here into typed fields and later into the lookups, so a
// name added to the list gets both. The pointers are valid only while the run's Library is alive.
struct BandwidthApi {
#define TLVN_BANDWIDTH_FIELD(name) cuda::name##_fn name = nullptr;
  TLVN_BANDWIDTH_ENTRY_POINTS(TLVN_BANDWIDTH_FIELD)
#undef TLVN_BANDWIDTH_FIELD
};

class Library {
 public:
  // Takes over a handle from a successful open_libcuda(). The destructor closes it on every way
  // out of a run, and copying is deleted because two owners would close it twice.
  explicit Library(void* handle) : handle_(handle) {}
  ~Library() { dlclose(handle_); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  [[nodiscard]] void* get() const { return handle_; }

 private:
  void* handle_;
};

constexpr std::size_t kBusIdBuffer = 32;

struct CudaDevice {
  std::string bus_id;  // normalised
  cuda::CUdevice device = 0;
};

// The highest link generation and width seen for one GPU.
class LinkSampler {
 public:
  LinkSampler(const GpuBackend& backend, std::uint32_t index) : backend_(backend), index_(index) {}
  void sample() {
    // A failed query is skipped, so one missing sample does not spoil the measurement; if none
    // succeeds, seen() stays empty.
    const auto link = backend_.pcie_link(index_);
    if (!link) return;
    if (!seen_) {
      seen_ = *link;
    } else {
      // The two halves are raised separately: samples (3, 16) and (4, 8) give (4, 16), a pair that
      // no single sample need have shown.
      seen_->first = std::max(seen_->first, link->first);
      seen_->second = std::max(seen_->second, link->second);
    }
  }
  [[nodiscard]] std::optional<PcieLink> seen() const { return seen_; }

 private:
  const GpuBackend& backend_;
  std::uint32_t index_;
  std::optional<PcieLink> seen_;
};

// Twenty copies of 268435456 bytes are about 5.369 GB, so 0.25 s gives 21.47, rounded to 21.5. The
// caller has already ruled out zero seconds.
double rate_gbps(double seconds) {
  const double rate =
      static_cast<double>(kBandwidthTimedCopies) * static_cast<double>(kBandwidthCopyBytes) / 1e9 / seconds;
  return std::round(rate * 10.0) / 10.0;
}

// One direction: warm-up copies (each followed by a link sample), then the
// timed copies between two synchronisations.
template <class Copy>
std::expected<double, std::string> measure_direction(const BandwidthApi& api, const BandwidthClock& clock,
                                                     LinkSampler& sampler, Copy copy) {
  // The link is sampled here and not in the timed loop, where the backend query would count as
  // copy time.
  for (int i = 0; i < kBandwidthWarmupCopies; ++i) {
    if (const auto rc = copy(); rc != cuda::CUDA_SUCCESS) return std::unexpected(cu_failure_text("warmup memcpy", rc));
    sampler.sample();
  }
  // Finishes whatever the warm-up left pending, so that the clock does not start with old work
  // still running.
  if (const auto rc = api.cuCtxSynchronize(); rc != cuda::CUDA_SUCCESS) {
    return std::unexpected(cu_failure_text("cuCtxSynchronize", rc));
  }
  const auto start = clock();
  for (int i = 0; i < kBandwidthTimedCopies; ++i) {
    if (const auto rc = copy(); rc != cuda::CUDA_SUCCESS) return std::unexpected(cu_failure_text("timed memcpy", rc));
  }
  // The clock is read again only after this, so the elapsed time covers the copies to their
  // completion.
  if (const auto rc = api.cuCtxSynchronize(); rc != cuda::CUDA_SUCCESS) {
    return std::unexpected(cu_failure_text("cuCtxSynchronize", rc));
  }
  const double seconds = std::chrono::duration<double>(clock() - start).count();
  // Written as a negation so that a NaN is refused along with zero and negative times, before the
  // division by seconds.
  if (!(seconds > 0)) return std::unexpected(std::string("non-positive elapsed time"));
  return rate_gbps(seconds);
}

// Context, buffers and both directions for one device; the first failure in
// that order is the error.
std::optional<std::string> measure_device(const BandwidthApi& api, const BandwidthClock& clock, cuda::CUdevice device,
                                          LinkSampler& sampler, std::optional<double>& h2d,
                                          std::optional<double>& d2h) {
  cuda::CUcontext context = nullptr;
  if (const auto rc = api.cuDevicePrimaryCtxRetain(&context, device); rc != cuda::CUDA_SUCCESS) {
    return cu_failure_text("cuDevicePrimaryCtxRetain", rc);
  }
  // From here on the context is retained, so failures are stored rather than returned: control has
  // to reach the release at the end. The nested branches free each buffer only where its
  // allocation succeeded.
  std::optional<std::string> error;
  if (const auto rc = api.cuCtxSetCurrent(context); rc != cuda::CUDA_SUCCESS) {
    error = cu_failure_text("cuCtxSetCurrent", rc);
  } else {
    cuda::CUdeviceptr device_buffer = 0;
    if (const auto rc = api.cuMemAlloc_v2(&device_buffer, kBandwidthCopyBytes); rc != cuda::CUDA_SUCCESS) {
      error = cu_failure_text("cuMemAlloc", rc);
    } else {
      void* host_buffer = nullptr;
      if (const auto rc = api.cuMemAllocHost_v2(&host_buffer, kBandwidthCopyBytes); rc != cuda::CUDA_SUCCESS) {
        error = cu_failure_text("cuMemAllocHost", rc);
      } else {
        auto to_device = measure_direction(
            api, clock, sampler, [&] { return api.cuMemcpyHtoD_v2(device_buffer, host_buffer, kBandwidthCopyBytes); });
        auto to_host = measure_direction(
            api, clock, sampler, [&] { return api.cuMemcpyDtoH_v2(host_buffer, device_buffer, kBandwidthCopyBytes); });
        // Both directions have run by now, even if the first failed; the host-to-device error
        // wins. The rates are written only when both succeeded, so a result with an error carries
        // neither.
        if (!to_device) {
          error = std::move(to_device.error());
        } else if (!to_host) {
          error = std::move(to_host.error());
        } else {
          h2d = *to_device;
          d2h = *to_host;
        }
        (void)api.cuMemFreeHost(host_buffer);
      }
      (void)api.cuMemFree_v2(device_buffer);
    }
  }
  (void)api.cuDevicePrimaryCtxRelease_v2(device);
  return error;
}

// A device that cannot be queried, or whose bus id is not valid UTF-8, is left out instead of
// failing the run. A request for it later ends with the "no CUDA device matches" error.
std::vector<CudaDevice> device_table(const BandwidthApi& api, int count) {
  std::vector<CudaDevice> devices;
  for (int ordinal = 0; ordinal < count; ++ordinal) {
    cuda::CUdevice device = 0;
    if (api.cuDeviceGet(&device, ordinal) != cuda::CUDA_SUCCESS) continue;
    std::array<char, kBusIdBuffer> buffer{};
    if (api.cuDeviceGetPCIBusId(buffer.data(), static_cast<int>(buffer.size()), device) != cuda::CUDA_SUCCESS) {
      continue;
    }
    // The length is bounded by the buffer, so the text need not be terminated.
    const std::string_view text(buffer.data(), strnlen(buffer.data(), buffer.size()));
    if (!util::is_valid_utf8(text)) continue;
    devices.push_back({normalize_pci_bus_id(text), device});
  }
  return devices;
}

}  // namespace

// For example "00000000:3B:00.0" splits into three parts, its domain keeps the last four digits,
// and the result is "0000:3b:00.0". A domain of "1" becomes "0001". With only two parts, as in
// "3B:00.0", the original text comes back, neither trimmed nor lowered.
std::string normalize_pci_bus_id(std::string_view bus_id) {
  const std::string text = util::to_lower_ascii(util::trim(bus_id));
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  for (;;) {
    const auto colon = rest.find(':');
    parts.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (parts.size() < 3) return std::string(bus_id);
  std::string_view domain = parts[0];
  if (domain.size() > 4) domain.remove_prefix(domain.size() - 4);
  std::string out(4 - domain.size(), '0');
  out += domain;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    out += ':';
    out += parts[i];
  }
  return out;
}

std::expected<std::vector<CudaBandwidthResult>, std::string> measure_cuda_bandwidth(
    const std::vector<BandwidthRequest>& requests, const GpuBackend& backend, const BandwidthClock& clock_in) {
  // An empty std::function would throw when called, so the default argument is replaced by the
  // steady clock.
  const BandwidthClock clock = clock_in ? clock_in : BandwidthClock([] { return std::chrono::steady_clock::now(); });
  auto opened = open_libcuda();
  if (!opened) return std::unexpected(std::move(opened.error()));
  const Library library(*opened);

  BandwidthApi api;
#define TLVN_BANDWIDTH_RESOLVE(name)                                               \
  if (auto entry = resolve_cuda_entry_as<cuda::name##_fn>(library.get(), #name)) { \
    api.name = *entry;                                                             \
  } else {                                                                         \
    return std::unexpected(std::move(entry.error()));                              \
  }
  // Each expansion can return from this function with the first missing entry's error; library
  // then closes the handle.
  TLVN_BANDWIDTH_ENTRY_POINTS(TLVN_BANDWIDTH_RESOLVE)
#undef TLVN_BANDWIDTH_RESOLVE

  if (const auto rc = api.cuInit(0); rc != cuda::CUDA_SUCCESS) return std::unexpected(cu_failure_text("cuInit", rc));
  int count = 0;
  if (api.cuDeviceGetCount(&count) != cuda::CUDA_SUCCESS) {
    return std::unexpected(std::string("cuDeviceGetCount failed"));
  }
  const auto devices = device_table(api, count);

  std::vector<CudaBandwidthResult> results;
  results.reserve(requests.size());
  // Results follow the order of the requests, one for each, and a GPU requested twice is measured
  // twice.
  for (const auto& request : requests) {
    CudaBandwidthResult result{.gpu = request.gpu_index};
    const std::string wanted = normalize_pci_bus_id(request.pci_bus_id);
    const auto match = std::ranges::find(devices, wanted, &CudaDevice::bus_id);
    if (match == devices.end()) {
      result.error = "no CUDA device matches PCI " + request.pci_bus_id;
    } else {
      LinkSampler sampler(backend, request.gpu_index);
      result.error = measure_device(api, clock, match->device, sampler, result.h2d_gbps, result.d2h_gbps);
      // Kept even when the measurement failed, since warm-up copies may have yielded samples
      // before the error.
      result.link_under_load = sampler.seen();
    }
    results.push_back(std::move(result));
  }
  return results;
}

boost::asio::awaitable<std::expected<std::vector<CudaBandwidthResult>, std::string>> measure_pcie_bandwidth_task(
    std::vector<BandwidthRequest> requests, std::shared_ptr<GpuBackend> backend) {
  using Outcome = std::expected<std::vector<CudaBandwidthResult>, std::string>;
  // The job owns the requests and a share of the backend, so both live as long as it runs.
  // Exceptions become the error text here, so the awaiting caller handles one kind of failure.
  auto job = [requests = std::move(requests), backend = std::move(backend)]() -> Outcome {
    try {
      return measure_cuda_bandwidth(requests, *backend);
    } catch (const std::exception& e) {
      return std::unexpected(std::string("bandwidth measurement task failed: ") + e.what());
    } catch (...) {
      return std::unexpected(std::string("bandwidth measurement task failed: unknown exception"));
    }
  };
  co_return co_await spawn_blocking(std::move(job));
}

}  // namespace tlvn::gpu
