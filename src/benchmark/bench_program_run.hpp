#pragma once
// One run of the benchmark program: spawned as "PROGRAM --job JOB" beneath a
// reaper of its own (spawn_reaped_group), leader of a process group of its
// own, with the worker's environment less the
// TLVN_HANDOVER_ variables (they authorise changes to the handover record),
// its outputs on pipes. Its standard output is read as JSON lines ("phase",
// "point", "result"); of standard error a bounded tail is kept.
//
// Every source of news is a task of its own that posts to one queue the run
// step reads: output lines, the end of output, the leader's exit, this run's
// cancellation and the engine watcher's report. So nothing waits outside the
// race: a cancel or the engine's death ends the run whatever the program
// does, and once the program has exited its reaper kills what it left, so a
// grandchild holding the pipes cannot keep the run open, nor one that left
// the group with setsid() outlive the run with a GPU context. Lines are decoded
// lossily; both outputs are read to their end. A result line carries every
// sample of the run, so an output line may be long: the bound is one line in
// memory, kBenchOutputLineLimit, and a line past it fails the run by naming
// the limit rather than being cut into JSON that no longer parses. Standard
// error only feeds a bounded tail, so its lines are cut at
// kBenchStderrLineBytes.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "benchmark/bench_engine.hpp"
#include "benchmark/bench_events.hpp"
#include "benchmark/bench_progress.hpp"
#include "benchmark/bench_runs.hpp"
#include "gpu/gpu_backend.hpp"
#include "gpu/pcie_aer.hpp"
#include "link/json_dom.hpp"
#include "core/clock.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::benchmark {

inline constexpr std::size_t kBenchReadBytes = 65'536;
inline constexpr std::size_t kBenchOutputLineLimit = std::size_t{4} << 20;
inline constexpr std::size_t kBenchStderrLineBytes = 8192;
inline constexpr std::size_t kBenchStderrHigh = 16'384;
inline constexpr std::size_t kBenchStderrKeep = 8192;
inline constexpr std::size_t kBenchStderrReported = 4096;

struct BenchProgramRun {
  std::filesystem::path program;
  // The lock on the staged copy (StagedBenchProgram::hold): kept until the
  // copy is removed, so a worker starting meanwhile never takes it for a
  // leftover; none when the caller staged no copy of its own.
  util::UniqueFd program_hold;
  std::filesystem::path job_file;
  // The lock on the job file (BenchJobFile::hold), let go once it is removed.
  util::UniqueFd job_hold;
  std::shared_ptr<BenchCancelToken> cancel;
  std::int64_t result_id = 0;
  std::string container_id;
  std::shared_ptr<BenchEngineOps> engine;  // none: the engine is not watched
  ClockPtr clock;                // the watcher's ticks
  std::shared_ptr<gpu::GpuBackend> gpu;    // none: no PCIe error accounting
  std::vector<std::int64_t> gpu_ids;
  std::shared_ptr<BenchProgressState> progress;
  std::filesystem::path sysfs_root = gpu::kSysfsPciDevices;
};

// What the program's standard output said so far: its last "result" object.
struct BenchOutputState {
  std::optional<link::Json> result;
};
// One line of the program's standard output: a JSON object per line whose
// "event" is "phase", "point" (both go to `progress`, when there is one) or
// "result"; any other line is skipped.
void read_bench_output_line(const std::string& raw, BenchOutputState& state, BenchProgressState* progress);

// Keeps the tail of a stream of lines within kBenchStderrHigh bytes.
class BenchStderrTail {
 public:
  void add_line(std::string_view line);
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Splits bytes into lines at "\n" (a final "\r" dropped). A line keeps at
// most `limit` bytes; the bytes past it are dropped up to the line's end and
// the line is handed on marked as cut.
class BenchLineSplitter {
 public:
  explicit BenchLineSplitter(std::size_t limit) : limit_(limit) {}
  // on_line(std::string line, bool cut)
  template <class F>
  void feed(std::string_view bytes, F&& on_line) {
    while (!bytes.empty()) {
      const auto end = bytes.find('\n');
      keep(bytes.substr(0, end));
      if (end == std::string_view::npos) return;
      emit(on_line);
      bytes.remove_prefix(end + 1);
    }
  }
  // The unterminated last line, when there is one.
  template <class F>
  void finish(F&& on_line) {
    if (!line_.empty() || cut_) emit(on_line);
  }

 private:
  void keep(std::string_view part);
  template <class F>
  void emit(F& on_line) {
    const bool cut = cut_;
    on_line(take(), cut);
  }
  std::string take();
  std::size_t limit_;
  std::string line_;
  bool cut_ = false;
};

// The run's outcome; the staged program and the job file are gone afterwards
// (the program before its hold is let go).
[[nodiscard]] boost::asio::awaitable<BenchOutcome> run_bench_program(BenchProgramRun run);

}  // namespace tlvn::benchmark
