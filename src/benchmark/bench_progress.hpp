#pragma once
// Where a run group stands, shared by its pipeline and its progress reporter.
// Every change of phase is sent at once (under the state's lock, so two
// changes reach the channel in the order they were made); the reporter
// repeats the current state every 30 seconds on the connection's clock.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "benchmark/bench_events.hpp"
#include "link/commands/module_context.hpp"

namespace tlvn::benchmark {

inline constexpr std::chrono::seconds kBenchProgressPeriod{30};

class BenchProgressState {
 public:
  BenchProgressState(std::shared_ptr<const link::ModuleContext> ctx, std::int64_t benchmark_id, std::int64_t result_id,
                     std::string phase);

  // Stores the phase and the concurrency (none clears it) and sends the whole state.
  void set_phase(std::string phase, std::optional<std::uint64_t> concurrency = std::nullopt);
  // Switches to another run: its ids, phase "launching", no concurrency; sends nothing.
  void switch_run(std::int64_t benchmark_id, std::int64_t result_id);
  // Records the launched engine and sends the state with the phase unchanged.
  void set_engine(BenchEngineEndpoint engine);
  // Sends the state as it is now (the reporter's tick).
  void send_current() const;

  struct Snapshot {
    std::int64_t benchmark_id = 0;
    std::int64_t result_id = 0;
    std::string phase;
    std::optional<std::uint64_t> concurrency;
    std::optional<BenchEngineEndpoint> engine;
  };
  [[nodiscard]] Snapshot snapshot() const;

 private:
  void send_locked(const Snapshot& s) const;

  std::shared_ptr<const link::ModuleContext> ctx_;
  mutable std::mutex mutex_;
  Snapshot state_;
};

// set_bench_phase: the phase change with its message.
inline void set_bench_phase(BenchProgressState& state, std::string phase,
                            std::optional<std::uint64_t> concurrency = std::nullopt) {
  state.set_phase(std::move(phase), concurrency);
}

// The reporter: every period after the first (immediate) tick, which is
// consumed without a message, sends the current state. Runs until aborted.
[[nodiscard]] boost::asio::awaitable<void> bench_progress_task(std::shared_ptr<const BenchProgressState> state,
                                                               ClockPtr clock,
                                                               std::chrono::milliseconds period = kBenchProgressPeriod);

}  // namespace tlvn::benchmark
