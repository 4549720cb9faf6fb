/*
 * Joins the GPU inventory with discovery results by PCI address and builds the LED status JSON
 * from them. A status call answers from the cached result when there is one; otherwise it may hand
 * a discovery job to the caller's `start` and reports the result as pending. The job probes under
 * the operation lock, stores its result under the cache lock and clears the pending flag last.
 */
#include "rgb/led_capability.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "gpu/pcie_aer.hpp"

namespace tlvn::rgb {

namespace {

using link::Json;

std::optional<std::string> normalized_bdf(const gpu::GpuInventoryEntry& entry) {
  // An entry without a usable address yields nullopt, which equals no controller address and leads
  // to the no_pci_bus_id diagnostic.
  return gpu::normalize_pci_address(entry.pci_bus_id ? std::optional<std::string_view>(*entry.pci_bus_id)
                                                     : std::nullopt);
}

std::vector<gpu::GpuInventoryEntry> inventory_or_none(const gpu::GpuBackend* backend) {
  if (backend == nullptr) return {};
  auto inventory = backend->inventory();
  return inventory ? std::move(*inventory) : std::vector<gpu::GpuInventoryEntry>{};
}

}  // namespace

std::vector<std::uint32_t> controllable_gpu_indices(const gpu::GpuBackend* backend,
                                                    std::span<const RgbControllerEntry> controllers) {
  const auto inventory = inventory_or_none(backend);
  std::vector<std::uint32_t> out;
  for (const auto& c : controllers) {
    // A controller with no matching GPU adds nothing; the output follows the order of the
    // controllers, not of the indices.
    const auto gpu =
        std::ranges::find_if(inventory, [&](const auto& entry) { return normalized_bdf(entry) == c.pci_bdf; });
    if (gpu != inventory.end()) out.push_back(gpu->index);
  }
  return out;
}

std::vector<std::uint32_t> active_locate_gpu_indices(LedSessionState& session) {
  std::vector<std::uint32_t> out;
  {
    std::lock_guard lock(session.mutex);
    for (const auto& [index, entry] : session.active_locates) out.push_back(index);
  }
  // Sorting makes the output independent of the container's order, and needs no lock as it works
  // on the copy.
  std::ranges::sort(out);
  return out;
}

Json led_gpu_diagnostics(const gpu::GpuBackend* backend, std::span<const LedCardReport> cards) {
  Json out = Json::array();
  for (const auto& entry : inventory_or_none(backend)) {
    Json d = Json::object();
    const auto bdf = normalized_bdf(entry);
    if (!bdf) {
      d["gpuIndex"] = entry.index;
      d["code"] = discovery_code_json(DiscoveryCode::NoPciBusId);
      d["detail"] = "GPU inventory has no usable PCI bus id";
    } else if (const auto card = std::ranges::find(cards, *bdf, &LedCardReport::pci_bdf); card == cards.end()) {
      d["gpuIndex"] = entry.index;
      d["pciBdf"] = *bdf;
      d["code"] = discovery_code_json(DiscoveryCode::NoI2cAdapter);
      d["detail"] = "no GPU-owned i2c adapter was found in sysfs";
    } else {
      // The report replaces the whole object, so gpuIndex has to be added after it.
      d = led_card_report_json(*card);
      d["gpuIndex"] = entry.index;
    }
    out.push_back(std::move(d));
  }
  return out;
}

Json led_capability_lists(const LedState& state, const gpu::GpuBackend* backend, const LedDiscoveryResult& result) {
  Json j = Json::object();
  j["controllableGpus"] = controllable_gpu_indices(backend, result.controllers);
  // Read live from the session, so a cached discovery still shows the current locates.
  j["activeLocateGpus"] = active_locate_gpu_indices(*state.session);
  j["gpuDiagnostics"] = led_gpu_diagnostics(backend, result.cards);
  return j;
}

LedDiscoveryResult run_led_discovery(const LedState& state) {
  // Lock order: the operation lock is taken first, and the diagnosis state's lock inside it.
  std::lock_guard op(state.operation_lock->mutex);
  return build_led_card_report(state.platform, *state.diagnosis);
}

void run_led_report_blocking(const LedState& state) {
  // Clears the flag on every exit, exceptions included; left set, it would keep led_status_extra
  // from ever starting another run. Declared first, it is destroyed last, so the flag drops only
  // after the result is stored.
  struct ClearPending {
    std::atomic<bool>& flag;
    ~ClearPending() { flag = false; }
  } clear{*state.discovery_pending};
  auto result = run_led_discovery(state);
  // Taken only after the probing, so status calls do not wait on the bus for the cache.
  std::lock_guard lock(state.discovery->mutex);
  state.discovery->result = std::move(result);
}

Json led_status_extra(const LedState& state, const gpu::GpuBackend* backend,
                      const std::function<void(std::function<void()>)>& start) {
  std::optional<LedDiscoveryResult> cached;
  {
    std::lock_guard lock(state.discovery->mutex);
    cached = state.discovery->result;
  }
  if (cached) return led_capability_lists(state, backend, *cached);
  bool still_empty = false;
  {
    // A run may have finished since the first look; its result then makes another start needless.
    std::lock_guard lock(state.discovery->mutex);
    still_empty = !state.discovery->result.has_value();
  }
  // The exchange stands last so that the flag is set only when a job will be started, and of
  // several concurrent callers just one sees false and starts it.
  if (still_empty && start && !state.discovery_pending->exchange(true)) {
    start([state] {
      try {
        run_led_report_blocking(state);
      } catch (const std::exception& e) {
        // The flag was already cleared while the exception unwound, so a later status call can try
        // again.
        log::warn("led: background RGB discovery failed", {{"error", e.what()}});
      }
    });
  }
  Json j = Json::object();
  j["activeLocateGpus"] = active_locate_gpu_indices(*state.session);
  j["discoveryPending"] = true;
  return j;
}

}  // namespace tlvn::rgb
