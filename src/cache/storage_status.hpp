#pragma once
// The controller's view of the node's storage: one StorageRoot object per
// cache root and one for the shared origin, and the readiness report that says
// whether the primary cache and the shared origin can be used. Also the small
// filesystem probes other cache and staging code reuses. Nothing here sends:
// the results go to publish_cache_status_report.
//
// StorageRoot wire form (keys in this order; a number that is not finite is null):
//   {"id","path","label","shared","read_only","is_default_download","enabled",
//    "budget_gb","exists","readable","writable","total_gb","free_gb",
//    "available_gb","used_by_models_gb","private_repos","critical"}
// "private_repos" counts the repositories of ROOT/hub the node does not share
// because they are private to a user (share_rule.hpp); like
// "used_by_models_gb" it is walked by the on-demand probe only, else null.
// CacheStatusReport wire form:
//   {"local_ok","local_reason","shared_required","shared_ok","shared_reason"}
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/failure_class.hpp"
#include "cache/models_cache_folder.hpp"
#include "cache/purge.hpp"
#include "cache/weights_manifest.hpp"
#include "core/cache_roots.hpp"
#include "core/disk_reservation.hpp"
#include "link/commands/module_context.hpp"

namespace tlvn::cache {

// Sizes in status and inventory objects are bytes_to_gb_2dp (purge.hpp);
// eviction requests carry bytes / 2^30 not rounded.
[[nodiscard]] double gib_exact(std::uint64_t bytes);

struct DirAccess {
  bool exists = false;
  bool readable = false;
  bool writable = false;
  // Why the node refuses to write there although it could: the folders on
  // the way let others move entries (util::check_safe_root's text).
  std::optional<std::string> refusal;
  bool operator==(const DirAccess&) const = default;
};

// The roots the node refuses to write, each with its refusal: a writable
// local root or the mounted origin whose hub (ROOT/hub) lies where others may
// move entries (util::check_safe_root). Blocking; the start logs them once.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> unsafe_write_roots(const CacheRoots& roots);

// exists: metadata readable (links followed); readable: listable; writable:
// dir_is_writable, and false with the refusal when the root's hub (ROOT/hub)
// lies where others may move entries.
[[nodiscard]] DirAccess probe_dir_access(const std::filesystem::path& dir);

// True when a new file can be created in the folder. The probe never opens an
// entry that already exists (a planted link there is left alone): it creates
// an unnamed file where the filesystem allows, else a new file named by
// write_probe_name(), and removes what it created at once.
// The folder is opened once, as configured, and both the probe's creation
// and its removal go through that descriptor.
[[nodiscard]] bool dir_is_writable(const std::filesystem::path& dir);
// A test's seams, never set in the node: take the filesystem for one without
// unnamed files; called between the named probe's creation and its removal.
inline bool g_without_unnamed_files = false;
inline void (*g_after_named_write_probe)(const std::filesystem::path& dir, std::string_view name) = nullptr;

// (total GB, free GB) of the filesystem: f_blocks and f_bavail times the
// fragment size. Nothing when statvfs fails.
[[nodiscard]] std::optional<std::pair<double, double>> filesystem_totals_gb(const std::filesystem::path& path);

// Available bytes minus the 100 MiB reserve, minus the bytes claimed on that
// filesystem in `reservations` (each step stopping at 0). Nothing when the
// path has no filesystem or its free space cannot be read.
[[nodiscard]] std::optional<std::uint64_t> usable_free_bytes(const DiskReservationRegistry& reservations,
                                                             const std::filesystem::path& path);

// The available bytes can be read and are below the reserve.
[[nodiscard]] bool is_storage_critical(const std::filesystem::path& path);

struct StorageRoot {
  std::uint64_t id = 0;
  std::string path;
  std::optional<std::string> label;
  bool shared = false;
  bool read_only = false;
  bool is_default_download = false;
  bool enabled = true;
  std::optional<double> budget_gb;
  DirAccess access;
  std::optional<double> total_gb;
  std::optional<double> free_gb;
  std::optional<double> available_gb;
  std::optional<double> used_by_models_gb;
  std::optional<std::uint64_t> private_repos;
  bool critical = false;
};
[[nodiscard]] nlohmann::ordered_json storage_root_json(const StorageRoot& root);
[[nodiscard]] nlohmann::ordered_json storage_roots_json(const std::vector<StorageRoot>& roots);

// The object of the local root at position `id`; `with_used_by_models` walks
// ROOT/hub for used_by_models_gb and private_repos (the on-demand probe
// only); available_gb
// leaves out what `reservations` holds claimed.
[[nodiscard]] StorageRoot local_storage_root(const DiskReservationRegistry& reservations, const CacheRoot& root,
                                             std::uint64_t id, bool with_used_by_models);

struct CacheStatusReport {
  bool local_ok = false;
  std::optional<std::string> local_reason;
  bool shared_required = false;
  bool shared_ok = true;
  std::optional<std::string> shared_reason;
  bool operator==(const CacheStatusReport&) const = default;
};
[[nodiscard]] nlohmann::ordered_json cache_status_report_json(const CacheStatusReport& report);

// The local half of the readiness report for the primary folder: missing, not
// writable, or writable with "not readable" as a reason beside local_ok true.
void fill_local_readiness(const std::string& primary_host_path, CacheStatusReport& report);

// Every local root with used_by_models_gb, then the shared origin's object.
[[nodiscard]] boost::asio::awaitable<std::vector<StorageRoot>> probe_storage_roots(
    CacheRoots roots, std::shared_ptr<const link::ModuleContext> ctx);
// The shared origin's object; none without a shared origin.
[[nodiscard]] boost::asio::awaitable<std::optional<StorageRoot>> probe_shared_storage_root(
    CacheRoots roots, std::shared_ptr<const link::ModuleContext> ctx);
// The shared outcome is reused for 10 s (on ctx->clock's monotonic time) while
// the origin's label stays the same.
[[nodiscard]] boost::asio::awaitable<CacheStatusReport> build_cache_status_report(
    CacheRoots roots, std::shared_ptr<const link::ModuleContext> ctx);

// Forgets the shared-origin probe outcome and the shared-origin listing kept in `state`.
void invalidate_status_caches(CommandState& state);

// A pass at once, then one every 1800 s on ctx->clock, each published through
// publish_cache_status_report; runs until the connection's tasks are stopped.
[[nodiscard]] boost::asio::awaitable<void> cache_status_task(std::shared_ptr<const link::ModuleContext> ctx);
inline constexpr std::chrono::seconds kCacheStatusPeriod{1800};

// The failure class a staging failure carries for a weights error; 255: none.
[[nodiscard]] std::uint8_t weights_error_stage_code(const WeightsError& error);

}  // namespace tlvn::cache
