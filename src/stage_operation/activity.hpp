#pragma once
// worker:activity: how the controller follows the node's long model and image
// work. Each event carries one record: the node, the operation and a snapshot
// of one activity (null: the operation's activity is over).
//
//   payload {"nodeId","operationId"?,"activity": null | {
//     "kind","name","detail"?,"rootSha256"?,"sources"?:[{"source","files","bytes"}],
//     "totalBytes"?,"transferredBytes"?,"bytesPerSecond"?,
//     "files"?:[{"path","sizeBytes","receivedBytes","source"?,"state"}],"updatedAt"}}
// Keys in this order; an absent option is left out, never null.
//
// Two handles make snapshots: ActivityProgressHandle for one stream of bytes
// (a copy, a verification, an image pull), TransferProgressHandle for a
// staging transfer of many files through its ActivityTable. Both send at most
// one snapshot a second unless forced, build it under their lock and offer it
// to the outbound channel after the lock, never waiting for room.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/disk_reservation.hpp"
#include "core/clock.hpp"
#include "link/session/outbound_channel.hpp"
#include "link/session/ws_message.hpp"

namespace tlvn::link {
struct ModuleContext;
}

namespace tlvn::staging {

inline constexpr std::string_view kActivityEventType = "worker:activity";
inline constexpr std::string_view kActivityChannelFullText =
    "outbound WS channel full \u2014 dropping worker:activity event";
inline constexpr std::size_t kActivityMaxFiles = 40;
inline constexpr std::string_view kResumedLabel = "resumed";

struct ActivitySource {
  std::string source;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool operator==(const ActivitySource&) const = default;
};

struct ActivityFile {
  std::string path;
  std::uint64_t size_bytes = 0;
  std::uint64_t received_bytes = 0;
  std::optional<std::string> source;
  std::string state;  // "pending", "transferring", "verifying" or "done"
  bool operator==(const ActivityFile&) const = default;
};

struct Activity {
  std::string kind;  // "model" or "image"
  std::string name;
  std::optional<std::string> detail;
  std::optional<std::string> root_sha256;
  std::optional<std::vector<ActivitySource>> sources;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> transferred_bytes;
  std::optional<std::uint64_t> bytes_per_second;
  std::optional<std::vector<ActivityFile>> files;
  std::int64_t updated_at = 0;  // ms since 1970
};

struct ActivityRecord {
  std::string node_id;
  std::optional<std::string> operation_id;
  std::optional<Activity> activity;  // none: the end record
};

void to_json(nlohmann::ordered_json& j, const Activity& a);
void to_json(nlohmann::ordered_json& j, const ActivityRecord& r);

// The message stamped `timestamp_ms`; none when the record cannot be encoded.
[[nodiscard]] std::optional<link::WsMessage> build_worker_activity_message(const ActivityRecord& record,
                                                                           std::int64_t timestamp_ms);
// Offers the record without waiting: a full channel drops it with the warning
// "outbound WS channel full — dropping worker:activity event"; a closed
// channel drops it silently.
void offer_activity_record(const link::OutboundSender& sender, const ActivityRecord& record, std::int64_t timestamp_ms);
void emit_activity_event(const link::OutboundSender& sender, const Clock& clock, std::string_view node_id,
                         std::string_view operation_id, std::optional<Activity> activity);

// ---- one stream of bytes ---------------------------------------------------

struct ActivityProgressState {
  std::uint64_t window_bytes = 0;
  std::uint64_t transferred_bytes = 0;
  std::chrono::steady_clock::time_point last_emit;
  std::chrono::steady_clock::time_point window_start;
};

// Copies share the progress state (a clone for each blocking job).
struct ActivityProgressHandle {
  std::string node_id;
  std::string operation_id;
  std::string kind;
  std::string name;
  link::OutboundSender sender;
  ClockPtr clock;
  std::shared_ptr<std::mutex> mutex;
  std::shared_ptr<ActivityProgressState> state;  // guarded by *mutex
};

[[nodiscard]] ActivityProgressHandle new_activity_progress_handle(std::string node_id, link::OutboundSender sender,
                                                                  ClockPtr clock, std::string operation_id,
                                                                  std::string kind, std::string name);
[[nodiscard]] ActivityProgressHandle new_activity_progress_handle(const link::ModuleContext& ctx,
                                                                  std::string operation_id, std::string kind,
                                                                  std::string name);
// Kind "model"; none without an operation id.
[[nodiscard]] std::optional<ActivityProgressHandle> new_model_activity_handle(const link::ModuleContext& ctx,
                                                                              std::optional<std::string> operation_id,
                                                                              std::string repo_id);

struct ActivityCounters {
  std::uint64_t total_bytes = 0;
  std::uint64_t transferred_bytes = 0;
};
void activity_emit_snapshot(const ActivityProgressHandle& handle, std::string_view detail,
                            std::optional<ActivityCounters> counters, std::optional<std::uint64_t> bytes_per_second);
// Counts the bytes; at most one snapshot a second (the first one a second
// after the handle was made).
void activity_add_progress(const ActivityProgressHandle& handle, std::string_view detail, std::uint64_t bytes,
                           std::uint64_t total_bytes);
// A phase text, sent at once.
void import_engine_progress_update(const ActivityProgressHandle& handle, std::string_view detail);
// The end record of an operation: its id and a null activity.
void send_named_worker_event(const link::ModuleContext& ctx, std::string_view operation_id);

// ---- a staging transfer of many files --------------------------------------

struct ActivityFileEntry {
  std::optional<std::uint64_t> completed_order;
  std::optional<std::string> source;        // the source serving the file now
  std::optional<std::string> completed_by;  // present: the file is done
  std::map<std::string, std::uint64_t> bytes_by_source;
  std::uint64_t received_bytes = 0;
  std::uint64_t size_bytes = 0;
  bool verifying = false;
};

struct ActivityTable {
  std::map<std::string, ActivityFileEntry> files;  // by path
  std::uint64_t window_bytes = 0;
  std::uint64_t completed_count = 0;
  std::chrono::steady_clock::time_point last_emit;
  std::chrono::steady_clock::time_point window_start;
};

struct TransferProgressHandle {
  std::string node_id;
  std::string name;
  std::optional<std::string> detail;  // fixed: one unit of work, no `files`
  std::optional<std::string> operation_id;
  link::OutboundSender sender;
  ClockPtr clock;
  std::shared_ptr<std::mutex> mutex;
  std::shared_ptr<ActivityTable> table;  // guarded by *mutex
  std::uint64_t total_bytes = 0;
  std::uint64_t total_files = 0;
  // The disk claim of the transfer: it shrinks by every byte that lands, so
  // the free space others see falls as the data arrives, not at once.
  std::weak_ptr<DiskReservation> claim = {};
};

// The first snapshot is never held back (last emission two seconds ago).
[[nodiscard]] TransferProgressHandle new_transfer_progress_handle(std::string node_id, link::OutboundSender sender,
                                                                  ClockPtr clock, std::string name,
                                                                  std::optional<std::string> detail,
                                                                  std::optional<std::string> operation_id,
                                                                  std::uint64_t total_bytes, std::uint64_t total_files);

// The entry of `path`, made fresh when missing; the caller holds the lock.
[[nodiscard]] ActivityFileEntry& activity_table_take_entry(ActivityTable& table, const std::string& path);
// Under the table's lock held by the caller; none when held back by the
// one-a-second pace.
[[nodiscard]] std::optional<Activity> build_activity_snapshot(const TransferProgressHandle& handle,
                                                              ActivityTable& table, bool forced);
void send_activity_snapshot(const TransferProgressHandle& handle, Activity activity);
// Marks the file as verifying; a snapshot when the pace allows.
void activity_update_progress(const TransferProgressHandle& handle, const std::string& path);
// The same, sent at once when forced.
void record_file_progress(const TransferProgressHandle& handle, const std::string& path, bool force);
// The source now serving the file (its verifying mark cleared); a source
// change is published at once.
void activity_set_file_source(const TransferProgressHandle& handle, const std::string& path, std::string_view label);

// How a transfer's bytes of one file are counted.
enum class TransferBytesMode : std::uint8_t {
  Resume = 0,    // progress = n (at most the size), label counts cleared, n under "resumed"
  Add = 1,       // progress += n (at most the size), the growth under the label; n to the window
  TakeBack = 2,  // progress -= n, from "resumed" first, then the other labels in order
  Reset = 3,     // progress 0, counts cleared, not verifying
};
void track_resumed_transfer(const TransferProgressHandle& handle, const std::string& path, std::string_view label,
                            TransferBytesMode mode, std::uint64_t bytes);

// The file is complete under `label`: its progress raised to its size (the
// missing bytes counted under the label), its source and finisher set, the
// next completion order given; published at once. An empty path with a
// fixed-detail handle stands for the handle's one unit of work.
void activity_file_done(const TransferProgressHandle& handle, const std::string& path, std::string_view label);

}  // namespace tlvn::staging
