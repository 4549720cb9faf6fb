#pragma once
// One run of the benchmark program: spawned as "PROGRAM --job JOB", leader of
// a process group of its own, with the worker's environment less the
// TLVN_HANDOVER_ variables (they authorise changes to the handover record),
// its outputs on pipes. Its standard output is read as JSON lines ("phase",
// "point", "result"); of standard error a bounded tail is kept.
//
// Every source of news is a task of its own that posts to one queue the run
// step reads: output lines, the end of output, the leader's exit, this run's
// cancellation and the engine watcher's report. So nothing waits outside the
// race: a cancel or the engine's death kills the group whatever the program
// does, and once the leader has exited the group is killed too, so a
// grandchild holding the pipes cannot keep the run open. Lines are cut at
// 8192 bytes and decoded lossily; both outputs are read to their end.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_engine.hpp"
#include "bench/bench_events.hpp"
#include "bench/bench_progress.hpp"
#include "bench/bench_runs.hpp"
#include "gpu/gpu_backend.hpp"
#include "gpu/pcie_aer.hpp"
#include "link/link_clock.hpp"

namespace tlvn::bench {

inline constexpr std::size_t kBenchLineBytes = 8192;
inline constexpr std::size_t kBenchStderrHigh = 16'384;
inline constexpr std::size_t kBenchStderrKeep = 8192;
inline constexpr std::size_t kBenchStderrReported = 4096;

struct BenchProgramRun {
  std::filesystem::path program;
  std::filesystem::path job_file;
  std::shared_ptr<BenchCancelToken> cancel;
  std::int64_t result_id = 0;
  std::string container_id;
  std::shared_ptr<BenchEngineOps> engine;  // none: the engine is not watched
  link::LinkClockPtr clock;                // the watcher's ticks
  std::shared_ptr<gpu::GpuBackend> gpu;    // none: no PCIe error accounting
  std::vector<std::int64_t> gpu_ids;
  std::shared_ptr<BenchProgressState> progress;
  std::filesystem::path sysfs_root = gpu::kSysfsPciDevices;
};

// Keeps the tail of a stream of lines within kBenchStderrHigh bytes.
class BenchStderrTail {
 public:
  void add_line(std::string_view line);
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Splits bytes into lines at "\n" (a final "\r" dropped), each cut at
// kBenchLineBytes; the bytes past the cut are dropped up to the line's end.
class BenchLineSplitter {
 public:
  template <class F>
  void feed(std::string_view bytes, F&& on_line) {
    for (const char c : bytes) {
      if (c == '\n') {
        on_line(take());
        continue;
      }
      if (line_.size() < kBenchLineBytes) line_.push_back(c);
    }
  }
  // The unterminated last line, when there is one.
  template <class F>
  void finish(F&& on_line) {
    if (!line_.empty()) on_line(take());
  }

 private:
  std::string take();
  std::string line_;
};

// The run's outcome; the staged program and the job file are gone afterwards.
[[nodiscard]] boost::asio::awaitable<BenchOutcome> run_bench_program(BenchProgramRun run);

}  // namespace tlvn::bench
