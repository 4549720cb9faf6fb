#pragma once
// The "process" engine runtime: engines as host processes of the worker.
// This build carries its frame only; every launch is refused with a text
// that says so.
#include <string>

#include "staging/launch/engine_runtime.hpp"

namespace tlvn::staging {

inline constexpr std::string_view kProcessRuntimeUnavailable =
    "the process engine runtime is not available in this build of the worker; run engines in Docker "
    "(unset TLVN_ENGINE_RUNTIME)";

class ProcessRuntime final : public EngineRuntime {
 public:
  // `engine_command`: TLVN_PROCESS_ENGINE_COMMAND as read, untrimmed.
  explicit ProcessRuntime(std::string engine_command) : engine_command_(std::move(engine_command)) {}
  [[nodiscard]] std::string_view name() const override { return "process"; }
  [[nodiscard]] boost::asio::awaitable<LaunchOutcome> launch(LaunchRequest request,
                                                             std::shared_ptr<const link::ModuleContext> ctx) override;

 private:
  std::string engine_command_;
};

// Success when the image equals TLVN_ENGINE_IMAGE_DIGEST byte for byte;
// otherwise "TLVN_ENGINE_IMAGE_DIGEST is required for process runtime" (unset,
// not text, or blank) or "engine mismatch: baked={}, requested={}".
[[nodiscard]] std::expected<void, std::string> require_engine_image_digest(std::string_view image);

}  // namespace tlvn::staging
