/*
 * Records Xid events per GPU within fixed bounds, answers queries about them and carries them
 * across restarts within one boot. Free functions apply the bounds to a single GPU's lists,
 * XidJournalState applies them across the map of GPUs and tracks which are live, and XidJournal
 * puts the state behind a mutex. At start-up load_xid_journal reads the text,
 * restore_xid_journal_state checks and trims it, and replace() installs it. In the other direction
 * serialize() produces the text form that the strict reader accepts, and write_xid_journal_file
 * puts a text on disk.
 */
#include "gpu/xid_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "util/atomic_file.hpp"
#include "util/state_write.hpp"
#include "util/strict_json.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::gpu {
namespace {

constexpr std::uint64_t kCountMax = std::numeric_limits<std::uint64_t>::max();

// A journal file is at most about a megabyte (64 GPUs at their bounds); a far
// larger one is not ours to parse into memory.
constexpr std::size_t kMaxFileBytes = 16u << 20;

// Tests against kCountMax - b, which cannot wrap, rather than against a sum that could: kCountMax
// plus 1 stays kCountMax.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kCountMax - b ? kCountMax : a + b; }

// Drops the oldest events beyond the bound and books each as a loss at its own time. A loaded list
// of 300 events loses 44, which join into one record unless the limits on losses interfere.
void evict(GpuJournal& gpu) {
  while (gpu.events.size() > kXidEventsPerGpu) {
    const std::int64_t at = gpu.events.front().at;
    gpu.events.pop_front();
    xid_record_loss(gpu, at, at, XidLossReason::Evicted);
  }
}

// Folds the two oldest losses into one until the bound holds: 33 records become 32. The total
// count survives, but the merged span may also cover time in which nothing was lost.
void compact(GpuJournal& gpu) {
  while (gpu.losses.size() > kXidLossesPerGpu) {
    // A copy, because the erase shifts the next record into this slot.
    const XidLoss oldest = gpu.losses.front();
    gpu.losses.erase(gpu.losses.begin());
    XidLoss& into = gpu.losses.front();
    into.from = std::min(into.from, oldest.from);
    into.to = std::max(into.to, oldest.to);
    into.count = saturating_add(into.count, oldest.count);
    into.reason = XidLossReason::Compacted;
  }
}

// Keeps the newest segments, so 35 lose their first 3. Unlike events, dropped segments leave no
// loss record; that time simply reads as not covered.
void trim_coverage(GpuJournal& gpu) {
  if (gpu.coverage.size() > kXidCoveragePerGpu) {
    gpu.coverage.erase(gpu.coverage.begin(), gpu.coverage.end() - static_cast<std::ptrdiff_t>(kXidCoveragePerGpu));
  }
}

// --- the strict reader -------------------------------------------------------

constexpr util::JsonField kEventFields[] = {{"code", true}, {"at", true}};
// A field's position in its list is the number the read_json callbacks below switch on, so
// reordering a list means changing its callback and the order serialize() writes.
constexpr util::JsonRecord kEventRecord{"struct XidJournalEvent", kEventFields};
constexpr util::JsonField kSegmentFields[] = {{"from", true}, {"to", true}};
constexpr util::JsonRecord kSegmentRecord{"struct XidCoverageSegment", kSegmentFields};
constexpr util::JsonField kLossFields[] = {{"from", true}, {"to", true}, {"count", true}, {"reason", true}};
constexpr util::JsonRecord kLossRecord{"struct XidLoss", kLossFields};
constexpr util::JsonField kGpuFields[] = {{"events", true}, {"coverage", true}, {"losses", true}};
constexpr util::JsonRecord kGpuRecord{"struct GpuJournal", kGpuFields};
constexpr util::JsonField kJournalFields[] = {{"version", true}, {"bootId", true}, {"gpus", true}};
constexpr util::JsonRecord kJournalRecord{"struct PersistedJournal", kJournalFields};
// Indexed by the value of XidLossReason for both writing and reading, so the order here must match
// the enumerators: 0 is "evicted", 2 is "compacted".
constexpr std::string_view kReasonTexts[] = {"evicted", "unattributed", "compacted"};

}  // namespace

// Found by the strict reader through argument-dependent lookup, so they live in
// this namespace (with internal linkage) rather than the anonymous one.
static util::JsonResult<void> read_json(util::JsonReader& r, XidJournalEvent& e) {
  return r.record(kEventRecord,
                  [&](std::size_t field, util::JsonReader& r) { return field == 0 ? r.read(e.code) : r.read(e.at); });
}

static util::JsonResult<void> read_json(util::JsonReader& r, XidCoverageSegment& s) {
  return r.record(kSegmentRecord,
                  [&](std::size_t field, util::JsonReader& r) { return field == 0 ? r.read(s.from) : r.read(s.to); });
}

static util::JsonResult<void> read_json(util::JsonReader& r, XidLoss& l) {
  return r.record(kLossRecord, [&](std::size_t field, util::JsonReader& r) -> util::JsonResult<void> {
    switch (field) {
      case 0:
        return r.read(l.from);
      case 1:
        return r.read(l.to);
      case 2:
        return r.read(l.count);
      default: {
        // Yields the position of the text in kReasonTexts, which is what makes the cast below
        // valid; a text outside the list ends the read with an error.
        auto v = r.unit_variant(kReasonTexts, "enum XidLossReason");
        if (!v) return std::unexpected(std::move(v).error());
        l.reason = static_cast<XidLossReason>(*v);
        return {};
      }
    }
  });
}

// Applies no bounds: lists longer than allowed are accepted here and cut later by
// restore_xid_journal_state.
static util::JsonResult<void> read_json(util::JsonReader& r, GpuJournal& g) {
  return r.record(kGpuRecord, [&](std::size_t field, util::JsonReader& r) -> util::JsonResult<void> {
    switch (field) {
      case 0: {
        // The journal holds its events in a deque, so they are read into a vector first and then
        // copied over.
        std::vector<XidJournalEvent> events;
        TLVN_JSON_TRY(r.read(events));
        g.events.assign(events.begin(), events.end());
        return {};
      }
      case 1:
        return r.read(g.coverage);
      default:
        return r.read(g.losses);
    }
  });
}

static util::JsonResult<void> read_json(util::JsonReader& r, PersistedJournal& j) {
  return r.record(kJournalRecord, [&](std::size_t field, util::JsonReader& r) -> util::JsonResult<void> {
    switch (field) {
      case 0:
        return r.read(j.version);
      case 1:
        return r.read(j.boot_id);
      default:
        return r.read(j.gpus);
    }
  });
}

std::string_view xid_loss_reason_text(XidLossReason reason) { return kReasonTexts[static_cast<std::size_t>(reason)]; }

// Events stay in order of arrival. The 257th pushes out the first, so the newest one always fits.
void xid_append_event(GpuJournal& gpu, std::uint64_t code, std::int64_t at) {
  gpu.events.push_back({code, at});
  evict(gpu);
}

void xid_record_loss(GpuJournal& gpu, std::int64_t from, std::int64_t to, XidLossReason reason) {
  // A run of evictions stays one record until a loss of another kind follows it.
  if (reason == XidLossReason::Evicted && !gpu.losses.empty() && gpu.losses.back().reason == XidLossReason::Evicted) {
    XidLoss& last = gpu.losses.back();
    // Widened both ways because the wall clock can step back: evictions at 100 and then 90 give
    // the span 90 to 100 with count 2.
    last.from = std::min(last.from, from);
    last.to = std::max(last.to, to);
    last.count = saturating_add(last.count, 1);
    return;
  }
  // Compaction is needed on this path alone, since merging above does not lengthen the list.
  gpu.losses.push_back({from, to, 1, reason});
  compact(gpu);
}

// Starts as an empty span at `now`. Earlier segments are left alone, so the gap between them shows
// when nobody listened.
void xid_open_segment(GpuJournal& gpu, std::int64_t now) {
  gpu.coverage.push_back({now, now});
  trim_coverage(gpu);
}

// Touches just the last segment, and a clock that steps back does not shrink it: with `to` at 500,
// a `now` of 400 leaves 500.
void xid_extend_coverage(GpuJournal& gpu, std::int64_t now) {
  if (gpu.coverage.empty()) return;
  auto& to = gpu.coverage.back().to;
  to = std::max(to, now);
}

// --- XidJournalState ----------------------------------------------------------

XidJournalState::XidJournalState(std::optional<std::string> boot_id, std::map<std::string, GpuJournal> gpus)
    : boot_id_(std::move(boot_id)), gpus_(std::move(gpus)) {}

// Finds the GPU's journal or creates it, and returns null when the journal is full, so callers
// must check. Looking up first keeps known GPUs working in a full journal.
GpuJournal* XidJournalState::entry(const std::string& key) {
  if (auto it = gpus_.find(key); it != gpus_.end()) return &it->second;
  if (gpus_.size() >= kXidGpusPerJournal) return nullptr;
  return &gpus_[key];
}

void XidJournalState::open_live(std::span<const std::string> keys, std::int64_t now) {
  for (const auto& key : keys) {
    GpuJournal* gpu = entry(key);
    // A GPU without an entry must not become live, because live_ holds only keys that have one.
    if (gpu == nullptr) continue;
    xid_open_segment(*gpu, now);
    live_.insert(key);
  }
}

void XidJournalState::record_xid(const std::string& key, std::uint64_t code, std::int64_t now) {
  GpuJournal* gpu = entry(key);
  if (gpu == nullptr) return;
  xid_append_event(*gpu, code, now);
  // The event is kept for a GPU that is not live, but its coverage does not grow: that would claim
  // listening that did not happen.
  if (live_.contains(key)) xid_extend_coverage(*gpu, now);
}

// One unattributed Xid becomes a loss of 1 on each live GPU. With four live GPUs that is four
// records, so these counts must not be summed across GPUs.
void XidJournalState::record_unattributed(std::int64_t now) {
  for (const auto& key : live_) {
    auto it = gpus_.find(key);
    if (it == gpus_.end()) continue;
    xid_record_loss(it->second, now, now, XidLossReason::Unattributed);
    xid_extend_coverage(it->second, now);
  }
}

void XidJournalState::extend_live(std::int64_t now) {
  for (const auto& key : live_) {
    if (auto it = gpus_.find(key); it != gpus_.end()) xid_extend_coverage(it->second, now);
  }
}

void XidJournalState::close_live(std::int64_t now) {
  // Must come before the clear, which leaves no live GPU to extend.
  extend_live(now);
  live_.clear();
}

// The live set is left out, so a restored journal has no live GPU until open_live is called again.
// The ordered JSON type keeps members in the order they are added here.
std::optional<std::string> XidJournalState::serialize() const {
  if (!boot_id_) return std::nullopt;
  using nlohmann::ordered_json;
  ordered_json gpus = ordered_json::object();
  for (const auto& [key, gpu] : gpus_) {  // std::map: ascending byte order
    ordered_json events = ordered_json::array();
    for (const auto& e : gpu.events) events.push_back(ordered_json{{"code", e.code}, {"at", e.at}});
    ordered_json coverage = ordered_json::array();
    for (const auto& s : gpu.coverage) coverage.push_back(ordered_json{{"from", s.from}, {"to", s.to}});
    ordered_json losses = ordered_json::array();
    for (const auto& l : gpu.losses) {
      losses.push_back(
          ordered_json{{"from", l.from}, {"to", l.to}, {"count", l.count}, {"reason", xid_loss_reason_text(l.reason)}});
    }
    gpus[key] =
        ordered_json{{"events", std::move(events)}, {"coverage", std::move(coverage)}, {"losses", std::move(losses)}};
  }
  const ordered_json doc{{"version", kXidJournalVersion}, {"bootId", *boot_id_}, {"gpus", std::move(gpus)}};
  // Keys and the boot id are UTF-8 by construction; replace keeps dump from throwing regardless.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

XidJournalSnapshot XidJournalState::query(std::span<const std::string> keys, std::int64_t since,
                                          std::int64_t sampled_at) const {
  XidJournalSnapshot snap;
  snap.boot_id = boot_id_;
  snap.sampled_at = sampled_at;
  snap.events_since = since;
  std::set<std::string_view> seen;
  for (const auto& key : keys) {
    // Counts distinct keys, so repeated ones do not use up the limit. The views in `seen` point
    // into the caller's strings, which outlive this call.
    if (seen.size() >= kXidGpusPerQuery) break;
    if (!seen.insert(key).second) continue;
    GpuXidReport report;
    report.uuid = key;
    // An unknown GPU still gets a report, with empty lists and not live, so the caller can see
    // that it was not watched.
    if (auto it = gpus_.find(key); it != gpus_.end()) {
      for (const auto& e : it->second.events) {
        // Tests every event instead of stopping at the first match, as times may be out of order
        // after a clock step.
        if (e.at >= since) report.events.push_back(e);
      }
      report.coverage = it->second.coverage;
      report.losses = it->second.losses;
    }
    report.live = live_.contains(key);
    snap.gpus.push_back(std::move(report));
  }
  return snap;
}

// --- XidJournal -----------------------------------------------------------------

void XidJournal::replace(XidJournalState state) {
  std::lock_guard lock(mutex_);
  // Swaps the whole state, including the boot id and the live set.
  if (!poisoned_) state_ = std::move(state);
}

XidJournalSnapshot XidJournal::query(std::span<const std::string> keys, std::int64_t since) const {
  // Read before waiting for the lock, so an event recorded in the meantime can be later than
  // sampled_at.
  const std::int64_t sampled_at = xid_unix_millis_now();
  {
    std::lock_guard lock(mutex_);
    if (!poisoned_) return state_.query(keys, since, sampled_at);
  }
  // Reached when poisoned: the half-changed state is not read, and the boot id is fetched from its
  // file after the lock is released.
  return XidJournalState(read_boot_id()).query(keys, since, sampled_at);
}

std::vector<std::uint64_t> XidJournal::codes_between(const std::string& key, std::int64_t since,
                                                     std::int64_t until) const {
  const auto snap = query(std::span<const std::string>(&key, 1), since);
  std::vector<std::uint64_t> codes;
  for (const auto& gpu : snap.gpus) {
    for (const auto& e : gpu.events) {
      // Both ends are inclusive. query() has already applied `since`; `until` is applied here
      // alone.
      if (e.at >= since && e.at <= until) codes.push_back(e.code);
    }
  }
  return codes;
}

XidJournal& global_xid_journal() {
  static XidJournal journal(read_boot_id());
  return journal;
}

std::int64_t xid_unix_millis_now() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::optional<std::string> read_boot_id(const std::filesystem::path& root) {
  // The part after root has no leading slash on purpose: joining an absolute path would discard
  // root.
  auto text = util::read_file(root / "proc/sys/kernel/random/boot_id");
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
  const auto trimmed = util::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::filesystem::path xid_journal_path(const std::filesystem::path& manifest_path) {
  if (!manifest_path.has_relative_path()) return std::filesystem::path("/etc/tolvane") / kXidJournalFileName;
  // A bare file name has an empty parent, so the journal then lands in the working directory;
  // "/a/node.json" gives "/a/xid-journal.json".
  return manifest_path.parent_path() / kXidJournalFileName;
}

// Checks the form alone. Whether the version and the boot fit is decided by
// restore_xid_journal_state.
std::expected<PersistedJournal, std::string> parse_xid_journal(std::string_view text) {
  auto parsed = util::read_json_text<PersistedJournal>(text);
  if (!parsed) return std::unexpected(parsed.error().display());
  return std::move(*parsed);
}

XidJournalState restore_xid_journal_state(std::optional<std::string> boot_id,
                                          const std::optional<std::string>& file_text) {
  if (!file_text || !boot_id) return XidJournalState(std::move(boot_id));
  auto parsed = parse_xid_journal(*file_text);
  // The parse result is tested first because the other two conditions read through it.
  if (!parsed || parsed->version != kXidJournalVersion || parsed->boot_id != *boot_id) {
    return XidJournalState(std::move(boot_id));
  }
  std::map<std::string, GpuJournal> kept;
  for (auto& [key, gpu] : parsed->gpus) {
    if (kept.size() >= kXidGpusPerJournal) break;
    evict(gpu);
    trim_coverage(gpu);
    // Comes after evict, which can add losses. It is also needed by itself: evictions that merge
    // into the last record, or no evictions at all, would leave an overlong list from the file as
    // it was.
    compact(gpu);
    kept.emplace(key, std::move(gpu));
  }
  return XidJournalState(std::move(boot_id), std::move(kept));
}

void load_xid_journal(const std::filesystem::path& path, XidJournal& journal,
                      const std::optional<std::string>& boot_id) {
  std::optional<std::string> text;
  std::error_code ec;
  // The error_code form reports a missing file through ec instead of throwing.
  const auto size = std::filesystem::file_size(path, ec);
  if (boot_id && !ec && size <= kMaxFileBytes) {
    if (auto read = util::read_file(path)) text = std::move(*read);
  }
  // Runs whether or not a text was read, so loading also clears whatever an unpoisoned journal
  // held before.
  journal.replace(restore_xid_journal_state(boot_id, text));
}

std::expected<void, util::IoError> write_xid_journal_file(const std::filesystem::path& path, std::string_view text) {
  // Lives until the function returns, so it spans the temporary file, the rename and the folder
  // sync.
  const util::StateWriteGuard in_flight;
  if (!path.has_relative_path()) {
    return std::unexpected(
        util::IoError(std::make_error_code(std::errc::invalid_argument), "journal path has no parent"));
  }
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(util::IoError(ec));
  }
  auto tmp = path;
  // "xid-journal.json" becomes "xid-journal.json.tmp" in the same folder, which keeps the rename
  // within one file system.
  tmp.replace_extension("json.tmp");
  // A fixed name that a crash may leave behind: truncated, not refused, by the
  // next write; never followed when something put a link in its place.
  util::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(util::IoError::last());
  // An older temporary file keeps no looser mode.
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(util::IoError::last());
  if (auto written = util::write_all(fd.get(), text); !written) return std::unexpected(written.error());
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file. Until the rename succeeds, a failure leaves the previous journal
  // untouched.
  if (::fsync(fd.get()) != 0) return std::unexpected(util::IoError::last());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(util::IoError::last());
  // Makes the rename itself durable. An error here is returned although the new file is already in
  // place.
  return util::sync_dir(parent);
}

}  // namespace tlvn::gpu
