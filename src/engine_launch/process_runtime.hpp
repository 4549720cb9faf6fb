#pragma once
// The "process" engine runtime: engines as host processes of the worker, each
// leading its own process group, on 127.0.0.1 (see process_workloads.hpp).
#include <string>

#include "engine_launch/engine_runtime.hpp"

namespace tlvn::engine {

struct ProcessWorkloadTable;

class ProcessRuntime final : public EngineRuntime {
 public:
  // `engine_command`: TLVN_PROCESS_ENGINE_COMMAND as read, untrimmed.
  explicit ProcessRuntime(std::string engine_command) : engine_command_(std::move(engine_command)) {}
  [[nodiscard]] std::string_view name() const override { return "process"; }
  // Never a port conflict: every failure is Failed with its text.
  [[nodiscard]] boost::asio::awaitable<LaunchOutcome> launch(LaunchRequest request,
                                                             std::shared_ptr<const link::ModuleContext> ctx) override;
  // Stops the workload (one this runtime launched) without keeping it.
  [[nodiscard]] std::function<boost::asio::awaitable<void>()> discard(const std::string& workload_id) const override;

 private:
  std::string engine_command_;
  // The table of the process the last launch ran in: where its workload is.
  std::shared_ptr<ProcessWorkloadTable> table_;
};

// Success when the image equals TLVN_ENGINE_IMAGE_DIGEST byte for byte;
// otherwise "TLVN_ENGINE_IMAGE_DIGEST is required for process runtime" (unset,
// not text, or blank) or "engine mismatch: baked={}, requested={}".
[[nodiscard]] std::expected<void, std::string> require_engine_image_digest(std::string_view image);

}  // namespace tlvn::engine
