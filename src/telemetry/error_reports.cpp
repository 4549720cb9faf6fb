/*
 * Collects failure reports in a bounded in-memory queue and sends them, along with a periodic
 * heartbeat, to the controller. The global queue is filled through record_error_report, which the
 * terminate handler and the sink for survived failures also reach. Equal failures merge into one
 * entry with a count, and what is lost to contention or lack of room goes into a dropped counter.
 * error_report_task drains the queue at each tick of its interval; entries the outbound link does
 * not take go back for a later drain. heartbeat_task runs on its own interval and does not touch
 * the queue.
 */
#include "telemetry/error_reports.hpp"

#include <array>
#include <exception>
#include <limits>

#include "core/runtime.hpp"
#include "core/unhandled_failure.hpp"
#include "docker/running_containers.hpp"
#include "gpu/gpu_backend.hpp"
#include "link/session/ws_message.hpp"
#include "telemetry/gpu_job.hpp"
#include "telemetry/interval.hpp"

namespace tlvn::telemetry {

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Summed in 64 bits so that passing 2^32 - 1 shows before the narrowing: 4,294,967,290 + 10 gives
// 4,294,967,295.
std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
  std::uint64_t sum = std::uint64_t{a} + b;
  return sum > kU32Max ? kU32Max : static_cast<std::uint32_t>(sum);
}

// Frames, context and count play no part, so the same failure from another place merges into the
// first entry.
bool same_failure(const ErrorReport& a, const ErrorReport& b) {
  return a.kind == b.kind && a.name == b.name && a.message == b.message;
}

std::mutex g_inventory_mutex;
std::string g_inventory_digest;

std::terminate_handler g_previous_terminate = nullptr;
std::atomic<bool> g_hook_installed{false};

void on_terminate() {
  std::optional<std::string> text;
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
    }
  }
  // Recorded first, because the previous handler is not expected to return; std::abort covers the
  // case that it does. An exception not derived from std::exception, or a terminate without one,
  // is recorded without a text.
  record_unhandled_failure(text ? std::optional<std::string_view>(*text) : std::nullopt, std::nullopt);
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

// The device count as the heartbeat reads it, run on the blocking pool.
struct DeviceCountJob {
  std::shared_ptr<gpu::GpuBackend> gpu;
  std::optional<std::string> operator()() const {
    if (!gpu) return std::string("GPU backend unavailable");
    auto count = gpu->device_count();
    if (count) return std::nullopt;
    return count.error();
  }
};

}  // namespace

std::string_view error_report_tag(ErrorReportKind kind) {
  // The order must follow the values of ErrorReportKind, as the value is the index: 5 gives
  // "docker". A value past the end gives "unhandled".
  static constexpr std::array<std::string_view, 15> kTags = {"unhandled",      "gpu.unknown_model",
                                                             "gpu.nvml",       "hardware.rgb",
                                                             "hardware.host",  "docker",
                                                             "engine.launch",  "bench.artifact",
                                                             "model.transfer", "storage.origin",
                                                             "storage.disk",   "worker.link",
                                                             "proxy",          "db",
                                                             "central.link"};
  auto i = static_cast<std::size_t>(kind);
  return i < kTags.size() ? kTags[i] : "unhandled";
}

std::string truncate_at_char_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[end] is the first byte cut off. For "aé", 3 bytes, and limit 2 it is the second byte of
  // "é", so end steps back to 1 and "a" remains.
  std::size_t end = limit;
  // Step back over continuation bytes so the cut falls before a character's first byte.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

void ErrorReportStore::add_dropped(std::uint64_t amount) {
  // Saturating rather than wrapping: a wrapped count would under-report a storm.
  auto current = dropped_.load();
  while (!dropped_.compare_exchange_weak(current, saturating_add(current, amount))) {
  }
}

// Call with mutex_ held. The oldest entry makes room, and its full occurrence count goes to the
// dropped total, not just 1.
void ErrorReportStore::push_locked(ErrorReport entry) {
  while (queue_.size() >= kErrorReportCapacity) {
    add_dropped(queue_.front().occurrences);
    queue_.pop_front();
  }
  queue_.push_back(std::move(entry));
}

bool ErrorReportStore::record(ErrorReportKind kind, std::string_view name, std::string_view message,
                              const std::vector<std::string>& frames, std::optional<link::Json> context) {
  // Cut before comparing, so two messages that differ only past the limit count as the same
  // failure.
  ErrorReport report{kind,
                     truncate_at_char_boundary(name, kErrorNameLimit),
                     truncate_at_char_boundary(message, kErrorMessageLimit),
                     {},
                     std::nullopt,
                     1};
  // The caller does not wait: if another thread holds the queue, the report is lost but counted.
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    add_dropped(1);
    return false;
  }
  for (auto& queued : queue_) {
    if (same_failure(queued, report)) {
      queued.occurrences = saturating_add(queued.occurrences, 1);
      return true;
    }
  }
  for (std::size_t i = 0; i < frames.size() && i < kErrorFramesLimit; ++i) {
    report.frames.push_back(truncate_at_char_boundary(frames[i], kErrorFrameLimit));
  }
  report.context = std::move(context);
  push_locked(std::move(report));
  return true;
}

std::optional<ErrorReportStore::Drained> ErrorReportStore::take_all() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  // With an empty queue the dropped count stays in place, because it travels on a report and there
  // is none to carry it.
  if (!lock.owns_lock() || queue_.empty()) return std::nullopt;
  Drained out;
  out.entries.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  out.dropped = dropped_.exchange(0);
  return out;
}

// `carried` is a dropped count that was not delivered; it returns to the counter even when there
// are no entries or the lock is taken.
void ErrorReportStore::requeue(std::vector<ErrorReport> entries, std::uint32_t carried) {
  add_dropped(carried);
  if (entries.empty()) return;
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    std::uint32_t lost = 0;
    for (const auto& e : entries) lost = saturating_add(lost, e.occurrences);
    add_dropped(lost);
    return;
  }
  for (auto& entry : entries) {
    bool merged = false;
    for (auto& queued : queue_) {
      // A failure recorded again since the drain already has an entry, so the counts are joined: 3
      // waiting and 2 returned make 5.
      if (same_failure(queued, entry)) {
        queued.occurrences = saturating_add(queued.occurrences, entry.occurrences);
        merged = true;
        break;
      }
    }
    if (!merged) push_locked(std::move(entry));
  }
}

std::size_t ErrorReportStore::size() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

ErrorReportStore& global_error_reports() {
  static ErrorReportStore store;
  return store;
}

bool record_error_report(ErrorReportKind kind, std::string_view name, std::string_view message,
                         std::vector<std::string> frames, std::optional<link::Json> context) {
  return global_error_reports().record(kind, name, message, frames, std::move(context));
}

bool record_unhandled_failure(std::optional<std::string_view> message, std::optional<std::string> location) {
  std::vector<std::string> frames;
  if (location) frames.push_back(std::move(*location));
  return record_error_report(ErrorReportKind::Unhandled, "panic", message.value_or("panic"), std::move(frames));
}

void install_fault_hook() {
  // Failures the process survives (a task or a handler that threw) are
  // recorded the same way as the fatal ones.
  set_unhandled_failure_sink([](std::string_view message) { (void)record_unhandled_failure(message, std::nullopt); });
  // The sink is set on each call, the handler once. A second set_terminate would return
  // on_terminate itself as the previous handler, and it would then call itself without end.
  if (g_hook_installed.exchange(true)) return;
  g_previous_terminate = std::set_terminate(on_terminate);
}

std::size_t drain_error_reports(const link::ModuleContext& ctx, ErrorReportStore& store) {
  if (ctx.outbound.is_closed()) return 0;
  auto drained = store.take_all();
  if (!drained) return 0;
  std::uint64_t dropped = drained->dropped;
  for (auto& entry : drained->entries) {
    // Whatever an entry has above the cap moves into the dropped total, so it is still counted. If
    // the cap were 1,000, an entry of 1,200 would go out as 1,000 and add 200.
    if (entry.occurrences > kErrorReportValueCap) {
      dropped += entry.occurrences - kErrorReportValueCap;
      entry.occurrences = kErrorReportValueCap;
    }
  }
  if (dropped > kU32Max) dropped = kU32Max;
  std::uint32_t report = dropped > kErrorReportValueCap ? kErrorReportValueCap : static_cast<std::uint32_t>(dropped);
  if (dropped > report) store.requeue({}, static_cast<std::uint32_t>(dropped - report));

  std::size_t sent = 0;
  auto& entries = drained->entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    link::Json payload = link::Json::object();
    payload["nodeId"] = ctx.node_id;
    payload["tag"] = std::string(error_report_tag(e.kind));
    payload["name"] = e.name;
    payload["message"] = e.message;
    payload["frames"] = e.frames;
    if (e.context) payload["context"] = *e.context;
    payload["occurrences"] = e.occurrences;
    payload["dropped"] = report;
    auto message = link::outbound_message("worker:error_report", std::move(payload));
    if (ctx.outbound.try_send(message) != link::TrySendResult::Queued) {
      // Message i was not queued, so it and those after it go back to the store. `report` is
      // handed back too: it is the full figure if the first send failed, and 0 after that.
      std::vector<ErrorReport> rest(std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(i)),
                                    std::make_move_iterator(entries.end()));
      store.requeue(std::move(rest), report);
      return sent;
    }
    ++sent;
    // The dropped figure goes out once, on the first message; repeating it would count the same
    // losses again.
    report = 0;
  }
  return sent;
}

boost::asio::awaitable<void> heartbeat_task(std::shared_ptr<const link::ModuleContext> ctx,
                                            std::chrono::milliseconds period) {
  Interval interval(ctx->clock, period);
  std::uint64_t seq = 0;
  for (;;) {
    co_await interval.tick();
    // The beat waits for the GPU job, but a failed count does not hold it back: the error text
    // goes out in gpuError.
    auto count = run_gpu_job(ctx->gpu.get(), DeviceCountJob{ctx->gpu});
    const std::optional<std::string> gpu_error = co_await std::move(count);
    link::Json payload = link::Json::object();
    payload["nodeId"] = ctx->node_id;
    payload["seq"] = seq++;
    payload["digests"] = {{"containers", ctx->state->part<docker::RunningContainers>().snapshot().digest},
                          {"cache", model_inventory_digest()}};
    payload["gpuError"] = gpu_error ? link::Json(*gpu_error) : link::Json(nullptr);
    ctx->outbound.emit_event(link::outbound_message("worker:heartbeat", std::move(payload)));
    // The controller sees the gaps between beats: the next one comes a full
    // period after this one went out. Kept on the schedule from the
    // connection's start, a beat held up on the way (a fresh connection's
    // start-up work fills the blocking pool that the GPU count waits for)
    // would bring the next one early.
    interval.restart_period();
  }
}

boost::asio::awaitable<void> error_report_task(std::shared_ptr<const link::ModuleContext> ctx,
                                               std::chrono::milliseconds period) {
  Interval interval(ctx->clock, period);
  for (;;) {
    co_await interval.tick();
    drain_error_reports(*ctx, global_error_reports());
  }
}

void publish_model_inventory_digest(std::string digest) {
  std::lock_guard lock(g_inventory_mutex);
  g_inventory_digest = std::move(digest);
}

std::string model_inventory_digest() {
  // Publisher and heartbeat may run on different threads, so the digest is copied out under the
  // lock.
  std::lock_guard lock(g_inventory_mutex);
  return g_inventory_digest;
}

}  // namespace tlvn::telemetry
