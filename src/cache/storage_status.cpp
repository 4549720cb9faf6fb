/*
 * Probes the folders and filesystems behind the configured cache roots and the shared origin, and
 * turns the results into JSON status objects and a readiness report. Low-level checks feed
 * probe_dir_access, which local_storage_root and fill_local_readiness build on. The coroutines run
 * those blocking checks through spawn_blocking and add the shared origin afterwards. The periodic
 * task and on-demand reports share one remembered origin outcome in the command state, guarded by
 * its own mutex, until it ages out or invalidate_status_caches drops it.
 */
#include "cache/storage_status.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <system_error>

#include "cache/cache_names.hpp"
#include "cache/directory_size.hpp"
#include "cache/hub_layout.hpp"
#include "cache/inventory_events.hpp"
#include "cache/share_rule.hpp"
#include "cache/origin/model_origin.hpp"
#include "cache/origin/shared_origin.hpp"
#include "cache/unique_names.hpp"
#include "core/disk_reservation.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "util/confined_dir.hpp"
#include "util/safe_root.hpp"

namespace tlvn::cache {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr double kStatusBytesPerGib = 1073741824.0;
constexpr auto kSharedProbeReuse = std::chrono::seconds(10);
constexpr log::Logger kStorageStatusLog{"tolvane_worker::cache::status"};

// An absent figure and a NaN or infinity both become null, so the key stays in the object and the
// reader never meets a number JSON cannot express.
Json finite_or_null(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

// The limit is tested by division before multiplying, because the product itself would wrap. With
// b = 4096, UINT64_MAX / b is 2^52 - 1, so a = 2^53 gives UINT64_MAX. A zero b skips the division
// and yields 0.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  if (b != 0 && a > UINT64_MAX / b) return UINT64_MAX;
  return a * b;
}

// Constructing the iterator opens the folder, which is the whole test: an empty folder counts as
// listable, while a missing or forbidden one sets ec instead of throwing.
bool folder_listable(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator listing(dir, ec);
  return !ec;
}

// Creates the file `name` in the folder open at `dir` where nothing stood,
// never following a link, and removes it again through the same descriptor:
// the folder's name may be taken by another between the two; true when made.
bool create_and_remove_exclusive(const util::DirFd& dir, const std::string& name) {
  const int fd = ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::close(fd);
  if (g_after_named_write_probe) g_after_named_write_probe(dir.path(), name);
  (void)dir.unlink_file(name);
  // Creation alone decides the answer; the result of the removal is ignored.
  return true;
}

// The last outcome of the shared-origin probe: the command state's part, one
// per process like the origin it probes.
struct SharedProbeCache {
  // Guards the three fields below. It is held only for short reads and writes, never across a
  // co_await.
  std::mutex mutex;
  // Display label of the origin the outcome belongs to. Empty means nothing is remembered, since
  // an empty optional never equals a label.
  std::optional<std::string> label;
  // Empty means the probe succeeded, which holds only while label is set.
  std::optional<std::string> failure;
  std::chrono::steady_clock::time_point at{};
};

}  // namespace

double gib_exact(std::uint64_t bytes) { return static_cast<double>(bytes) / kStatusBytesPerGib; }

bool dir_is_writable(const fs::path& dir) {
  // An unnamed file cannot collide with anything a user placed in the folder.
  // Held without read access: a folder may be writable without being
  // listable, and creating or removing a name through it needs no more.
  util::UniqueFd held(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // A missing path or one that is not a folder ends here as not writable.
  if (!held) return false;
  const auto opened = util::DirFd::adopt(std::move(held), dir);
  // The test seam sets errno itself through the comma expression, so the errno check below takes
  // the same path as a real filesystem without unnamed files.
  const int fd = g_without_unnamed_files ? (errno = EOPNOTSUPP, -1)
                                         : ::openat(opened.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  // An unnamed file vanishes when its descriptor is closed, so there is nothing to unlink.
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  // Only a filesystem without unnamed files gets a named probe, named for this
  // call alone: on a folder other nodes share, one node's removal of a common
  // name could otherwise undo another's probe midway.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
  return create_and_remove_exclusive(opened, write_probe_name());
}

std::vector<std::pair<std::string, std::string>> unsafe_write_roots(const CacheRoots& roots) {
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<std::string> seen;
  const auto check = [&](const std::string& path) {
    // A path is recorded before it is checked, so a folder given both as the primary and in the
    // list of roots is checked and reported once. Empty paths are skipped.
    if (path.empty() || std::ranges::find(seen, path) != seen.end()) return;
    seen.push_back(path);
    if (auto safe = util::check_safe_root(join_hub_dir(path)); !safe) out.emplace_back(path, safe.error().display());
  };
  if (!roots.primary.read_only) check(roots.primary.host_path);
  for (const auto& root : roots.roots)
    if (!root.read_only) check(root.host_path);
  if (const auto mounted = shared_origin_mounted_path(roots.shared_origin)) check(mounted->string());
  return out;
}

DirAccess probe_dir_access(const fs::path& dir) {
  DirAccess access;
  std::error_code ec;
  // With the error_code overload a failed lookup also gives false, so a folder whose metadata
  // cannot be read is reported as missing.
  access.exists = fs::exists(dir, ec);
  if (!access.exists) return access;
  access.readable = folder_listable(dir);
  access.writable = dir_is_writable(dir);
  // Runs after the write probe because the refusal is recorded only for a folder that could be
  // written. A folder that is not writable anyway keeps an empty refusal, which lets callers tell
  // the two cases apart.
  if (auto safe = util::check_safe_root(join_hub_dir(dir)); access.writable && !safe) {
    access.writable = false;
    access.refusal = safe.error().display();
  }
  return access;
}

std::optional<std::pair<double, double>> filesystem_totals_gb(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // Block counts are in fragment units; f_bsize stands in when the filesystem reports a fragment
  // size of 0, which would otherwise make every total 0.
  const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return std::pair{bytes_to_gb_2dp(saturating_product(st.f_blocks, unit)),
                   bytes_to_gb_2dp(saturating_product(st.f_bavail, unit))};
}

std::optional<std::uint64_t> usable_free_bytes(const DiskReservationRegistry& reservations, const fs::path& path) {
  // Claims are looked up by device, so the path must first be resolved to its filesystem; free
  // space is then read at the resolved path.
  const auto key = resolve_reservation_path(path);
  if (!key) return std::nullopt;
  const auto available = statvfs_available_bytes(key->path);
  if (!available) return std::nullopt;
  // Both subtractions are clamped because the values are unsigned and would wrap. With 1000 MiB
  // available and 300 MiB claimed the result is 1000 - 100 - 300 = 600 MiB; with 350 MiB
  // available, 250 is less than 300 and the result is 0.
  std::uint64_t usable = *available > kCacheFreeReserveBytes ? *available - kCacheFreeReserveBytes : 0;
  const std::uint64_t claimed = disk_reservation_lookup(reservations, key->device);
  return usable > claimed ? usable - claimed : 0;
}

bool is_storage_critical(const fs::path& path) {
  const auto available = statvfs_available_bytes(path);
  // Unreadable free space counts as not critical. The comparison is strict: with exactly the
  // reserve available this is false, although usable_free_bytes already gives 0.
  return available && *available < kCacheFreeReserveBytes;
}

// ordered_json keeps insertion order, so the order of these assignments is the wire order. The
// access refusal has no key here; it shows only as writable being false.
Json storage_root_json(const StorageRoot& r) {
  Json j;
  j["id"] = r.id;
  j["path"] = r.path;
  j["label"] = r.label ? Json(*r.label) : Json(nullptr);
  j["shared"] = r.shared;
  j["read_only"] = r.read_only;
  j["is_default_download"] = r.is_default_download;
  j["enabled"] = r.enabled;
  j["budget_gb"] = finite_or_null(r.budget_gb);
  j["exists"] = r.access.exists;
  j["readable"] = r.access.readable;
  j["writable"] = r.access.writable;
  j["total_gb"] = finite_or_null(r.total_gb);
  j["free_gb"] = finite_or_null(r.free_gb);
  j["available_gb"] = finite_or_null(r.available_gb);
  j["used_by_models_gb"] = finite_or_null(r.used_by_models_gb);
  j["private_repos"] = r.private_repos ? Json(*r.private_repos) : Json(nullptr);
  j["critical"] = r.critical;
  return j;
}

Json storage_roots_json(const std::vector<StorageRoot>& roots) {
  // Starting from an explicit array makes an empty list serialize as [] and not as null.
  Json list = Json::array();
  for (const auto& r : roots) list.push_back(storage_root_json(r));
  return list;
}

StorageRoot local_storage_root(const DiskReservationRegistry& reservations, const CacheRoot& root, std::uint64_t id,
                               bool with_used_by_models) {
  StorageRoot out;
  out.id = id;
  out.path = root.host_path;
  out.label = root.label;
  out.read_only = root.read_only;
  out.is_default_download = root.is_default_download;
  out.budget_gb = root.budget_gb;
  out.access = probe_dir_access(root.host_path);
  // A missing folder keeps its configured fields, while the measured figures stay null and
  // critical stays false.
  if (!out.access.exists) return out;
  if (const auto totals = filesystem_totals_gb(root.host_path)) {
    out.total_gb = totals->first;
    out.free_gb = totals->second;
  }
  // Differs from free_gb by the reserve and the claims, and is read separately, so either may be
  // null without the other.
  if (const auto usable = usable_free_bytes(reservations, root.host_path)) out.available_gb = bytes_to_gb_2dp(*usable);
  if (with_used_by_models) {
    out.used_by_models_gb = bytes_to_gb_2dp(hub_directory_size_bytes(join_hub_dir(root.host_path)));
    out.private_repos = count_private_repositories(join_hub_dir(root.host_path));
  }
  // Judged on raw available bytes without the claims, so a root whose space is fully claimed can
  // show available_gb 0 and still not be critical.
  out.critical = is_storage_critical(root.host_path);
  return out;
}

Json cache_status_report_json(const CacheStatusReport& r) {
  Json j;
  j["local_ok"] = r.local_ok;
  j["local_reason"] = r.local_reason ? Json(*r.local_reason) : Json(nullptr);
  j["shared_required"] = r.shared_required;
  j["shared_ok"] = r.shared_ok;
  j["shared_reason"] = r.shared_reason ? Json(*r.shared_reason) : Json(nullptr);
  return j;
}

// The branch order matters: a refusal also leaves writable false, so it must be tested before the
// plain "not writable" case or its specific reason would be lost.
void fill_local_readiness(const std::string& primary, CacheStatusReport& report) {
  const DirAccess access = probe_dir_access(primary);
  if (!access.exists) {
    report.local_ok = false;
    report.local_reason = "local cache dir missing: " + primary;
  } else if (access.refusal) {
    report.local_ok = false;
    report.local_reason = access.refusal;
  } else if (!access.writable) {
    report.local_ok = false;
    report.local_reason = "local cache dir not writable: " + primary;
  } else {
    report.local_ok = true;
    report.local_reason =
        access.readable ? std::nullopt : std::optional<std::string>("local cache dir not readable: " + primary);
  }
}

boost::asio::awaitable<std::optional<StorageRoot>> probe_shared_storage_root(
    CacheRoots roots, std::shared_ptr<const link::ModuleContext> ctx) {
  if (!roots.shared_origin) co_return std::nullopt;
  const SharedOrigin origin = *roots.shared_origin;
  StorageRoot out;
  // Local roots take their list positions as ids, so the next free number goes to the shared
  // origin: with three local roots they are 0 to 2 and this is 3.
  out.id = roots.roots.size();
  out.path = shared_origin_display_label(origin);
  out.label = "models-shared";
  out.shared = true;
  const ModelOriginPtr opened = open_model_origin(origin);
  out.read_only = opened->reported_read_only();
  auto probing = opened->probe_storage(ctx->clock);
  const OriginStorageProbe part = co_await std::move(probing);
  out.access = part.access;
  out.total_gb = part.total_gb;
  // The budget, available and used figures are not set for the origin and go out as null.
  out.free_gb = part.free_gb;
  co_return out;
}

boost::asio::awaitable<std::vector<StorageRoot>> probe_storage_roots(CacheRoots roots,
                                                                     std::shared_ptr<const link::ModuleContext> ctx) {
  // The job owns its copy of the list, so roots can be moved into the shared probe below.
  auto local = [list = roots.roots, reservations = ctx->state->part<DiskReservationRegistry>()] {
    std::vector<StorageRoot> out;
    for (std::size_t i = 0; i < list.size(); ++i) out.push_back(local_storage_root(reservations, list[i], i, true));
    return out;
  };
  auto job = spawn_blocking(std::move(local));
  std::vector<StorageRoot> out = co_await std::move(job);
  auto shared_probe = probe_shared_storage_root(std::move(roots), std::move(ctx));
  if (auto shared = co_await std::move(shared_probe)) out.push_back(std::move(*shared));
  co_return out;
}

boost::asio::awaitable<CacheStatusReport> build_cache_status_report(CacheRoots roots,
                                                                    std::shared_ptr<const link::ModuleContext> ctx) {
  CacheStatusReport report;
  auto local = [primary = roots.primary.host_path] {
    CacheStatusReport part;
    fill_local_readiness(primary, part);
    return part;
  };
  auto job = spawn_blocking(std::move(local));
  const CacheStatusReport local_part = co_await std::move(job);
  report.local_ok = local_part.local_ok;
  report.local_reason = local_part.local_reason;
  // Without a shared origin the defaults stand: not required, and shared_ok true.
  if (!roots.shared_origin) co_return report;
  report.shared_required = true;
  const SharedOrigin origin = *roots.shared_origin;
  const std::string label = shared_origin_display_label(origin);
  // The outer optional says whether an outcome is known, the inner one holds the failure text. A
  // remembered success is therefore a set outer value with an empty inner one, and it is not
  // probed again.
  std::optional<std::optional<std::string>> outcome;
  auto& cache = ctx->state->part<SharedProbeCache>();
  {
    std::lock_guard lock(cache.mutex);
    // An outcome exactly 10 s old is still reused; a changed label forces a new probe at once.
    if (cache.label == label && ctx->clock->steady_now() - cache.at <= kSharedProbeReuse) outcome = cache.failure;
  }
  if (!outcome) {
    // The lock is released by now, so two reports running together may both probe; the one that
    // finishes last leaves its outcome in the cache.
    auto probe = resolve_shared_origin(origin, ctx->clock);
    outcome = co_await std::move(probe);
    std::lock_guard lock(cache.mutex);
    cache.label = label;
    cache.failure = *outcome;
    // Taken after the probe has finished, so a slow probe does not use up its own reuse time.
    cache.at = ctx->clock->steady_now();
  }
  report.shared_ok = !outcome->has_value();
  report.shared_reason = *outcome;
  // A mounted origin where others may move entries is still read from; the
  // reason says why nothing is seeded into it.
  if (const auto mounted = shared_origin_mounted_path(origin); report.shared_ok && mounted) {
    // Checked for each report, even when the probe outcome was reused, and shared_ok stays true
    // whatever it finds.
    auto checking = spawn_blocking([hub = join_hub_dir(*mounted)] { return util::check_safe_root(hub); });
    if (auto safe = co_await std::move(checking); !safe) report.shared_reason = safe.error().display();
  }
  co_return report;
}

void invalidate_status_caches(CommandState& state) {
  {
    auto& cache = state.part<SharedProbeCache>();
    std::lock_guard lock(cache.mutex);
    // Clearing the label is what forces the next probe; the old time can stay because it is
    // compared only after a label match.
    cache.label.reset();
    cache.failure.reset();
  }
  state.part<SharedListingCache>().clear();
}

boost::asio::awaitable<void> cache_status_task(std::shared_ptr<const link::ModuleContext> ctx) {
  for (;;) {
    // The roots are loaded anew on each pass, so a changed manifest takes effect at the next one
    // without a restart of the task.
    auto resolve = [manifest = ctx->manifest_path] { return load_cache_roots(manifest); };
    auto load = spawn_blocking(std::move(resolve));
    CacheRoots roots = co_await std::move(load);
    // The periodic pass never walks the hub: used_by_models_gb stays null.
    auto local = [list = roots.roots, reservations = ctx->state->part<DiskReservationRegistry>()] {
      std::vector<StorageRoot> out;
      for (std::size_t i = 0; i < list.size(); ++i) out.push_back(local_storage_root(reservations, list[i], i, false));
      return out;
    };
    auto probe = spawn_blocking(std::move(local));
    std::vector<StorageRoot> status = co_await std::move(probe);
    // Passes a copy, because the readiness report below still needs the roots; that last use may
    // move them.
    auto shared_probe = probe_shared_storage_root(roots, ctx);
    if (auto shared = co_await std::move(shared_probe)) status.push_back(std::move(*shared));
    auto readiness = build_cache_status_report(std::move(roots), ctx);
    const CacheStatusReport report = co_await std::move(readiness);
    publish_cache_status_report(*ctx->state, storage_roots_json(status), cache_status_report_json(report));
    kStorageStatusLog.debug("cache status published", {{"roots", status.size()}});
    // The wait starts after publishing, so the time a pass takes adds to the period.
    auto wait = ctx->clock->sleep(kCacheStatusPeriod);
    co_await std::move(wait);
  }
}

// Having no default label lets the compiler warn when a new kind is not handled; the final return
// covers a value outside the enumeration. A failed task gives 0, which is distinct from
// kNoFailureClass.
std::uint8_t weights_error_stage_code(const WeightsError& error) {
  switch (error.kind()) {
    case WeightsError::Kind::Unusable:
    case WeightsError::Kind::Io:
      return 10;
    case WeightsError::Kind::Mismatch:
      return 8;
    case WeightsError::Kind::TaskFailed:
      return 0;
    case WeightsError::Kind::InvalidManifest:
    case WeightsError::Kind::MarkerEncoding:
    case WeightsError::Kind::OperationClosed:
    case WeightsError::Kind::Cancelled:
      return kNoFailureClass;
  }
  return kNoFailureClass;
}

}  // namespace tlvn::cache
