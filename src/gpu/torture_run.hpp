#pragma once
// One timed torture of one GPU: a memory phase over nearly all free device
// memory, then a compute phase, watched for foreign processes, Xids, ECC,
// thermal slowdown and cancellation, ending in one verdict event.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "gpu/reintegration_host.hpp"

namespace tlvn::gpu {

inline constexpr std::string_view kTortureProgressKind = "worker:gpu_torture_progress";
inline constexpr std::string_view kTortureResultKind = "worker:gpu_torture_result";

struct TortureInputs {
  std::string gpu_uuid;
  std::string label;  // reservation label of this run
  std::shared_ptr<ReintegrationHost> host;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::uint64_t duration_sec = 60;
  // Offers an event to the connection without waiting.
  std::function<void(std::string_view kind, nlohmann::ordered_json payload)> offer;
  // Called once the run is over, before the result is offered: the GPU may
  // take a new torture from then on.
  std::function<void()> release_gpu;
};

// The thread body; never fails, everything goes into the result event.
void run_torture(TortureInputs inputs);

// A detail text of more than 500 characters becomes its first 499 and "…".
[[nodiscard]] std::string cut_detail(std::string text);

}  // namespace tlvn::gpu
