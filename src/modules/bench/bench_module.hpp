#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "modules/common/unbuilt_module.hpp"

namespace tlvn::modules {

class BenchModule final : public UnbuiltModule {
 public:
  static constexpr std::string_view kName = "bench";
  // The embedded update key, or nothing in a build without one (the module
  // is then unavailable: no bench program could be verified).
  explicit BenchModule(std::optional<std::string> signing_key) : signing_key_(std::move(signing_key)) {}

  static constexpr std::array<std::string_view, 3> kCommands = {
      "cmd:run_benchmark",
      "cmd:cancel_benchmark",
      "cmd:cancel_benchmark_session",
  };

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] std::span<const std::string_view> commands() const override { return kCommands; }
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;

 private:
  std::optional<std::string> signing_key_;
};

}  // namespace tlvn::modules
