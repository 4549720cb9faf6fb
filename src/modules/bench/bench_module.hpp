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
#include "link/commands/command_table.hpp"

namespace tlvn::modules {

class BenchModule final : public link::TableModule<BenchModule> {
 public:
  static constexpr std::string_view kName = "bench";
  // The embedded update key, or nothing in a build without one (the module
  // is then unavailable: no bench program could be verified). `pipeline`
  // runs each started group.
  explicit BenchModule(std::optional<std::string> signing_key,
                       benchmark::BenchPipeline pipeline = benchmark::bench_pipeline())
      : signing_key_(std::move(signing_key)), pipeline_(std::move(pipeline)) {}

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;
  // A fixed text, or one read from memory and the environment.
  [[nodiscard]] bool status_is_immediate() const override { return true; }
  // Cancels every group of this connection and waits for them, 35 s at most.
  [[nodiscard]] boost::asio::awaitable<void> on_disconnect() override;

  [[nodiscard]] const std::shared_ptr<benchmark::BenchRunRegistry>& registry() const { return registry_; }

 private:
  Reply run_benchmark(link::CommandPayload payload, Context ctx);
  Reply cancel_benchmark(link::CommandPayload payload, Context ctx);
  Reply cancel_benchmark_session(link::CommandPayload payload, Context ctx);

 public:
  // The payload records refuse a key given twice: they are read from the frame.
  static constexpr auto kCommandTable = std::to_array<link::CommandRow<BenchModule>>({
      {"cmd:run_benchmark", link::kNoTimeLimit, &BenchModule::run_benchmark},
      {"cmd:cancel_benchmark", link::kNoTimeLimit, &BenchModule::cancel_benchmark},
      {"cmd:cancel_benchmark_session", link::kNoTimeLimit, &BenchModule::cancel_benchmark_session},
  });

 private:
  std::optional<std::string> signing_key_;
  benchmark::BenchPipeline pipeline_;
  std::shared_ptr<benchmark::BenchRunRegistry> registry_ = std::make_shared<benchmark::BenchRunRegistry>();
};

}  // namespace tlvn::modules
