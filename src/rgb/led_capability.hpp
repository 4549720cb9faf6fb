#pragma once
// Which GPUs can show LED effects, which are lit for locating, and one
// diagnostic object per GPU: the `led` entry of the host status and the reply
// of a discovery refresh. The background discovery behind the cache.
//
// The three lists, keys in this order:
//   {"controllableGpus":[i..], "activeLocateGpus":[i..], "gpuDiagnostics":[
//     {"gpuIndex","code":"no_pci_bus_id","detail"} |
//     {"gpuIndex","pciBdf","code":"no_i2c_adapter","detail"} |
//     {<the card's report object>.., "gpuIndex"}]}
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "gpu/gpu_backend.hpp"
#include "link/json_dom.hpp"
#include "rgb/led_state.hpp"

namespace tlvn::rgb {

// The first GPU of the inventory at each controller's address. No backend, or
// an inventory failure, gives empty lists.
[[nodiscard]] std::vector<std::uint32_t> controllable_gpu_indices(const gpu::GpuBackend* backend,
                                                                  std::span<const RgbControllerEntry> controllers);
[[nodiscard]] std::vector<std::uint32_t> active_locate_gpu_indices(LedSessionState& session);
[[nodiscard]] link::Json led_gpu_diagnostics(const gpu::GpuBackend* backend, std::span<const LedCardReport> cards);

// The three lists from one result.
[[nodiscard]] link::Json led_capability_lists(const LedState& state, const gpu::GpuBackend* backend,
                                              const LedDiscoveryResult& result);

// One discovery, kept apart from LED jobs: a probe between a job's register
// select and its read would touch the wrong registers.
[[nodiscard]] LedDiscoveryResult run_led_discovery(const LedState& state);

// The status extra's background discovery: the result replaces the cache and
// the pending flag clears, also when the run fails.
void run_led_report_blocking(const LedState& state);

// The status extra: the three lists from the cached result, or, before the
// first result, the locates and `discoveryPending` true, starting one
// background discovery through `start` when none runs.
[[nodiscard]] link::Json led_status_extra(const LedState& state, const gpu::GpuBackend* backend,
                                          const std::function<void(std::function<void()>)>& start);

}  // namespace tlvn::rgb
