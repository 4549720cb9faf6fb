#pragma once
// The node's memory of the NVIDIA Xid errors its GPUs reported during the
// current boot of the machine. Per GPU it keeps the recent events, the spans
// during which the node really listened for Xids on that GPU (coverage) and
// what it could not keep or attribute (losses), so that a reader can tell a
// quiet GPU from one that nobody watched.
//
// One process-wide journal (global_xid_journal) behind one mutex. Only the Xid
// listener changes it; queries copy out what they need. Every bound is fixed:
// 64 GPUs, and per GPU 256 events, 32 coverage segments and 32 losses.
//
// File "xid-journal.json" beside the node manifest, mode 0600, compact JSON in
// exactly this key order (the reader also takes each record as an array of its
// values in the same order):
//   {"version":1,"bootId":"<boot id>","gpus":{"<GPU UUID>":{
//     "events":[{"code":<u64>,"at":<ms>}],          oldest first
//     "coverage":[{"from":<ms>,"to":<ms>}],         oldest first
//     "losses":[{"from":<ms>,"to":<ms>,"count":<u64>,"reason":"evicted"|"unattributed"|"compacted"}]}}}
// Times are milliseconds since 1970 (signed); GPU keys are NVML's UUID texts,
// compared byte for byte. A file of another boot or version is ignored at load.
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "util/io_error.hpp"

namespace tlvn::gpu {

inline constexpr std::size_t kXidEventsPerGpu = 256;
inline constexpr std::size_t kXidCoveragePerGpu = 32;
inline constexpr std::size_t kXidLossesPerGpu = 32;
inline constexpr std::size_t kXidGpusPerJournal = 64;
inline constexpr std::size_t kXidGpusPerQuery = 64;
inline constexpr std::uint32_t kXidJournalVersion = 1;
inline constexpr std::string_view kXidJournalFileName = "xid-journal.json";

struct XidJournalEvent {
  std::uint64_t code = 0;  // the Xid number as NVML delivered it
  std::int64_t at = 0;     // when the node received it
  friend bool operator==(const XidJournalEvent&, const XidJournalEvent&) = default;
};

// A span during which the listener was registered for the GPU's Xids. Only
// `to` ever changes, and never downwards.
struct XidCoverageSegment {
  std::int64_t from = 0;
  std::int64_t to = 0;
  friend bool operator==(const XidCoverageSegment&, const XidCoverageSegment&) = default;
};

enum class XidLossReason : std::uint8_t { Evicted, Unattributed, Compacted };
[[nodiscard]] std::string_view xid_loss_reason_text(XidLossReason reason);

// `count` Xid events in [from, to] are missing from the events list.
struct XidLoss {
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::uint64_t count = 0;  // saturates instead of wrapping
  XidLossReason reason = XidLossReason::Evicted;
  friend bool operator==(const XidLoss&, const XidLoss&) = default;
};

struct GpuJournal {
  std::deque<XidJournalEvent> events;
  std::vector<XidCoverageSegment> coverage;
  std::vector<XidLoss> losses;
  friend bool operator==(const GpuJournal&, const GpuJournal&) = default;
};

struct GpuXidReport {
  std::string uuid;
  std::vector<XidJournalEvent> events;  // only those at or after `since`
  std::vector<XidCoverageSegment> coverage;
  std::vector<XidLoss> losses;
  bool live = false;
};

struct XidJournalSnapshot {
  std::vector<GpuXidReport> gpus;
  std::optional<std::string> boot_id;
  std::int64_t sampled_at = 0;
  std::int64_t events_since = 0;
};

// The journal's content and its rules, without the lock.
class XidJournalState {
 public:
  XidJournalState() = default;
  explicit XidJournalState(std::optional<std::string> boot_id) : boot_id_(std::move(boot_id)) {}
  XidJournalState(std::optional<std::string> boot_id, std::map<std::string, GpuJournal> gpus);

  // The listener's changes. A GPU key beyond the 64th gets no entry and is
  // left out of every change.
  // Opens a coverage segment at `now` for each key and makes it live.
  void open_live(std::span<const std::string> keys, std::int64_t now);
  // Appends the event; extends the GPU's coverage when it is live.
  void record_xid(const std::string& key, std::uint64_t code, std::int64_t now);
  // An Xid whose GPU is unknown: every live GPU records the loss and its coverage grows.
  void record_unattributed(std::int64_t now);
  void extend_live(std::int64_t now);
  // Extends, then no GPU is live any more.
  void close_live(std::int64_t now);

  // The file text; none without a boot id (such a journal is never written).
  [[nodiscard]] std::optional<std::string> serialize() const;

  // Reports for the distinct keys in order (at most 64); events only from
  // `since` on, coverage and losses whole.
  [[nodiscard]] XidJournalSnapshot query(std::span<const std::string> keys, std::int64_t since,
                                         std::int64_t sampled_at) const;

  [[nodiscard]] const std::optional<std::string>& boot_id() const { return boot_id_; }
  [[nodiscard]] const std::map<std::string, GpuJournal>& gpus() const { return gpus_; }
  [[nodiscard]] const std::set<std::string>& live_gpus() const { return live_; }

 private:
  GpuJournal* entry(const std::string& key);

  std::optional<std::string> boot_id_;
  std::map<std::string, GpuJournal> gpus_;
  std::set<std::string> live_;  // never persisted; each key also has an entry
};

// The rules on one GPU's lists, applied on every change and at load.
void xid_append_event(GpuJournal& gpu, std::uint64_t code, std::int64_t at);
void xid_record_loss(GpuJournal& gpu, std::int64_t from, std::int64_t to, XidLossReason reason);
void xid_open_segment(GpuJournal& gpu, std::int64_t now);
void xid_extend_coverage(GpuJournal& gpu, std::int64_t now);

// The journal behind its mutex. A change that throws while holding it (only
// an allocation failure can) poisons it for good: changes are then skipped,
// queries answer from an empty journal and a restore is ignored.
class XidJournal {
 public:
  explicit XidJournal(std::optional<std::string> boot_id) : state_(std::move(boot_id)) {}

  // Runs f(XidJournalState&) under the lock and returns its result; none when
  // the journal is poisoned. f must not take other locks, call NVML or touch files.
  template <class F>
  auto with_state(F&& f) -> std::optional<std::invoke_result_t<F, XidJournalState&>> {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::nullopt;
    try {
      return f(state_);
    } catch (...) {
      poisoned_ = true;
      return std::nullopt;
    }
  }

  // Replaces the content (start-up restore); ignored when poisoned.
  void replace(XidJournalState state);

  [[nodiscard]] XidJournalSnapshot query(std::span<const std::string> keys, std::int64_t since) const;
  // The codes of one GPU's events with since <= at <= until, oldest first.
  [[nodiscard]] std::vector<std::uint64_t> codes_between(const std::string& key, std::int64_t since,
                                                         std::int64_t until) const;

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  XidJournalState state_;
};

// The process-wide journal, created on first use with the boot id read then.
[[nodiscard]] XidJournal& global_xid_journal();

// Wall-clock milliseconds since 1970 (0 when the clock reads earlier).
[[nodiscard]] std::int64_t xid_unix_millis_now();

// The trimmed text of <root>/proc/sys/kernel/random/boot_id; none when it
// cannot be read, is not UTF-8 or is empty.
[[nodiscard]] std::optional<std::string> read_boot_id(const std::filesystem::path& root = "/");

// "xid-journal.json" in the manifest's folder; "/etc/tolvane" when the
// manifest path has no folder part at all (empty, or a root).
[[nodiscard]] std::filesystem::path xid_journal_path(const std::filesystem::path& manifest_path);

// The strict reader: every member required, none unknown or repeated, exact
// types and ranges, nothing but white space after the object.
struct PersistedJournal {
  std::uint32_t version = 0;
  std::string boot_id;
  std::map<std::string, GpuJournal> gpus;  // a GPU key given twice keeps its last value
};
[[nodiscard]] std::expected<PersistedJournal, std::string> parse_xid_journal(std::string_view text);

// What start-up installs: the file's journal when it parses, is version 1 and
// belongs to `boot_id` (byte for byte), cut to the bounds (first 64 GPUs in
// key order; per GPU evict, newest 32 segments, compact losses); otherwise an
// empty journal for `boot_id`. Without a boot id the file is not looked at.
// `file_text` is none when the file could not be read.
[[nodiscard]] XidJournalState restore_xid_journal_state(std::optional<std::string> boot_id,
                                                        const std::optional<std::string>& file_text);

// Reads the file (silently: any failure gives an empty journal for the boot)
// and installs the result into `journal`. Writes and logs nothing.
void load_xid_journal(const std::filesystem::path& path, XidJournal& journal,
                      const std::optional<std::string>& boot_id);

// Writes the file atomically: parent folders created, a sibling
// "<name>.tmp" opened without following a link, given mode 0600, written,
// synced, renamed over the path; then the folder is synced.
[[nodiscard]] std::expected<void, util::IoError> write_xid_journal_file(const std::filesystem::path& path,
                                                                        std::string_view text);

}  // namespace tlvn::gpu
