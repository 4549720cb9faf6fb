#pragma once
// The records a running engine workload is entered in, all parts of the
// process's command state: the traffic gate's endpoint table, the metrics
// registry, the latest metrics samples and the GPU reservations. Held shared,
// so that a stop that outlives the connection (or the command state's other
// holders) still clears them.
#include <memory>
#include <string>

#include "core/command_state.hpp"
#include "engine/engine_metrics.hpp"
#include "engine/inference_traffic_gate.hpp"
#include "engine_launch/launch_custody.hpp"
#include "telemetry/engine_metrics.hpp"
#include "telemetry/gpu_reservations.hpp"

namespace tlvn::engine {

struct WorkloadRecords {
  std::shared_ptr<InferenceTrafficGate> gate;
  std::shared_ptr<EngineMetricsRegistry> metrics;
  std::shared_ptr<telemetry::EngineSampleRegistry> samples;
  std::shared_ptr<telemetry::GpuReservationRegistry> reservations;
  // Where an engine container is noted while a launch holds it in custody.
  std::shared_ptr<LaunchCustodyNotes> custody_notes;

  [[nodiscard]] static WorkloadRecords of(CommandState& state) {
    return {state.shared_part<InferenceTrafficGate>(), state.shared_part<EngineMetricsRegistry>(),
            state.shared_part<telemetry::EngineSampleRegistry>(),
            state.shared_part<telemetry::GpuReservationRegistry>(), state.shared_part<LaunchCustodyNotes>()};
  }

  // The workload is gone: its endpoint, metrics target and samples go too.
  // Its GPU reservation is stamped by the caller, when the GPUs are free.
  void forget(const std::string& workload_id) const {
    gate->forget_workload(workload_id);
    metrics->forget(workload_id);
    samples->remove(workload_id);
  }
};

}  // namespace tlvn::engine
