/*
 * Takes one group of benchmark runs from request to results: it gathers host facts, stages prompt
 * corpora, launches one shared engine, then stages the program and measures the remaining runs one
 * after another. RunGroup carries the request, the dependencies and the telemetry through the
 * helper coroutines. A run that ends early has its result sent at that point and drops out of the
 * later steps. Cancellation arrives through a token shared by the group and is raced against the
 * long waits. The order matters: host facts come first because they fill the telemetry that
 * completions send, and an engine must be known before its operations are chosen.
 */
#include "benchmark/bench_pipeline.hpp"
#include "core/race.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cmath>

#include "benchmark/bench_corpus.hpp"
#include "benchmark/bench_program.hpp"
#include "benchmark/bench_program_run.hpp"
#include "benchmark/bench_progress.hpp"
#include "benchmark/bench_result.hpp"
#include "core/build_info.hpp"
#include "core/host_facts.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "gpu/cuda_bandwidth.hpp"
#include "link/commands/task_handle.hpp"
#include "release/release_download.hpp"
#include "staging/recipe_launch_staging.hpp"
#include "util/env.hpp"

namespace tlvn::benchmark {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

const log::Logger kBenchPipelineLog("bench.pipeline");

using BenchSteady = std::chrono::steady_clock;

// What the launch's reading of a recipe payload refused: the same text.
std::unexpected<link::ModuleError> refuse_record(const util::JsonError& error) {
  return std::unexpected(link::ModuleError::bad_payload(error.message));
}

// Completes once this run is cancelled (at once when it already is).
asio::awaitable<void> until_run_cancelled(std::shared_ptr<BenchCancelToken> cancel, std::int64_t result_id) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // The waiter is registered before the flag is read, so a cancel that lands between the two
    // still wakes the wait below; in the reverse order it could be missed. A wake-up by itself
    // ends nothing: the loop registers again and tests this run's own flag, because the token is
    // shared with other runs.
    auto registration = cancel->notifier.register_waiter(executor);
    if (cancel->is_run_cancelled(result_id)) co_return;
    auto wait = registration.wait();
    co_await std::move(wait);
  }
}

// Completes once every one of these runs is cancelled: then nobody waits
// for the engine any more.
asio::awaitable<void> until_runs_cancelled(std::shared_ptr<BenchCancelToken> cancel,
                                           std::vector<std::int64_t> result_ids) {
  const auto executor = co_await asio::this_coro::executor;
  // The captured parameters live in this coroutine's frame, so the references stay valid across
  // each suspension. An empty id list counts as all cancelled, which makes the coroutine complete
  // at once.
  const auto all_cancelled = [&] {
    return std::all_of(result_ids.begin(), result_ids.end(),
                       [&](std::int64_t id) { return cancel->is_run_cancelled(id); });
  };
  for (;;) {
    auto registration = cancel->notifier.register_waiter(executor);
    if (all_cancelled()) co_return;
    auto wait = registration.wait();
    co_await std::move(wait);
  }
}

// A run that came through preparation and now waits for the shared engine. A run that was
// cancelled or failed before that already has its result and is not turned into one of these.
struct KeptRun {
  BenchRun run;
  // Empty means that the run asked for no corpus. A corpus that was asked for but not staged keeps
  // the run out of the list, so empty does not stand for a failure here.
  std::optional<fs::path> corpus_dir;
  BenchSteady::time_point prepared_at;
};

// Ties a spawned task to a scope: whichever co_return leaves the pipeline, the destructor aborts
// the task, so no exit path needs a call of its own. Copying is deleted so that one object alone
// carries the abort.
class TaskAbort {
 public:
  explicit TaskAbort(link::TaskHandle handle) : handle_(std::move(handle)) {}
  TaskAbort(const TaskAbort&) = delete;
  TaskAbort& operator=(const TaskAbort&) = delete;
  ~TaskAbort() { handle_.abort(); }

 private:
  link::TaskHandle handle_;
};

// The state that the helpers of one group share. It lives in the frame of run_benchmark_pipeline,
// which awaits each helper before going on, so they can take it by reference across suspensions.
struct RunGroup {
  BenchPipelineRequest request;
  BenchPipelineDeps deps;
  // Filled by group_host_facts before the first completion is sent. It stays empty without a GPU
  // list, without a backend or when the first id does not fit the index type.
  std::optional<BenchGpuTelemetry> telemetry;

  [[nodiscard]] const std::shared_ptr<const link::ModuleContext>& ctx() const { return request.ctx; }
  [[nodiscard]] BenchSteady::time_point now() const { return ctx()->clock->steady_now(); }

  // The recipe's launch, ready to be awaited.
  asio::awaitable<std::expected<engine::LaunchedRecipe, link::ModuleError>> launch(
      staging::LaunchRecipePayload recipe) const {
    // This is a plain function, not a coroutine: it picks the launch at the call and hands back
    // the awaitable, which race_launch then awaits against the cancels.
    if (deps.launch) return deps.launch(std::move(recipe), ctx());
    return staging::launch_staged_recipe(std::move(recipe), ctx());
  }

  // The duration sent runs from the instant the caller passes to the moment of sending: with a
  // start at 10 s and a send at 25 s, the run reports 15 s. The caller therefore decides which
  // waits count towards a run.
  asio::awaitable<void> complete(BenchOutcome outcome, BenchSteady::time_point since, std::optional<std::string> logs,
                                 BenchRun run) {
    auto send = build_benchmark_complete_message(ctx(), std::move(outcome), now() - since, std::move(logs),
                                                 std::move(run), telemetry);
    co_await std::move(send);
  }
};

// An absent value means no reading, not zero: none and 4 give 4, 3 and 4 give 3, and two absent
// values stay absent. This lets bench_host_facts fold its results starting from an empty fact.
std::optional<std::uint32_t> min_opt(std::optional<std::uint32_t> a, std::optional<std::uint32_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// A NaN never wins a comparison.
std::optional<double> min_rate(std::optional<double> a, std::optional<double> b) {
  // NaN is turned into an absent value before the comparison, as std::min(NaN, 12.0) would return
  // its first argument. Here NaN and 12.0 give 12.0, and two NaNs give none.
  if (a && std::isnan(*a)) a.reset();
  if (b && std::isnan(*b)) b.reset();
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The engine a group's runs are measured on, once launched.
struct BenchEngine {
  std::string container_id;
  std::uint16_t api_port = 0;
  std::string host = "127.0.0.1";
  // Null after launched_engine; the pipeline sets it once the container id is known. The code that
  // uses it tests it first, so an engine without operations yields no logs, no inspection and no
  // removal.
  std::shared_ptr<BenchEngineOps> ops;
};

// The launched engine, or none: a launch that failed (logged here) or one
// that named no engine.
std::optional<BenchEngine> launched_engine(const std::expected<engine::LaunchedRecipe, link::ModuleError>& launched) {
  if (!launched) {
    kBenchPipelineLog.warn("benchmark engine launch failed", {{"error", launched.error().text()}});
    return std::nullopt;
  }
  BenchEngine engine;
  engine.container_id = launched->workload_id;
  engine.api_port = launched->api_port;
  if (!launched->engine_host.empty()) engine.host = launched->engine_host;
  // A launch can succeed and still name no workload. The caller then sees no engine while the
  // launch result holds a value, which is how report_launch_failure arrives at the
  // missing-endpoint outcome.
  if (engine.container_id.empty()) return std::nullopt;
  return engine;
}

// The GPU's telemetry for the group (kept in it) and the host's facts.
asio::awaitable<BenchHostFacts> group_host_facts(RunGroup& group, const std::vector<std::int64_t>& gpu_list) {
  const auto& ctx = group.ctx();
  // Telemetry comes from the first listed GPU only. The range is tested before the cast because an
  // id of -1 would otherwise become 4294967295, and 4294967296 would become 0, a different GPU.
  if (!gpu_list.empty() && ctx->gpu && gpu_list.front() >= 0 && gpu_list.front() <= UINT32_MAX) {
    auto read = [gpu = ctx->gpu, index = static_cast<std::uint32_t>(gpu_list.front())] {
      return gpu->bench_telemetry(index);
    };
    group.telemetry = co_await spawn_blocking(read);
  }
  // Must follow the telemetry read, since the locked clock is taken from it; without telemetry
  // that fact is passed on as absent.
  auto facts_op =
      bench_host_facts(ctx->gpu, gpu_list, group.telemetry ? group.telemetry->sm_clock_locked_mhz : std::nullopt);
  co_return co_await std::move(facts_op);
}

// Stages a run's prompt corpus, raced against the run's cancel: its folder,
// or none when the run ended here (its result sent).
asio::awaitable<std::optional<fs::path>> stage_run_corpus(RunGroup& group, const BenchRun& run,
                                                          BenchSteady::time_point started) {
  const auto& ctx = group.ctx();
  const auto& cancel = group.request.cancel;
  // The corpus is dereferenced without a test, so this helper may be called only for a run that
  // has one; the preparation loop checks that first.
  BenchCorpusRequest corpus{run.load_profile, *run.corpus, bench_corpus_roots(ctx->runtime_dir),
                            release::release_endpoint_url(*ctx), release::controller_trust(*ctx)};
  auto stage = stage_bench_corpus(std::move(corpus));
  auto cancelled = until_run_cancelled(cancel, run.result_id);
  auto raced = co_await tlvn::race(std::move(stage), std::move(cancelled));
  std::optional<BenchOutcome> ended;
  if (raced.index() == 1) {
    ended = bench_cancelled_outcome();
  } else if (auto& staged = std::get<0>(raced); !staged) {
    ended = bench_failure_text(telemetry::ErrorReportKind::ModelTransfer, kBenchCorpusError,
                               "corpus staging: " + staged.error());
  } else if (cancel->is_run_cancelled(run.result_id)) {
    // Staging can win the race although a cancel has arrived as well. Reading the flag again ends
    // such a run here, before it counts as one that needs the engine.
    ended = bench_cancelled_outcome();
  } else {
    co_return *staged;
  }
  auto send = group.complete(std::move(*ended), started, std::nullopt, run);
  co_await std::move(send);
  co_return std::nullopt;
}

// The launch (staging, the health wait) may take many minutes: a cancel of
// every kept run, the session's cancel and the connection's end cut it
// short, and the launch leaves no engine behind when cut. None when every
// kept run was cancelled (their results sent).
asio::awaitable<std::optional<std::expected<engine::LaunchedRecipe, link::ModuleError>>> race_launch(
    RunGroup& group, asio::awaitable<std::expected<engine::LaunchedRecipe, link::ModuleError>> launch,
    const std::vector<KeptRun>& kept, BenchSteady::time_point launch_instant) {
  // The ids are collected into a list that the waiter takes over. With three kept runs and one
  // cancelled, the launch goes on, because two still need the engine; the measurement loop later
  // answers the cancelled one.
  std::vector<std::int64_t> kept_ids;
  for (const auto& k : kept) kept_ids.push_back(k.run.result_id);
  auto all_cancelled = until_runs_cancelled(group.request.cancel, std::move(kept_ids));
  auto raced = co_await tlvn::race(std::move(launch), std::move(all_cancelled));
  if (raced.index() == 1) {
    for (const auto& k : kept) {
      // The time reported starts at the launch, so what a run spent on its corpus is not part of
      // this duration.
      auto send = group.complete(bench_cancelled_outcome(), launch_instant, std::nullopt, k.run);
      co_await std::move(send);
    }
    co_return std::nullopt;
  }
  auto launched = std::move(std::get<0>(raced));
  // The engine is the group's now: its end below stops and removes it.
  // A launch the race dropped keeps its custody, which removes its engine.
  if (launched && launched->custody) launched->custody->settle();
  co_return launched;
}

// Ends every kept run with the launch's failure: its refusal, or an engine
// with no endpoint.
asio::awaitable<void> report_launch_failure(RunGroup& group, const std::vector<KeptRun>& kept,
                                            const std::expected<engine::LaunchedRecipe, link::ModuleError>& launched,
                                            BenchSteady::time_point launch_instant) {
  const auto& patterns = group.request.payload.engine.failure_patterns;
  for (const auto& k : kept) {
    // A value in the launch result means that the launch went through but named no engine; only an
    // error is matched against the payload's failure patterns. The outcome is built anew for each
    // run because sending consumes it.
    BenchOutcome outcome =
        launched ? bench_missing_endpoint_outcome() : bench_outcome_from_launch_error(launched.error(), patterns);
    auto send = group.complete(std::move(outcome), launch_instant, std::nullopt, k.run);
    co_await std::move(send);
  }
}

// A run's program, staged to run; or the outcome that ends the run instead
// (with the staged program, when a cancel came while it was written).
struct StagedProgram {
  std::optional<StagedBenchProgram> program;
  // When this is set the run is over, even if a program is present too. That pair occurs when the
  // cancel is noticed after the copy was written, and it tells measure_run that there is a file to
  // delete.
  std::optional<BenchOutcome> ended;
};

asio::awaitable<StagedProgram> stage_run_program(RunGroup& group, const BenchRun& run) {
  const auto& ctx = group.ctx();
  const auto& cancel = group.request.cancel;
  StagedProgram staged_program;
  BenchProgramRequest program_request{group.request.signing_key,
                                      release::release_endpoint_url(*ctx),
                                      group.deps.own_build.empty() ? build_id() : group.deps.own_build,
                                      ctx->runtime_dir,
                                      ctx->clock,
                                      release::controller_trust(*ctx)};
  // The download may be long: raced. Staging writes the copy and is not,
  // so no copy is left behind by a cancel that wins.
  auto obtain = obtain_verified_bench(std::move(program_request));
  auto cancelled = until_run_cancelled(cancel, run.result_id);
  auto raced = co_await tlvn::race(std::move(obtain), std::move(cancelled));
  if (raced.index() == 1) {
    staged_program.ended = bench_cancelled_outcome();
  } else if (auto& bytes = std::get<0>(raced); !bytes) {
    staged_program.ended =
        bench_failure_text(telemetry::ErrorReportKind::BenchArtifact, kBenchArtifactError, bytes.error());
  } else {
    // The downloaded bytes are moved into the closure together with copies of the directory and
    // the time, so the blocking work owns its input and does not refer back to the race result.
    auto stage = [bytes = std::move(*bytes), runtime_dir = ctx->runtime_dir, millis = ctx->clock->unix_millis()] {
      return stage_verified_bench(bytes, runtime_dir, millis);
    };
    auto staged = co_await spawn_blocking(std::move(stage));
    if (!staged)
      staged_program.ended =
          bench_failure_text(telemetry::ErrorReportKind::BenchArtifact, kBenchArtifactError, staged.error());
    else
      staged_program.program = std::move(*staged);
    // A cancel that came while the program was written is heard before it runs.
    if (!staged_program.ended && cancel->is_run_cancelled(run.result_id))
      staged_program.ended = bench_cancelled_outcome();
  }
  co_return staged_program;
}

// What the program of one run is given.
BenchProgramRun program_run_for(const RunGroup& group, const BenchRun& run, StagedBenchProgram program,
                                BenchJobFile job, const BenchEngine& engine, std::vector<std::int64_t> gpu_list,
                                std::shared_ptr<BenchProgressState> progress) {
  const auto& ctx = group.ctx();
  BenchProgramRun program_run;
  program_run.program = std::move(program.path);
  // The hold is the lock that marks the staged copy as in use, so it has to travel with the path.
  // If it were dropped here, a clean-up of leftover copies could remove the program before or
  // during its run.
  program_run.program_hold = std::move(program.hold);
  program_run.job_file = std::move(job.path);
  program_run.job_hold = std::move(job.hold);
  program_run.cancel = group.request.cancel;
  program_run.result_id = run.result_id;
  program_run.container_id = engine.container_id;
  program_run.engine = engine.ops;
  program_run.clock = ctx->clock;
  program_run.gpu = ctx->gpu;
  program_run.gpu_ids = std::move(gpu_list);
  program_run.progress = std::move(progress);
  program_run.sysfs_root = group.deps.sysfs_root;
  return program_run;
}

// The run's job file, or the outcome that ends the run before it: its
// cancel, or a job file that could not be written.
std::expected<BenchJobFile, BenchOutcome> write_run_job(const RunGroup& group, const KeptRun& kept,
                                                        const BenchEngine& engine, const BenchHostFacts& facts) {
  const auto& ctx = group.ctx();
  // The flag is read before anything is written, so a run cancelled during the launch or the
  // settling pause leaves no job file behind. This is also what acts on a cancel that cut the
  // pause short.
  if (group.request.cancel->is_run_cancelled(kept.run.result_id)) return std::unexpected(bench_cancelled_outcome());
  return write_bench_job_file(group.request.payload, kept.run, BenchJobEngine{engine.host, engine.api_port}, facts,
                              kept.corpus_dir, ctx->runtime_dir, ctx->clock->unix_millis());
}

// Sends a run's result, with the engine's logs when the run failed or ran
// out of memory.
asio::awaitable<void> report_run(RunGroup& group, const BenchEngine& engine, BenchOutcome outcome,
                                 BenchSteady::time_point run_start, const BenchRun& run) {
  std::string logs;
  // Logs are fetched only for these two outcomes and only while engine operations exist; in the
  // other cases the text handed on stays empty.
  if (engine.ops && (std::holds_alternative<BenchFailed>(outcome) || std::holds_alternative<BenchOom>(outcome))) {
    auto read = engine.ops->logs(engine.container_id);
    logs = co_await std::move(read);
  }
  // The logs must be in hand before this step, because it is given both them and the failure
  // patterns. The outcome sent is the one it returns, not the one that was passed in.
  auto finished =
      finish_bench_outcome_with_logs(std::move(outcome), logs, group.request.payload.engine.failure_patterns);
  auto send = group.complete(std::move(finished.outcome), run_start, std::move(finished.error_logs), run);
  co_await std::move(send);
}

// Measures one run once its job file is written (or its end came first):
// stages the program, runs it against the engine and sends the result. The
// run's files go when it ends before its program runs.
asio::awaitable<void> measure_run(RunGroup& group, const BenchEngine& engine, const BenchRun& run,
                                  std::expected<BenchJobFile, BenchOutcome> job, BenchSteady::time_point run_start,
                                  const std::vector<std::int64_t>& gpu_list,
                                  const std::shared_ptr<BenchProgressState>& progress) {
  // While this is empty the run may still go ahead. A job error fills it at once and skips the
  // staging of the program; otherwise the staging may fill it, and its empty result leaves it
  // empty.
  std::optional<BenchOutcome> outcome;
  if (!job) outcome = std::move(job).error();
  StagedProgram staged;
  if (!outcome) {
    auto staging = stage_run_program(group, run);
    staged = co_await std::move(staging);
    outcome = std::move(staged.ended);
  }
  if (outcome) {
    // Removal through an error code does not throw on a file-system error, so a file that cannot
    // be deleted does not keep the run from sending its result.
    std::error_code ignored;
    if (job) fs::remove(job->path, ignored);
    if (staged.program) fs::remove(staged.program->path, ignored);
  } else {
    // With no outcome set, both the job file and the program are present, because
    // stage_run_program fills the program whenever it reports no end. Both are moved away here,
    // paths and holds together, so this function must not touch them afterwards.
    auto running = run_bench_program(
        program_run_for(group, run, std::move(*staged.program), std::move(*job), engine, gpu_list, progress));
    outcome = co_await std::move(running);
  }
  auto report = report_run(group, engine, std::move(*outcome), run_start, run);
  co_await std::move(report);
}

}  // namespace

std::expected<staging::LaunchRecipePayload, link::ModuleError> bench_launch_recipe(const RunBenchmarkPayload& payload) {
  staging::LaunchRecipePayload recipe;
  const auto& runs = payload.runs;
  // Recipe 7 whose first run has benchmark id 42 is named bench-infer-7-42. With an empty run list
  // the second number becomes 0, so front() is not called on an empty container.
  recipe.name = fmt::format("bench-infer-{}-{}", payload.recipe_id, runs.empty() ? 0 : runs.front().benchmark_id);
  recipe.gpu_ids = bench_gpu_list(payload);
  const auto& e = payload.engine;
  recipe.engine.name = e.name;
  recipe.engine.docker_image = e.docker_image;
  recipe.engine.args_map = e.args_map;
  recipe.engine.process_command = e.process_command;
  recipe.engine.health_check = e.health_check;
  recipe.engine.failure_patterns = e.failure_patterns;
  // The records the group's payload carries as plain JSON are read as the
  // launch's own payload reads them, in its order.
  if (e.source && !e.source->is_null()) {
    // A source that is absent or JSON null leaves the recipe's field as it was; only a real value
    // is parsed. The first record that fails decides the error, so a bad source is reported ahead
    // of a bad model.
    auto source = util::read_json_value<staging::LanRegistrySource>(*e.source);
    if (!source) return refuse_record(source.error());
    recipe.engine.source = std::move(*source);
  }
  // The model is read without a null test, unlike the source and the vram record: a payload whose
  // model cannot be parsed is refused.
  auto model = util::read_json_value<staging::ModelRef>(model_payload_json(payload.model));
  if (!model) return refuse_record(model.error());
  recipe.model = std::move(*model);
  recipe.recipe_params = payload.recipe_params;
  recipe.fixed_args = payload.fixed_args;
  recipe.engine_actions = payload.engine_actions;
  if (payload.vram && !payload.vram->is_null()) {
    auto vram = util::read_json_value<engine::VramClass>(*payload.vram);
    if (!vram) return refuse_record(vram.error());
    recipe.vram = std::move(*vram);
  }
  recipe.hf_token = payload.hf_token;
  return recipe;
}

asio::awaitable<BenchHostFacts> bench_host_facts(std::shared_ptr<gpu::GpuBackend> gpu,
                                                 std::vector<std::int64_t> gpu_ids,
                                                 std::optional<std::uint32_t> locked_clock) {
  // Facts are filled step by step, and the early returns below hand back what is known so far. A
  // skipped or failed probe therefore costs only the PCIe figures, while the clock and the core
  // count are kept.
  BenchHostFacts facts;
  facts.locked_clock_mhz = locked_clock;
  auto cores = [] { return core::read_cpu_info(core::logical_cpu_count()).physical_cores; };
  facts.cpu_physical_cores = co_await spawn_blocking(cores);

  // Only the exact text "0" turns the probe off; a value such as "false" leaves it on.
  const auto probe = util::env_var_raw("TLVN_BENCH_PCIE_PROBE");
  if ((probe && *probe == "0") || !gpu) co_return facts;
  auto read_details = [gpu] { return gpu->details(); };
  auto details = co_await spawn_blocking(read_details);
  if (!details) co_return facts;
  std::vector<gpu::BandwidthRequest> requests;
  for (const auto id : gpu_ids) {
    // The device index is widened to the signed 64-bit type of the id, so a negative id matches no
    // device instead of wrapping round to one. Ids without a match are skipped.
    const auto it = std::find_if(details->begin(), details->end(),
                                 [&](const gpu::GpuDetails& d) { return static_cast<std::int64_t>(d.index) == id; });
    if (it == details->end()) continue;
    // One occupied GPU calls off the probe for the whole group, including devices already queued.
    // A use of 1024 still passes, while 1025 leaves all PCIe figures empty.
    if (it->vram_used > kPcieProbeMaxVramUsedMib) co_return facts;
    requests.push_back({it->index, it->pci_bus_id});
  }
  if (requests.empty()) co_return facts;
  auto measure = gpu::measure_pcie_bandwidth_task(std::move(requests), gpu);
  auto results = co_await std::move(measure);
  if (!results) co_return facts;
  for (const auto& r : *results) {
    if (r.link_under_load) {
      // Generation and width are minimised separately, so the pair may describe no single device:
      // links of 4 x8 and 3 x16 give generation 3 and width 8.
      facts.pcie_min_gen = min_opt(facts.pcie_min_gen, r.link_under_load->first);
      facts.pcie_min_width = min_opt(facts.pcie_min_width, r.link_under_load->second);
    }
    // The slowest direction of the slowest device wins. Rates of 25.1 and 24.0 on one GPU and 12.5
    // and 13.0 on another give 12.5.
    facts.pcie_bandwidth_gbps = min_rate(facts.pcie_bandwidth_gbps, min_rate(r.h2d_gbps, r.d2h_gbps));
  }
  co_return facts;
}

asio::awaitable<void> run_benchmark_pipeline(BenchPipelineRequest request, BenchPipelineDeps deps) {
  // The calls to runs.front() below rely on this test.
  if (request.payload.runs.empty()) co_return;
  // The request is moved into the group, so the references that follow are bound to the group's
  // copy; the parameter must not be read after this.
  RunGroup group{std::move(request), std::move(deps), std::nullopt};
  const auto& ctx = group.request.ctx;
  const auto& payload = group.request.payload;
  const auto& cancel = group.request.cancel;
  const std::vector<std::int64_t> gpu_list = bench_gpu_list(payload);

  // Start and progress.
  auto progress = std::make_shared<BenchProgressState>(ctx, payload.runs.front().benchmark_id,
                                                       payload.runs.front().result_id, "launching");
  // The named object keeps the reporter running until this function ends. As an unnamed temporary
  // it would be destroyed at the end of the statement and abort the task it had just started.
  const TaskAbort reporter(link::TaskHandle::spawn(ctx->executor, bench_progress_task(progress, ctx->clock),
                                                   "benchmark progress reporter"));
  set_bench_phase(*progress, "launching");

  auto facts_op = group_host_facts(group, gpu_list);
  // Taken before the launch, because an engine that already held more than the probe's memory
  // limit on a listed GPU would make the probe give up.
  const BenchHostFacts facts = co_await std::move(facts_op);

  // Preparation.
  std::vector<KeptRun> kept;
  for (const auto& run : payload.runs) {
    const auto started = group.now();
    if (cancel->is_run_cancelled(run.result_id)) {
      auto send = group.complete(bench_cancelled_outcome(), started, std::nullopt, run);
      co_await std::move(send);
      continue;
    }
    std::optional<fs::path> corpus_dir;
    if (run.corpus) {
      auto staging = stage_run_corpus(group, run, started);
      corpus_dir = co_await std::move(staging);
      // No folder means that stage_run_corpus has already sent this run's result; sending another
      // here would answer the run twice.
      if (!corpus_dir) continue;
    }
    kept.push_back({run, std::move(corpus_dir), started});
  }
  if (kept.empty()) co_return;

  // Engine launch. A recipe the launch cannot take ends the group as the
  // launch's refusal did.
  const auto launch_instant = group.now();
  auto recipe = bench_launch_recipe(payload);
  std::expected<engine::LaunchedRecipe, link::ModuleError> launched;
  if (!recipe) {
    // A refused recipe becomes a failed launch result, so both kinds of failure share the report
    // below and each kept run gets an answer.
    launched = std::unexpected(std::move(recipe).error());
  } else {
    auto launch = group.launch(std::move(*recipe));
    auto racing = race_launch(group, std::move(launch), kept, launch_instant);
    auto raced = co_await std::move(racing);
    // None means that race_launch has already answered the kept runs, so nothing is left to send
    // or to clean up.
    if (!raced) co_return;
    launched = std::move(*raced);
  }
  std::optional<BenchEngine> engine = launched_engine(launched);
  if (!engine) {
    auto reporting = report_launch_failure(group, kept, launched, launch_instant);
    co_await std::move(reporting);
    co_return;
  }
  progress->set_engine(BenchEngineEndpoint{engine->container_id, engine->api_port});
  engine->ops = group.deps.engine_ops ? group.deps.engine_ops(engine->container_id)
                                      : bench_engine_ops(*ctx, engine->container_id);

  // Measurement.
  std::optional<std::string> engine_ended;
  for (std::size_t position = 0; position < kept.size(); ++position) {
    const auto& run = kept[position].run;
    // Once set, this text stays set: the remaining runs are each answered with it, and none of
    // them is measured or waits for the settling pause.
    if (engine_ended) {
      auto send = send_benchmark_not_run(ctx, run, *engine_ended);
      co_await std::move(send);
      continue;
    }
    if (cancel->is_run_cancelled(run.result_id)) {
      auto send = group.complete(bench_cancelled_outcome(), group.now(), std::nullopt, run);
      co_await std::move(send);
      continue;
    }
    // The pause lies between runs, so the first position goes straight on. The result of the race
    // is dropped because write_run_job reads the cancel flag itself.
    if (position > 0) {
      set_bench_phase(*progress, "settling");
      auto pause = ctx->clock->sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kBenchSettlingPause));
      auto cancelled = until_run_cancelled(cancel, run.result_id);
      (void)co_await tlvn::race(std::move(pause), std::move(cancelled));
    }
    // Needed at position 0 as well: the progress state was created with the payload's first run,
    // which may have dropped out during preparation. During settling it still names the earlier
    // run.
    progress->switch_run(run.benchmark_id, run.result_id);
    // The first position also carries the launch time. If the launch begins at 100 s and the run
    // ends at 400 s, it reports 300 s; a second run that starts at 405 s after its pause and ends
    // at 460 s reports 55 s.
    const auto run_start = position == 0 ? launch_instant : group.now();

    auto job = write_run_job(group, kept[position], *engine, facts);
    auto measuring = measure_run(group, *engine, run, std::move(job), run_start, gpu_list, progress);
    co_await std::move(measuring);

    if (cancel->session_cancelled()) {
      engine_ended = "the controller connection was lost";
    } else if (engine->ops) {
      auto look = engine->ops->inspect(engine->container_id);
      const auto state = co_await std::move(look);
      // A container whose state cannot be read is treated like one that has stopped, so the later
      // runs are not started against an engine that may be missing.
      if (!state || !state->running) engine_ended = "the engine container is gone";
    }
  }

  // Clean-up.
  set_bench_phase(*progress, "cleanup");
  // This wait is not raced against a cancel and is reached after a lost connection too, since the
  // group took over the engine when the launch custody was settled.
  if (engine->ops) {
    auto cleanup = engine->ops->stop_and_remove(engine->container_id);
    co_await std::move(cleanup);
  }
}

BenchPipeline bench_pipeline(BenchPipelineDeps deps) {
  // The dependencies are copied on each call and only the request is moved, so one returned
  // pipeline can serve many groups.
  return [deps = std::move(deps)](BenchPipelineRequest request) {
    return run_benchmark_pipeline(std::move(request), deps);
  };
}

}  // namespace tlvn::benchmark
