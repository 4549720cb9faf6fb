/*
 * Keeps one mutex-guarded snapshot of a run group's ids, phase, concurrency and engine and turns
 * it into progress messages. Phase and engine changes go out under the lock that stored them; a
 * switch of run is only stored and travels with the next send. The periodic task shares the same
 * object and repeats whatever it holds.
 */
#include "benchmark/bench_progress.hpp"

#include "telemetry/interval.hpp"

namespace tlvn::benchmark {

BenchProgressState::BenchProgressState(std::shared_ptr<const link::ModuleContext> ctx, std::int64_t benchmark_id,
                                       std::int64_t result_id, std::string phase)
    : ctx_(std::move(ctx)) {
  state_.benchmark_id = benchmark_id;
  state_.result_id = result_id;
  state_.phase = std::move(phase);
}

// Takes the snapshot as a parameter and leaves the mutex alone, so it serves both the setters,
// which hold the lock, and send_current, which has already let it go.
void BenchProgressState::send_locked(const Snapshot& s) const {
  send_benchmark_progress(*ctx_, s.benchmark_id, s.result_id, s.phase, s.concurrency, s.engine);
}

void BenchProgressState::set_phase(std::string phase, std::optional<std::uint64_t> concurrency) {
  std::lock_guard lock(mutex_);
  state_.phase = std::move(phase);
  state_.concurrency = concurrency;
  // The send never waits, so holding the lock across it keeps phase changes
  // in order without stalling anyone.
  send_locked(state_);
}

// The engine is kept, so the next message pairs the new ids with the endpoint recorded earlier.
void BenchProgressState::switch_run(std::int64_t benchmark_id, std::int64_t result_id) {
  std::lock_guard lock(mutex_);
  state_.benchmark_id = benchmark_id;
  state_.result_id = result_id;
  state_.phase = "launching";
  state_.concurrency.reset();
}

void BenchProgressState::set_engine(BenchEngineEndpoint engine) {
  std::lock_guard lock(mutex_);
  state_.engine = std::move(engine);
  send_locked(state_);
}

// snapshot() locks the non-recursive mutex itself, so this must not be called with it held.
void BenchProgressState::send_current() const {
  const Snapshot copy = snapshot();
  send_locked(copy);
}

BenchProgressState::Snapshot BenchProgressState::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

boost::asio::awaitable<void> bench_progress_task(std::shared_ptr<const BenchProgressState> state,
                                                 ClockPtr clock, std::chrono::milliseconds period) {
  telemetry::Interval interval(std::move(clock), period);
  co_await interval.tick();  // immediate; the phase change that started the group was sent already
  for (;;) {
    co_await interval.tick();
    state->send_current();
  }
}

}  // namespace tlvn::benchmark
