#pragma once
// The body of one run group: GPU facts and the optional PCIe probe, the
// preparation of every run (cancellation, prompt corpus), one engine launch
// of the group's recipe (the launch cmd:launch_recipe makes) for the whole group, then per
// kept run the job file, the verified program, its run against the engine and
// one worker:benchmark_complete, and at the end the engine's stop and forced
// removal. The engine is named "bench-infer-<recipeId>-<first benchmarkId>".
//
// Every wait that a cancel should end (settling, corpus, program download)
// is raced against the run's cancellation, and cancellation is checked again
// before the program is spawned.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "benchmark/bench_engine.hpp"
#include "benchmark/bench_job.hpp"
#include "benchmark/bench_runs.hpp"
#include "engine_launch/recipe_launch.hpp"
#include "gpu/pcie_aer.hpp"
#include "link/commands/module.hpp"
#include "staging/launch_payload.hpp"

namespace tlvn::benchmark {

inline constexpr std::chrono::seconds kBenchSettlingPause{5};
inline constexpr std::uint64_t kPcieProbeMaxVramUsedMib = 1024;

// What the pipeline reaches outside the process; tests replace single parts.
struct BenchPipelineDeps {
  // The recipe's launch; empty: staging::launch_staged_recipe.
  std::function<boost::asio::awaitable<std::expected<engine::LaunchedRecipe, link::ModuleError>>(
      staging::LaunchRecipePayload, std::shared_ptr<const link::ModuleContext>)>
      launch;
  // The engine's operations by its id; empty: bench_engine_ops.
  std::function<std::shared_ptr<BenchEngineOps>(const std::string&)> engine_ops;
  // The worker's build id the program's signature must reach; empty: build_id().
  std::string own_build;
  std::filesystem::path sysfs_root = gpu::kSysfsPciDevices;
};

// The recipe a group launches; the launch's bad-payload text for a record of
// the group's payload (engine source, model, vram) it cannot take.
[[nodiscard]] std::expected<staging::LaunchRecipePayload, link::ModuleError> bench_launch_recipe(
    const RunBenchmarkPayload& payload);

// The group's host facts: the locked SM clock of the telemetry, the physical
// cores and, unless TLVN_BENCH_PCIE_PROBE is "0", the PCIe probe's figures.
[[nodiscard]] boost::asio::awaitable<BenchHostFacts> bench_host_facts(std::shared_ptr<gpu::GpuBackend> gpu,
                                                                      std::vector<std::int64_t> gpu_ids,
                                                                      std::optional<std::uint32_t> locked_clock);

[[nodiscard]] boost::asio::awaitable<void> run_benchmark_pipeline(BenchPipelineRequest request,
                                                                  BenchPipelineDeps deps = {});
[[nodiscard]] BenchPipeline bench_pipeline(BenchPipelineDeps deps = {});

}  // namespace tlvn::benchmark
