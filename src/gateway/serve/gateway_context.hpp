#pragma once
// What every connection and request of one data-gateway listener shares. The
// holders are the reload task's: it swaps their values while requests run.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "gateway/serve/gateway_credentials.hpp"
#include "core/clock.hpp"
#include "engine/inference_traffic_gate.hpp"

namespace tlvn::gateway {

struct GatewayContext {
  std::filesystem::path manifest_path;
  std::shared_ptr<TextHolder> data_token;
  std::shared_ptr<OptionalTextHolder> metrics_scrape_token;
  // This node's worker id: the source that registry grants must name.
  std::shared_ptr<TextHolder> node_id;
  // The process's inference traffic gate: the engine endpoints a relay
  // reaches, the relay count, and the cap the blob pacing keeps to.
  std::shared_ptr<engine::InferenceTrafficGate> traffic_gate;
  // The time seam of the blob pacing waits.
  ClockPtr clock = real_clock();
  // The pacing clock that registry blob bodies share.
  std::mutex blob_pacer_mutex;
  std::chrono::steady_clock::time_point blob_pacer{};
};

}  // namespace tlvn::gateway
