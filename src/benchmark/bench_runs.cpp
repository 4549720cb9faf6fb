/*
 * Starts, tracks and cancels benchmark run groups. Starting a group reserves its GPUs, spawns a
 * task that waits on a start signal, and enters it in the registry, which gives the signal under
 * its own lock; only then does the pipeline run. The registry entry and the task share a cancel
 * token and a done signal: cancelling sets the token, and the task sets the done signal after
 * removing its entry. The GPUs are held by a move-only reservation that travels with the request
 * and frees them when destroyed.
 */
#include "benchmark/bench_runs.hpp"
#include "core/race.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "benchmark/bench_events.hpp"
#include "benchmark/bench_result.hpp"

namespace tlvn::benchmark {

namespace asio = boost::asio;

// --- GPU reservation ---------------------------------------------------------

BenchGpuReservation::BenchGpuReservation(BenchGpuReservation&& other) noexcept
    : set_(std::exchange(other.set_, nullptr)), ids_(std::move(other.ids_)) {}

// Frees the GPUs already held before taking over the others; without that they would stay marked
// as held with no owner. The self check keeps an object from giving up its own reservation.
BenchGpuReservation& BenchGpuReservation::operator=(BenchGpuReservation&& other) noexcept {
  if (this != &other) {
    release();
    set_ = std::exchange(other.set_, nullptr);
    ids_ = std::move(other.ids_);
  }
  return *this;
}

BenchGpuReservation::~BenchGpuReservation() { release(); }

// Clearing the pointer first makes a second call, or one on a moved-from object, do nothing. The
// pointer is not owning, so the set must outlive its reservations.
void BenchGpuReservation::release() {
  if (auto* set = std::exchange(set_, nullptr)) set->release(ids_);
}

// All or nothing: every id is checked before one is inserted, under a single lock. With GPU 1
// held, a request for 0 and 1 fails and leaves 0 free. An empty list succeeds and holds nothing.
std::optional<BenchGpuReservation> BenchGpuSet::try_reserve(std::vector<std::int64_t> ids) {
  std::lock_guard lock(mutex_);
  for (auto id : ids)
    if (held_.contains(id)) return std::nullopt;
  held_.insert(ids.begin(), ids.end());
  return BenchGpuReservation(this, std::move(ids));
}

std::set<std::int64_t> BenchGpuSet::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void BenchGpuSet::release(const std::vector<std::int64_t>& ids) {
  std::lock_guard lock(mutex_);
  for (auto id : ids) held_.erase(id);
}


// --- cancellation and completion -------------------------------------------

void BenchCancelToken::cancel_result(std::int64_t result_id) {
  {
    // The id is stored before waiters are woken, so a woken one finds it; the lock ends first, so
    // it need not wait for it.
    std::lock_guard lock(mutex_);
    cancelled_results_.insert(result_id);
  }
  notifier.notify_all();
}

void BenchCancelToken::cancel_session() {
  session_cancelled_.store(true);
  notifier.notify_all();
}

bool BenchCancelToken::result_cancelled(std::int64_t result_id) const {
  std::lock_guard lock(mutex_);
  return cancelled_results_.contains(result_id);
}

void BenchDoneSignal::set() {
  done_.store(true);
  notifier_.notify_all();
}

asio::awaitable<void> BenchDoneSignal::wait() {
  const auto executor = co_await asio::this_coro::executor;
  while (!done_.load()) {
    // Registering comes before the second look at the flag. A set() that falls between the loop's
    // test and the registration would otherwise notify nobody and leave this waiting.
    auto registration = notifier_.register_waiter(executor);
    if (done_.load()) break;
    co_await registration.wait();
  }
}

// --- start signal ------------------------------------------------------------

struct BenchStartShared {
  // The state leaves Pending once, for Started or Dropped, and does not change again.
  enum class State : std::uint8_t { Pending, Started, Dropped };
  std::mutex mutex;
  State state = State::Pending;
  bool receiver_alive = true;
  WakeSignal bell;
};

// A sender destroyed without sending reports Dropped, so the receiver's wait ends with false
// instead of hanging. After a successful send the state is no longer Pending and nothing happens.
BenchStartSender::~BenchStartSender() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->state != BenchStartShared::State::Pending) return;
    shared_->state = BenchStartShared::State::Dropped;
  }
  shared_->bell.notify();
}

// False means that the receiver is already gone or the signal was already settled;
// register_and_start uses this to notice a task that ended before its start.
bool BenchStartSender::send() {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->receiver_alive || shared_->state != BenchStartShared::State::Pending) return false;
    shared_->state = BenchStartShared::State::Started;
  }
  shared_->bell.notify();
  return true;
}

BenchStartReceiver::~BenchStartReceiver() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->receiver_alive = false;
}

asio::awaitable<bool> BenchStartReceiver::wait() {
  for (;;) {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->state != BenchStartShared::State::Pending)
        co_return shared_->state == BenchStartShared::State::Started;
    }
    // The bell keeps a notification given before this wait.
    co_await shared_->bell.wait();
  }
}

std::pair<BenchStartSender, BenchStartReceiver> make_bench_start_signal() {
  auto shared = std::make_shared<BenchStartShared>();
  return {BenchStartSender(shared), BenchStartReceiver(shared)};
}

// --- registry ----------------------------------------------------------------

std::size_t BenchRunRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Every entry is scanned because the key holds only a group's first result id. The mark goes on
// the group's shared token under this one result id, so the group's other results are not marked.
bool BenchRunRegistry::cancel_result(std::int64_t benchmark_id, std::int64_t result_id) {
  std::lock_guard lock(mutex_);
  bool matched = false;
  for (auto& [key, entry] : entries_) {
    for (const auto& run : entry.runs) {
      if (run.first != benchmark_id || run.second != result_id) continue;
      entry.cancel->cancel_result(result_id);
      matched = true;
    }
  }
  return matched;
}

// Hands out copies of the shared pointers, so the caller can wait for a group without holding the
// registry's lock, which the group needs to remove itself.
std::vector<BenchRunRegistry::SessionMember> BenchRunRegistry::session(std::int64_t benchmark_id) const {
  std::lock_guard lock(mutex_);
  std::vector<SessionMember> out;
  for (const auto& [key, entry] : entries_) {
    const bool member =
        std::any_of(entry.runs.begin(), entry.runs.end(), [&](const auto& run) { return run.first == benchmark_id; });
    if (member) out.push_back({entry.cancel, entry.done});
  }
  return out;
}

// Ownership of the entries, task handles included, passes to the caller. A group that ends later
// finds its key gone, and its remove() does nothing.
std::vector<BenchRunEntry> BenchRunRegistry::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<BenchRunEntry> out;
  out.reserve(entries_.size());
  for (auto& [key, entry] : entries_) out.push_back(std::move(entry));
  entries_.clear();
  return out;
}

// The duplicate check, the insertion and the start happen under one lock, so two requests for the
// same result cannot both pass. With results 7 and 8 running, a group of 8 and 9 is refused whole.
std::expected<void, link::ModuleError> BenchRunRegistry::register_and_start(std::int64_t key, BenchRunEntry entry,
                                                                            BenchStartSender& start) {
  std::lock_guard lock(mutex_);
  std::set<std::int64_t> running;
  for (const auto& [k, e] : entries_)
    for (const auto& run : e.runs) running.insert(run.second);
  for (const auto& run : entry.runs) {
    if (running.contains(run.second))
      return std::unexpected(link::ModuleError::other("result " + std::to_string(run.second) + " is already running"));
  }
  // The entry must be in place before the signal: a pipeline that ends at once then waits for this
  // lock in remove() and finds the entry to erase.
  entries_.insert_or_assign(key, std::move(entry));
  if (!start.send()) {
    entries_.erase(key);
    return std::unexpected(link::ModuleError::other("result " + std::to_string(key) + " task stopped before launch"));
  }
  return {};
}

void BenchRunRegistry::remove(std::int64_t key) {
  std::lock_guard lock(mutex_);
  entries_.erase(key);
}

// --- commands ----------------------------------------------------------------

std::expected<BenchGroupStart, link::ModuleError> start_benchmark_run_group(
    const std::shared_ptr<BenchRunRegistry>& registry, RunBenchmarkPayload payload,
    std::optional<std::string> signing_key, std::shared_ptr<const link::ModuleContext> ctx,
    const BenchPipeline& pipeline) {
  // Copied out now because the payload moves into the request below, while the registry entry
  // still needs the ids.
  std::vector<std::pair<std::int64_t, std::int64_t>> runs;
  runs.reserve(payload.runs.size());
  for (const auto& run : payload.runs) runs.emplace_back(run.benchmark_id, run.result_id);
  // The group goes by its first result id, so the payload must contain at least one run.
  const std::int64_t key = runs.front().second;

  // No GPU list means GPU 0, whereas a list that is present but empty reserves none. A refusal
  // here returns before any task exists.
  auto reservation = ctx->state->part<BenchGpuSet>().try_reserve(payload.gpu_ids.value_or(std::vector<std::int64_t>{0}));
  if (!reservation) return BenchGroupStart::GpuBusy;

  auto cancel = std::make_shared<BenchCancelToken>();
  auto done = std::make_shared<BenchDoneSignal>();
  auto [start_sender, start_receiver] = make_bench_start_signal();
  // Clock and executor are taken before ctx is moved into the request.
  auto clock = ctx->clock;
  const auto executor = ctx->executor;
  BenchPipelineRequest request{std::move(payload), std::move(*reservation), std::move(signing_key), std::move(ctx),
                               cancel};
  // The task may begin running at once, but it stays at the start signal until the registry has
  // accepted the group.
  auto task = link::TaskHandle::spawn(
      executor, run_benchmark_command(std::move(request), registry, done, std::move(start_receiver), key, pipeline),
      "benchmark run group");

  BenchRunEntry entry{std::move(runs), std::move(cancel), std::move(done), std::move(task), std::move(clock)};
  // A refusal drops the start sender on the way out: the task then stops
  // before launch and frees its GPUs by itself.
  if (auto registered = registry->register_and_start(key, std::move(entry), start_sender); !registered)
    return std::unexpected(std::move(registered).error());
  return BenchGroupStart::Started;
}

asio::awaitable<void> run_benchmark_command(BenchPipelineRequest request, std::shared_ptr<BenchRunRegistry> registry,
                                            std::shared_ptr<BenchDoneSignal> done, BenchStartReceiver start,
                                            std::int64_t key, BenchPipeline pipeline) {
  auto wait = start.wait();
  if (!co_await std::move(wait)) co_return;  // the request goes with this frame: GPUs freed, nothing sent
  // However the pipeline ends (returned, threw, aborted), its entry goes and
  // its waiters are told; otherwise a session cancel would wait for ever.
  struct GroupEnd {
    std::shared_ptr<BenchRunRegistry> registry;
    std::shared_ptr<BenchDoneSignal> done;
    std::int64_t key;
    ~GroupEnd() {
      // The entry goes before waiters are told, so whoever wakes from a session cancel can start
      // the same results again without being refused as already running.
      registry->remove(key);
      done->set();
    }
  } const group_end{registry, done, key};
  // The pipeline owns the request: its reservation is released as it ends.
  auto body = pipeline(std::move(request));
  co_await std::move(body);
}

// All groups are cancelled before the first wait, so they wind down side by side. A group with at
// least one run of this benchmark is cancelled as a whole, including its runs of other benchmarks.
// The wait has no time limit; false means that no group matched.
asio::awaitable<bool> cancel_benchmark_session(std::shared_ptr<BenchRunRegistry> registry, std::int64_t benchmark_id) {
  const auto members = registry->session(benchmark_id);
  if (members.empty()) co_return false;
  for (const auto& m : members) m.cancel->cancel_session();
  for (const auto& m : members) {
    auto wait = m.done->wait();
    co_await std::move(wait);
  }
  co_return true;
}

asio::awaitable<void> cancel_all_benchmark_sessions(std::shared_ptr<BenchRunRegistry> registry,
                                                    std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto taken = registry->take_all();
  if (taken.empty()) co_return;
  for (const auto& entry : taken) entry.cancel->cancel_session();
  const auto clock = taken.front().clock;
  // One deadline covers all groups together. With a limit of 10,000 ms and a first group that
  // takes 4,000, the second has 6,000 left.
  const auto deadline = clock->steady_now() + limit;
  for (const auto& entry : taken) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock->steady_now());
    if (left <= std::chrono::milliseconds::zero()) break;
    auto joined = entry.task.join();
    auto timer = clock->sleep(left);
    const auto first = co_await tlvn::race(std::move(joined), std::move(timer));
    // Index 1 is the timer: the shared time is used up, so the remaining groups are not waited for
    // either.
    if (first.index() == 1) break;
  }
  // Groups still running past the deadline end alone once their pipelines
  // see the cancellation.
}

}  // namespace tlvn::benchmark
