/*
 * Serves GPU telemetry to the controller in three ways: tasks that run from the connection's
 * start, a live statistics stream switched on and off by command, and two one-off queries. The
 * crash diagnostic reads the backend in a blocking job, then joins those readings with the
 * process-wide Xid journal, which the journal query reads directly. The only state that changes
 * between commands is the live stream, guarded by a mutex. Payload parsing is lenient for GPU
 * indices but strict for the journal query.
 */
#include "modules/monitor/monitor_module.hpp"

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "gpu/gpu_backend.hpp"
#include "gpu/xid_journal.hpp"
#include "link/commands/module_context.hpp"
#include "link/session/payload_writers.hpp"
#include "link/session/ws_message.hpp"
#include "modules/common/gpu_count_status.hpp"
#include "telemetry/error_reports.hpp"
#include "telemetry/gpu_telemetry.hpp"
#include "util/text.hpp"

namespace tlvn::modules {

namespace {

using link::Json;
using link::ModuleError;

constexpr std::size_t kMonitorMaxUuidBytes = 128;
// Five minutes. A diagnostic made at 1000000 ms asks the journal for events since 700000 ms.
constexpr std::int64_t kCrashXidWindowMs = 300000;

// Shared by the crash diagnostic and the journal query, so both commands give the journal in one
// shape. An unknown boot id is written as null rather than left out.
link::Json xid_snapshot_to_json(const gpu::XidJournalSnapshot& snap) {
  Json j = Json::object();
  j["bootId"] = snap.boot_id ? Json(*snap.boot_id) : Json(nullptr);
  j["sampledAt"] = snap.sampled_at;
  j["eventsSince"] = snap.events_since;
  j["gpus"] = Json::array();
  for (const auto& g : snap.gpus) {
    Json gj = Json::object();
    gj["uuid"] = g.uuid;
    gj["live"] = g.live;
    gj["events"] = Json::array();
    for (const auto& e : g.events) gj["events"].push_back(Json{{"code", e.code}, {"at", e.at}});
    gj["coverage"] = Json::array();
    for (const auto& c : g.coverage) gj["coverage"].push_back(Json{{"from", c.from}, {"to", c.to}});
    gj["losses"] = Json::array();
    for (const auto& l : g.losses) {
      gj["losses"].push_back(Json{{"from", l.from},
                                  {"to", l.to},
                                  {"count", l.count},
                                  {"reason", std::string(gpu::xid_loss_reason_text(l.reason))}});
    }
    j["gpus"].push_back(std::move(gj));
  }
  return j;
}

// The usable GPU indices of `gpuIds`; anything else is skipped.
std::vector<std::uint32_t> collect_gpu_ids(const Json& payload) {
  std::vector<std::uint32_t> ids;
  if (!payload.is_object()) return ids;
  auto it = payload.find("gpuIds");
  if (it == payload.end() || !it->is_array()) return ids;
  for (const auto& v : *it) {
    // The JSON library reports unsigned numbers as integers too, so the two kinds are told apart
    // before reading. Of [3, -1, 4294967296, 2.0, "3"] only 3 is kept: the others are negative,
    // beyond 32 bits, a float and a string.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFull)
      ids.push_back(v.get<std::uint32_t>());
    else if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0 &&
             v.get<std::int64_t>() <= 0xFFFFFFFFll) {
      ids.push_back(static_cast<std::uint32_t>(v.get<std::int64_t>()));
    }
  }
  return ids;
}

struct XidQuery {
  std::vector<std::string> keys;
  std::int64_t since = 0;
};

// Unlike collect_gpu_ids, one bad entry refuses the whole query. On success there is at least one
// key, no key is empty, and since is not negative.
std::expected<XidQuery, ModuleError> parse_xid_query(const Json& payload) {
  auto fail = [](std::string text) { return std::unexpected(ModuleError::bad_payload(std::move(text))); };
  const Json* uuids = nullptr;
  if (payload.is_object()) {
    if (auto it = payload.find("gpuUuids"); it != payload.end()) uuids = &*it;
  }
  if (uuids == nullptr || !uuids->is_array()) return fail("gpuUuids must be an array");
  XidQuery q;
  for (const auto& v : *uuids) {
    if (!v.is_string()) return fail("gpuUuids holds an invalid UUID");
    auto trimmed = util::trim(v.get_ref<const std::string&>());
    // Length is measured in bytes after trimming, so a 128-byte UUID with spaces around it still
    // passes, and the trimmed form becomes the key.
    if (trimmed.empty() || trimmed.size() > kMonitorMaxUuidBytes) return fail("gpuUuids holds an invalid UUID");
    q.keys.emplace_back(trimmed);
  }
  // Entries are counted as given, so a UUID named twice takes two places.
  if (q.keys.empty() || q.keys.size() > gpu::kXidGpusPerQuery) {
    return fail(fmt::format("gpuUuids must hold 1..={} entries", gpu::kXidGpusPerQuery));
  }
  // The payload is an object here, since otherwise uuids would have been null and the function
  // would have returned above.
  auto since = payload.find("since");
  if (since == payload.end() || !since->is_number_integer()) return fail("since must be a non-negative epoch-ms");
  // Values above INT64_MAX are refused before the cast, which would turn 9223372036854775808 into
  // a negative time. The signed branch needs only the check for negative values.
  if (since->is_number_unsigned()) {
    if (since->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return fail("since must be a non-negative epoch-ms");
    }
    q.since = static_cast<std::int64_t>(since->get<std::uint64_t>());
  } else {
    q.since = since->get<std::int64_t>();
    if (q.since < 0) return fail("since must be a non-negative epoch-ms");
  }
  return q;
}

// Every GPU reading of the crash diagnostic, made on the blocking pool.
struct CrashReadings {
  gpu::GpuResult<std::vector<gpu::GpuStats>> stats;
  // UUIDs under which the Xid journal is asked about the selected GPUs.
  std::vector<std::string> journal_keys;
  std::vector<gpu::GpuHealthSample> health;
  std::optional<std::string> driver_version;
};

struct CrashReadJob {
  std::shared_ptr<gpu::GpuBackend> backend;
  std::vector<std::uint32_t> selection;
  CrashReadings operator()() const {
    // The result starts out as an error, so without a backend this text becomes the command's
    // failure.
    CrashReadings out{std::unexpected(std::string("NVML is unavailable")), {}, {}, std::nullopt};
    if (!backend) return out;
    out.stats = backend->stats();
    // Only a failure of the statistics ends the job early and fails the command. Throttle,
    // inventory and health readings that fail merely leave their part of the result unfilled.
    if (!out.stats) return out;
    auto& samples = *out.stats;
    // An empty selection means all GPUs, which is also what a gpuIds list without one usable entry
    // leads to. Selection {1} on GPUs 0, 1 and 2 keeps the sample of GPU 1 alone.
    if (!selection.empty() && !samples.empty()) {
      std::erase_if(samples,
                    [&](const gpu::GpuStats& s) { return std::ranges::find(selection, s.index) == selection.end(); });
    }
    // Taken after the filter, so the readings below cover just the GPUs that remain.
    std::vector<std::uint32_t> indices;
    for (const auto& s : samples) indices.push_back(s.index);
    if (auto t = backend->throttle_samples(indices)) telemetry::merge_throttle(samples, *t, true);
    if (auto inv = backend->inventory()) {
      for (const auto& e : *inv) {
        if (std::ranges::find(indices, e.index) == indices.end()) continue;
        // A MIG instance is looked up in the journal under its parent GPU's UUID. Two instances of
        // one parent add that key twice, and an entry without the UUID adds none.
        const auto& uuid = e.gpu_uuid_kind == "mig" ? e.parent_gpu_uuid : e.gpu_uuid;
        if (uuid) out.journal_keys.push_back(*uuid);
      }
    }
    if (auto h = backend->health_samples(indices)) out.health = std::move(*h);
    out.driver_version = backend->driver_version();
    return out;
  }
};

}  // namespace

MonitorModule::~MonitorModule() = default;

// A failed device count makes the module unavailable, with the error as its status text.
link::ModuleStatus MonitorModule::status(const link::ModuleContext& ctx) const {
  auto count = gpu_device_count(ctx);
  if (!count) return {kName, false, count.error()};
  return {kName, true, std::to_string(*count) + " GPU(s)"};
}

// The live stream is not among the returned tasks: it starts by command and is held in live_.
std::vector<link::TaskHandle> MonitorModule::start(std::shared_ptr<const link::ModuleContext> ctx) {
  const auto& ex = ctx->executor;
  std::vector<link::TaskHandle> tasks;
  tasks.push_back(link::TaskHandle::spawn(ex, telemetry::heartbeat_task(ctx, periods_.heartbeat), "heartbeat"));
  tasks.push_back(
      link::TaskHandle::spawn(ex, telemetry::error_report_task(ctx, periods_.error_reports), "error reports"));
  telemetry::TimelineOptions options;
  options.period = periods_.timeline;
  tasks.push_back(link::TaskHandle::spawn(ex, telemetry::gpu_timeline_task(ctx, options), "gpu timeline"));
  return tasks;
}

// An ordinary function rather than a coroutine, so the lock is never held across a suspension.
link::ModuleResult MonitorModule::live_start(const std::shared_ptr<const link::ModuleContext>& ctx) {
  std::lock_guard lock(live_mutex_);
  // Stopping the running stream first makes a repeated start replace it instead of adding a second
  // one.
  if (live_) live_->stop();
  // Each stream gets a latch of its own, shared between its task and live_. The previous latch has
  // already been stopped and cannot serve the new task.
  auto latch = std::make_shared<telemetry::LiveStreamLatch>();
  live_ = LiveStream{
      link::TaskHandle::spawn(ctx->executor, telemetry::gpu_stats_task(ctx, periods_.live, latch), "gpu live stats"),
      latch};
  return Json{{"started", true}};
}

link::ModuleResult MonitorModule::live_stop() {
  std::lock_guard lock(live_mutex_);
  // Stopping when nothing runs is not an error; the reply then says stopped is false.
  bool stopped = false;
  if (live_) {
    live_->stop();
    live_.reset();
    stopped = true;
  }
  return Json{{"stopped", stopped}};
}

boost::asio::awaitable<link::ModuleResult> MonitorModule::gpu_live_start(
    link::CommandPayload, std::shared_ptr<const link::ModuleContext> ctx) {
  co_return live_start(ctx);
}

boost::asio::awaitable<link::ModuleResult> MonitorModule::gpu_live_stop(link::CommandPayload,
                                                                        std::shared_ptr<const link::ModuleContext>) {
  co_return live_stop();
}

boost::asio::awaitable<link::ModuleResult> MonitorModule::gpu_crash_diagnostic(
    link::CommandPayload payload, std::shared_ptr<const link::ModuleContext> ctx) {
  CrashReadJob job{ctx->gpu, collect_gpu_ids(payload.value)};
  auto readings = co_await spawn_blocking(job);
  if (!readings.stats) co_return std::unexpected(ModuleError::other(readings.stats.error()));
  // One time, taken after the readings, serves both as sampledAt and as the end from which the
  // journal window is counted back.
  auto now = link::now_millis();
  auto snapshot = gpu::global_xid_journal().query(readings.journal_keys, now - kCrashXidWindowMs);
  Json out = Json::object();
  out["sampledAt"] = now;
  out["gpus"] = Json::array();
  for (const auto& s : *readings.stats) out["gpus"].push_back(link::json_gpu_sample(s));
  out["health"] = Json::array();
  for (const auto& h : readings.health) out["health"].push_back(link::json_gpu_health(h));
  out["xidJournal"] = xid_snapshot_to_json(snapshot);
  // These two keys are left out when their value is unknown, whereas the journal's own bootId is
  // null in that case.
  if (readings.driver_version) out["driverVersion"] = *readings.driver_version;
  if (auto boot = gpu::read_boot_id()) out["bootId"] = *boot;
  co_return out;
}

boost::asio::awaitable<link::ModuleResult> MonitorModule::gpu_xid_journal(link::CommandPayload payload,
                                                                          std::shared_ptr<const link::ModuleContext>) {
  auto query = parse_xid_query(payload.value);
  if (!query) co_return std::unexpected(query.error());
  co_return xid_snapshot_to_json(gpu::global_xid_journal().query(query->keys, query->since));
}

}  // namespace tlvn::modules
