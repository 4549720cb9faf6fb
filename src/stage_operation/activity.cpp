/*
 * Turns byte counts and phase texts from running work into worker:activity events on the outbound
 * channel. Callers report through a handle whose copies share one mutex and one state block, so
 * copies also share one pace and one rate window. An update changes the counters under that mutex,
 * decides there whether a snapshot is due, and hands the result to offer_activity_record after the
 * mutex is free. Snapshots hold full totals, so an update held back by the pace still shows in a
 * later one. Pace and rates run on the steady clock, while stamps in the messages are wall time.
 */
#include "stage_operation/activity.hpp"

#include <algorithm>
#include <limits>

#include "core/log.hpp"
#include "link/commands/module_context.hpp"

namespace tlvn::staging {

namespace {

constexpr log::Logger kActivityLog{"tolvane_worker::staging::activity"};
constexpr auto kActivityEmitInterval = std::chrono::seconds(1);
// Forced snapshots can come milliseconds apart, and a rate over so short a span would be noise: 1
// MB landing in 1 ms would read as 1 GB/s.
constexpr double kActivityMinWindowSeconds = 0.25;

// A sum that overflows sticks at the largest value instead of wrapping to a small one, so a
// counter never seems to fall: max - 1 plus 5 gives max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// The rate over the window when it spans at least a quarter second.
std::optional<std::uint64_t> window_rate(std::uint64_t window_bytes, std::chrono::steady_clock::duration window) {
  const double seconds = std::chrono::duration<double>(window).count();
  // This also turns away a window of zero length, so the division below never divides by zero.
  if (seconds < kActivityMinWindowSeconds) return std::nullopt;
  const double rate = static_cast<double>(window_bytes) / seconds;
  // As a double this literal rounds to 2^64, and casting a double that large to uint64 is
  // undefined, so the clamp must come before the cast.
  if (rate >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate);
}

}  // namespace

// The JSON library finds this overload by argument type. ordered_json keeps insertion order, so
// the order of these statements is the key order on the wire.
void to_json(nlohmann::ordered_json& j, const Activity& a) {
  j = nlohmann::ordered_json::object();
  j["kind"] = a.kind;
  j["name"] = a.name;
  if (a.detail) j["detail"] = *a.detail;
  if (a.root_sha256) j["rootSha256"] = *a.root_sha256;
  // An engaged but empty list is still written, as []. Only a disengaged one leaves the key out.
  if (a.sources) {
    // The reference points into j, and ordered_json stores its members in a vector. Adding another
    // key to j while the reference is in use could move the array, so the loop must finish first.
    auto& sources = j["sources"] = nlohmann::ordered_json::array();
    for (const auto& s : *a.sources) {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      o["source"] = s.source;
      o["files"] = s.files;
      o["bytes"] = s.bytes;
      sources.push_back(std::move(o));
    }
  }
  if (a.total_bytes) j["totalBytes"] = *a.total_bytes;
  if (a.transferred_bytes) j["transferredBytes"] = *a.transferred_bytes;
  if (a.bytes_per_second) j["bytesPerSecond"] = *a.bytes_per_second;
  if (a.files) {
    auto& files = j["files"] = nlohmann::ordered_json::array();
    for (const auto& f : *a.files) {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      o["path"] = f.path;
      o["sizeBytes"] = f.size_bytes;
      o["receivedBytes"] = f.received_bytes;
      if (f.source) o["source"] = *f.source;
      o["state"] = f.state;
      files.push_back(std::move(o));
    }
  }
  j["updatedAt"] = a.updated_at;
}

void to_json(nlohmann::ordered_json& j, const ActivityRecord& r) {
  j = nlohmann::ordered_json::object();
  j["nodeId"] = r.node_id;
  if (r.operation_id) j["operationId"] = *r.operation_id;
  // Unlike the other options, a missing activity is written as an explicit null, because null is
  // what tells the reader that the operation's activity is over.
  if (r.activity)
    j["activity"] = *r.activity;
  else
    j["activity"] = nullptr;
}

std::optional<link::WsMessage> build_worker_activity_message(const ActivityRecord& record, std::int64_t timestamp_ms) {
  link::WsMessage message;
  message.type = std::string(kActivityEventType);
  try {
    // The assignment converts the record through to_json above. A JSON exception becomes an empty
    // result, so a bad record costs one event and does not unwind into the transfer code.
    // Exceptions of other kinds still pass through.
    message.payload = record;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  message.timestamp = timestamp_ms;
  return message;
}

void offer_activity_record(const link::OutboundSender& sender, const ActivityRecord& record,
                           std::int64_t timestamp_ms) {
  auto message = build_worker_activity_message(record, timestamp_ms);
  // A record that cannot be encoded is dropped without a log line.
  if (!message) return;
  // Offered by hand rather than through emit_event: the warning names this
  // event in its own text.
  if (sender.try_send(*message) == link::TrySendResult::Full) kActivityLog.warn(kActivityChannelFullText);
}

// The record made here always has an operation id, even an empty one. A transfer handle, whose id
// may be absent, goes through send_activity_snapshot instead. Passing no activity makes the end
// record.
void emit_activity_event(const link::OutboundSender& sender, const Clock& clock, std::string_view node_id,
                         std::string_view operation_id, std::optional<Activity> activity) {
  offer_activity_record(sender, ActivityRecord{std::string(node_id), std::string(operation_id), std::move(activity)},
                        clock.unix_millis());
}

// ---- one stream of bytes ---------------------------------------------------

ActivityProgressHandle new_activity_progress_handle(std::string node_id, link::OutboundSender sender,
                                                    ClockPtr clock, std::string operation_id,
                                                    std::string kind, std::string name) {
  // Read before the return statement, which moves clock into the handle.
  const auto now = clock->steady_now();
  auto state = std::make_shared<ActivityProgressState>();
  state->last_emit = now;
  state->window_start = now;
  return ActivityProgressHandle{
      std::move(node_id), std::move(operation_id),        std::move(kind), std::move(name), std::move(sender),
      std::move(clock),   std::make_shared<std::mutex>(), std::move(state)};
}

ActivityProgressHandle new_activity_progress_handle(const link::ModuleContext& ctx, std::string operation_id,
                                                    std::string kind, std::string name) {
  return new_activity_progress_handle(ctx.node_id, ctx.outbound, ctx.clock, std::move(operation_id), std::move(kind),
                                      std::move(name));
}

std::optional<ActivityProgressHandle> new_model_activity_handle(const link::ModuleContext& ctx,
                                                                std::optional<std::string> operation_id,
                                                                std::string repo_id) {
  if (!operation_id) return std::nullopt;
  return new_activity_progress_handle(ctx, std::move(*operation_id), "model", std::move(repo_id));
}

// Takes no lock and checks no pace: the callers here settle last_emit under the mutex first and
// pass the numbers by value. It reads only handle fields that the mutex does not guard.
void activity_emit_snapshot(const ActivityProgressHandle& handle, std::string_view detail,
                            std::optional<ActivityCounters> counters, std::optional<std::uint64_t> bytes_per_second) {
  Activity activity;
  activity.kind = handle.kind;
  activity.name = handle.name;
  activity.detail = std::string(detail);
  // Without counters both byte fields stay absent, so a phase text is not mistaken for a transfer
  // at 0 bytes.
  if (counters) {
    activity.total_bytes = counters->total_bytes;
    activity.transferred_bytes = counters->transferred_bytes;
  }
  activity.bytes_per_second = bytes_per_second;
  activity.updated_at = handle.clock->unix_millis();
  emit_activity_event(handle.sender, *handle.clock, handle.node_id, handle.operation_id, std::move(activity));
}

// Example: last_emit and window_start are 10.0 s, 3 MB arrive at 10.4 s and 5 MB at 11.0 s. The
// first call only counts. The second emits with a rate of 8 MB over 1.0 s and starts a new window.
void activity_add_progress(const ActivityProgressHandle& handle, std::string_view detail, std::uint64_t bytes,
                           std::uint64_t total_bytes) {
  if (bytes == 0) return;
  std::optional<std::uint64_t> rate;
  std::uint64_t reported = 0;
  {
    std::lock_guard hold(*handle.mutex);
    auto& s = *handle.state;
    s.transferred_bytes = saturating_add(s.transferred_bytes, bytes);
    s.window_bytes = saturating_add(s.window_bytes, bytes);
    // Read under the lock, so threads sharing the handle store their times in order and last_emit
    // does not step back.
    const auto now = handle.clock->steady_now();
    // The bytes are already in both counters, so leaving here loses nothing: the next snapshot
    // includes them.
    if (now - s.last_emit < kActivityEmitInterval) return;
    rate = window_rate(s.window_bytes, now - s.window_start);
    s.last_emit = now;
    // The window restarts only once it has given a rate. Otherwise its bytes stay and count toward
    // the next one.
    if (rate) {
      s.window_start = now;
      s.window_bytes = 0;
    }
    // Only the reported figure is capped, the stored counter is not: 120 bytes counted against a
    // total of 100 report 100. It is copied out here because the state may not be read after the
    // lock.
    reported = std::min(s.transferred_bytes, total_bytes);
  }
  activity_emit_snapshot(handle, detail, ActivityCounters{total_bytes, reported}, rate);
}

void import_engine_progress_update(const ActivityProgressHandle& handle, std::string_view detail) {
  {
    std::lock_guard hold(*handle.mutex);
    // Moving last_emit makes the next byte snapshot wait a full second, so the phase text is not
    // overwritten at once. window_start stays, so the next rate may cover more than a second.
    handle.state->last_emit = handle.clock->steady_now();
  }
  activity_emit_snapshot(handle, detail, std::nullopt, std::nullopt);
}

void send_named_worker_event(const link::ModuleContext& ctx, std::string_view operation_id) {
  emit_activity_event(ctx.outbound, *ctx.clock, ctx.node_id, operation_id, std::nullopt);
}

// ---- a staging transfer of many files --------------------------------------

TransferProgressHandle new_transfer_progress_handle(std::string node_id, link::OutboundSender sender,
                                                    ClockPtr clock, std::string name,
                                                    std::optional<std::string> detail,
                                                    std::optional<std::string> operation_id, std::uint64_t total_bytes,
                                                    std::uint64_t total_files) {
  const auto now = clock->steady_now();
  auto table = std::make_shared<ActivityTable>();
  table->last_emit = now - std::chrono::seconds(2);
  // The window starts now although last_emit lies in the past, so a first snapshot within a
  // quarter second goes out without a rate.
  table->window_start = now;
  return TransferProgressHandle{std::move(node_id),
                                std::move(name),
                                std::move(detail),
                                std::move(operation_id),
                                std::move(sender),
                                std::move(clock),
                                std::make_shared<std::mutex>(),
                                std::move(table),
                                total_bytes,
                                total_files,
                                {}};
}

// An existing entry is left untouched. std::map keeps references valid across later inserts, so
// the result can be used for as long as the caller holds the lock and the entry is not erased. A
// fresh entry has size_bytes 0.
ActivityFileEntry& activity_table_take_entry(ActivityTable& table, const std::string& path) {
  return table.files.try_emplace(path).first->second;
}

// Sums the table in one pass, settles pace and window, then builds the texts and the file list. It
// is not a pure read: a returned snapshot has already used up the pace, so the caller should send
// it.
std::optional<Activity> build_activity_snapshot(const TransferProgressHandle& handle, ActivityTable& table,
                                                bool forced) {
  const auto now = handle.clock->steady_now();
  // Returns before anything changes, so a held back call leaves the window and its bytes for the
  // next one.
  if (!forced && now - table.last_emit < kActivityEmitInterval) return std::nullopt;

  std::uint64_t transferred = 0;
  std::uint64_t done = 0;
  std::uint64_t verifying = 0;
  std::map<std::string, ActivitySource> aggregates;  // sorted by label bytes
  auto aggregate = [&](const std::string& label) -> ActivitySource& {
    auto& a = aggregates[label];
    a.source = label;
    return a;
  };
  for (const auto& [path, e] : table.files) {
    transferred = saturating_add(transferred, e.received_bytes);
    if (e.completed_by) ++done;
    if (e.verifying) ++verifying;
    // Creates the row for the current source even with zero counts, so a source is listed before
    // its first byte lands.
    if (e.source) (void)aggregate(*e.source);
    // Bytes are credited to the labels that delivered them, but the file to its finisher alone.
    // Example: a 100 byte file with 30 resumed, then 70 from "a", which finishes it, gives
    // "resumed" 0 files and 30 bytes, "a" 1 file and 70 bytes.
    for (const auto& [label, bytes] : e.bytes_by_source) {
      auto& a = aggregate(label);
      a.bytes = saturating_add(a.bytes, bytes);
    }
    if (e.completed_by) ++aggregate(*e.completed_by).files;
  }

  // A forced snapshot may come too early for a rate, and then the window runs on. Example: 5 MB
  // after 0.1 s give no rate; with 17 MB more by 1.1 s the next snapshot reports 22 MB over 1.1 s,
  // 20 MB/s.
  const auto rate = window_rate(table.window_bytes, now - table.window_start);
  table.last_emit = now;
  if (rate) {
    table.window_start = now;
    table.window_bytes = 0;
  }

  Activity activity;
  activity.kind = "model";
  activity.name = handle.name;
  // A fixed detail wins over the counted text. Otherwise 3 finished of 12 reads "3/12 files
  // transferred", with the number being verified added when it is not zero.
  if (handle.detail) {
    activity.detail = *handle.detail;
  } else if (verifying == 0) {
    activity.detail = std::to_string(done) + "/" + std::to_string(handle.total_files) + " files transferred";
  } else {
    activity.detail = std::to_string(done) + "/" + std::to_string(handle.total_files) +
                      " files transferred \u00b7 verifying " + std::to_string(verifying);
  }
  activity.sources.emplace();
  for (auto& [label, a] : aggregates) activity.sources->push_back(std::move(a));
  activity.total_bytes = handle.total_bytes;
  activity.transferred_bytes = transferred;
  activity.bytes_per_second = rate;

  if (!handle.detail) {
    auto file_of = [](const std::string& path, const ActivityFileEntry& e, std::string state) {
      // The finisher is named first, then the current source, and failing both the label with the
      // most bytes, as after a resume with no source chosen yet.
      std::optional<std::string> source = e.completed_by ? e.completed_by : e.source;
      if (!source && !e.bytes_by_source.empty()) {
        // max_element returns the first of equals, so a tie goes to the label that sorts first: 50
        // bytes each under "a" and "b" name "a".
        const auto most = std::max_element(e.bytes_by_source.begin(), e.bytes_by_source.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
        source = most->first;
      }
      return ActivityFile{path, e.size_bytes, e.received_bytes, std::move(source), std::move(state)};
    };
    std::vector<ActivityFile> files;
    // The map is in path byte order already.
    for (const auto& [path, e] : table.files) {
      // Three passes share one limit: files under way, then finished, then pending. With 3 under
      // way, 30 done and 100 pending, the list holds 3, 30 and the first 7 pending. Their
      // conditions exclude one another, so no file is listed twice.
      if (files.size() >= kActivityMaxFiles) break;
      if (!e.completed_by && e.received_bytes > 0)
        files.push_back(file_of(path, e, e.verifying ? "verifying" : "transferring"));
    }
    if (files.size() < kActivityMaxFiles) {
      // Pointers to the map's own items avoid copying entries for the sort. They stay valid
      // because the caller's lock keeps the table unchanged.
      std::vector<const std::pair<const std::string, ActivityFileEntry>*> finished;
      for (const auto& item : table.files)
        if (item.second.completed_by) finished.push_back(&item);
      // Most recent completion first; entries without a number last.
      std::stable_sort(finished.begin(), finished.end(), [](const auto* a, const auto* b) {
        const auto& x = a->second.completed_order;
        const auto& y = b->second.completed_order;
        if (x && y) return *x > *y;
        // Two entries without a number compare false both ways, as a strict weak ordering
        // requires, and the stable sort leaves them in path order.
        return x.has_value() && !y.has_value();
      });
      for (const auto* item : finished) {
        if (files.size() >= kActivityMaxFiles) break;
        files.push_back(file_of(item->first, item->second, "done"));
      }
    }
    for (const auto& [path, e] : table.files) {
      if (files.size() >= kActivityMaxFiles) break;
      if (!e.completed_by && e.received_bytes == 0) files.push_back(file_of(path, e, "pending"));
    }
    activity.files = std::move(files);
  }
  activity.updated_at = handle.clock->unix_millis();
  return activity;
}

// Call it after releasing the table's lock, so that encoding and channel work do not hold up other
// files' updates.
void send_activity_snapshot(const TransferProgressHandle& handle, Activity activity) {
  offer_activity_record(handle.sender, ActivityRecord{handle.node_id, handle.operation_id, std::move(activity)},
                        handle.clock->unix_millis());
}

void record_file_progress(const TransferProgressHandle& handle, const std::string& path, bool force) {
  std::optional<Activity> snapshot;
  {
    std::lock_guard hold(*handle.mutex);
    activity_table_take_entry(*handle.table, path).verifying = true;
    snapshot = build_activity_snapshot(handle, *handle.table, force);
  }
  // When the pace holds the snapshot back, the mark stays in the table and shows in the next one.
  if (snapshot) send_activity_snapshot(handle, std::move(*snapshot));
}

void activity_update_progress(const TransferProgressHandle& handle, const std::string& path) {
  record_file_progress(handle, path, false);
}

void activity_set_file_source(const TransferProgressHandle& handle, const std::string& path, std::string_view label) {
  std::optional<Activity> snapshot;
  {
    std::lock_guard hold(*handle.mutex);
    auto& entry = activity_table_take_entry(*handle.table, path);
    // Only the current source changes. Bytes already counted stay credited to the labels that
    // delivered them.
    entry.source = std::string(label);
    entry.verifying = false;
    snapshot = build_activity_snapshot(handle, *handle.table, true);
  }
  if (snapshot) send_activity_snapshot(handle, std::move(*snapshot));
}

void track_resumed_transfer(const TransferProgressHandle& handle, const std::string& path, std::string_view label,
                            TransferBytesMode mode, std::uint64_t bytes) {
  std::optional<Activity> snapshot;
  {
    std::lock_guard hold(*handle.mutex);
    auto& table = *handle.table;
    auto& e = activity_table_take_entry(table, path);
    switch (mode) {
      case TransferBytesMode::Resume:
        // Sets the progress instead of adding to it, capped at the size: 120 for a 100 byte file
        // gives 100. The window is left alone, so resumed bytes do not inflate the rate.
        e.received_bytes = std::min(bytes, e.size_bytes);
        e.bytes_by_source.clear();
        if (e.received_bytes != 0) e.bytes_by_source[std::string(kResumedLabel)] = e.received_bytes;
        break;
      case TransferBytesMode::Add: {
        const auto before = e.received_bytes;
        // The cap needs size_bytes set beforehand, since with size 0 progress stays at 0. Example:
        // at 90 of 100, adding 25 gives 100; the label and the claim take the growth of 10, the
        // window all 25.
        e.received_bytes = std::min(saturating_add(e.received_bytes, bytes), e.size_bytes);
        if (e.received_bytes > before) {
          auto& count = e.bytes_by_source[std::string(label)];
          count = saturating_add(count, e.received_bytes - before);
          // The claim is a weak pointer: if it was never set or its reservation is gone, the bytes
          // are counted without it.
          if (const auto claim = handle.claim.lock()) claim->consume(e.received_bytes - before);
        }
        table.window_bytes = saturating_add(table.window_bytes, bytes);
        break;
      }
      case TransferBytesMode::TakeBack: {
        // Capped at the current progress, so the unsigned subtraction cannot wrap. Example: with
        // "resumed" 30, "a" 50 and "b" 20, taking back 60 empties "resumed", cuts "a" to 20 and
        // leaves "b", and progress is 40, the sum of the labels.
        auto left = std::min(bytes, e.received_bytes);
        e.received_bytes -= left;
        auto take = [&left](std::uint64_t& count) {
          const auto cut = std::min(left, count);
          count -= cut;
          left -= cut;
        };
        if (auto it = e.bytes_by_source.find(std::string(kResumedLabel)); it != e.bytes_by_source.end())
          take(it->second);
        for (auto& [name, count] : e.bytes_by_source) {
          if (left == 0) break;
          if (name != kResumedLabel) take(count);
        }
        break;
      }
      case TransferBytesMode::Reset:
        e.received_bytes = 0;
        e.bytes_by_source.clear();
        e.verifying = false;
        break;
    }
    snapshot = build_activity_snapshot(handle, table, false);
  }
  if (snapshot) send_activity_snapshot(handle, std::move(*snapshot));
}

void activity_file_done(const TransferProgressHandle& handle, const std::string& path, std::string_view label) {
  std::optional<Activity> snapshot;
  {
    std::lock_guard hold(*handle.mutex);
    auto& table = *handle.table;
    auto& e = activity_table_take_entry(table, path);
    // Only the empty path falls back to the handle's total. A named file of unknown size gets 0,
    // which skips the top-up below but still marks it done.
    const std::uint64_t size = e.size_bytes != 0 ? e.size_bytes : (path.empty() ? handle.total_bytes : 0);
    if (size != 0 && e.received_bytes < size) {
      auto& count = e.bytes_by_source[std::string(label)];
      // At 70 of 100 the label and the claim each take 30. The window gets nothing, so the top-up
      // does not show as speed. received_bytes must be raised last, since both steps use its old
      // value.
      count = saturating_add(count, size - e.received_bytes);
      if (const auto claim = handle.claim.lock()) claim->consume(size - e.received_bytes);
      e.received_bytes = size;
    }
    e.verifying = false;
    e.source = std::string(label);
    e.completed_by = std::string(label);
    // Numbers start at 1 and only order the finished files. Finishing a path again gives it a
    // newer number and moves it to the front, while the done count comes from the table's entries.
    table.completed_count = saturating_add(table.completed_count, 1);
    e.completed_order = table.completed_count;
    snapshot = build_activity_snapshot(handle, table, true);
  }
  if (snapshot) send_activity_snapshot(handle, std::move(*snapshot));
}

}  // namespace tlvn::staging
