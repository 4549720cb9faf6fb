#pragma once
// The "bench" module: starts benchmark run groups, cancels a run or a whole
// session, and cancels the connection's groups when it ends. The groups'
// results reach the controller later, as events of their pipelines.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "benchmark/bench_pipeline.hpp"
#include "benchmark/bench_runs.hpp"
#include "link/commands/module.hpp"

namespace tlvn::modules {

class BenchModule final : public link::Module {
 public:
  static constexpr std::string_view kName = "bench";
  // The embedded update key, or nothing in a build without one (the module
  // is then unavailable: no bench program could be verified). `pipeline`
  // runs each started group.
  explicit BenchModule(std::optional<std::string> signing_key,
                       benchmark::BenchPipeline pipeline = benchmark::bench_pipeline())
      : signing_key_(std::move(signing_key)), pipeline_(std::move(pipeline)) {}

  static constexpr std::array<std::string_view, 3> kCommands = {
      "cmd:run_benchmark",
      "cmd:cancel_benchmark",
      "cmd:cancel_benchmark_session",
  };

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] std::span<const std::string_view> commands() const override { return kCommands; }
  // A kind the module does not list is refused as "capability unavailable:
  // bench owns no command <kind>".
  [[nodiscard]] boost::asio::awaitable<link::ModuleResult> handle(
      std::string kind, link::Json payload, std::shared_ptr<const link::ModuleContext> ctx) override;
  // The payload records refuse a key given twice, so they are read from the frame.
  [[nodiscard]] boost::asio::awaitable<link::ModuleResult> handle_payload(
      std::string kind, link::CommandPayload payload, std::shared_ptr<const link::ModuleContext> ctx) override;
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;
  // A fixed text, or one read from memory and the environment.
  [[nodiscard]] bool status_is_immediate() const override { return true; }
  // Cancels every group of this connection and waits for them, 35 s at most.
  [[nodiscard]] boost::asio::awaitable<void> on_disconnect() override;

  [[nodiscard]] const std::shared_ptr<benchmark::BenchRunRegistry>& registry() const { return registry_; }

 private:
  std::optional<std::string> signing_key_;
  benchmark::BenchPipeline pipeline_;
  std::shared_ptr<benchmark::BenchRunRegistry> registry_ = std::make_shared<benchmark::BenchRunRegistry>();
};

}  // namespace tlvn::modules
