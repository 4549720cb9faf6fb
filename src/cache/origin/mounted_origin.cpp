#include "cache/origin/mounted_origin.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "cache/cache_audit.hpp"
#include "cache/cache_names.hpp"
#include "cache/hub_layout.hpp"
#include "cache/origin/mounted_fetch.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/repo_copy.hpp"
#include "cache/share_rule.hpp"
#include "core/disk_reservation.hpp"
#include "core/runtime.hpp"
#include "util/confined_dir.hpp"
#include "util/dir_names.hpp"
#include "util/io_error.hpp"
#include "util/safe_root.hpp"

namespace tlvn::cache {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nfs::OriginTransferError;

namespace {

// A failed copy into the origin is the origin's side failing (class 9), where
// the same failure staging into the local cache is the node's own (class 10).
std::optional<std::uint8_t> seed_copy_class(const OriginCopyError& error) {
  using Kind = OriginCopyError::Kind;
  switch (error.kind()) {
    case Kind::Message:
    case Kind::Io:
    case Kind::Context:
      return 9;
    case Kind::Panicked:
      return 0;
    case Kind::PublishConflict:
    case Kind::Cancelled:
    case Kind::Text:
      return std::nullopt;
  }
  return std::nullopt;
}

// Blocking: the sweep of the hub of the mount point `host` (as configured;
// the hub reached without following a link). No hub: nothing to sweep.
void sweep_hub(const fs::path& host, const std::string& repo_dir_name, const StaleJudge& judge) {
  // Where others may move entries, nothing is swept: the origin is only read.
  if (!util::check_safe_root(join_hub_dir(host))) return;
  auto root = util::DirFd::open_trusted(host);
  if (!root) return;
  auto hub = root->open_dir(std::string(kHubDir));
  if (!hub) return;
  sweep_mounted_origin_hub(*hub, repo_dir_name, std::string_view(), judge);
}

// The repository folder `name` of the hub at `hub`, open as a copy's source
// when the node shares it (share_rule.hpp). The error is none for a
// repository private to a user, else the copy's own failure to open it.
std::expected<std::shared_ptr<const util::DirFd>, std::optional<OriginCopyError>> open_shared_source(
    const fs::path& hub, const std::string& name) {
  const auto unopened = [] { return std::unexpected(OriginCopyError::message(std::string(kNoValidRevisionText))); };
  const auto hub_dir = open_hub_dir(hub);
  if (!hub_dir) return unopened();
  auto repo = open_shared_repo(*hub_dir, name);
  if (!repo) {
    if (!repo.error()) return std::unexpected(std::nullopt);
    return unopened();
  }
  return std::make_shared<const util::DirFd>(std::move(*repo));
}

class NoCopyEvents final : public CopyProgressObserver {
 public:
  void on_copy_event(std::uint8_t, std::uint64_t) override {}
};

struct PathOriginListingJob {
  fs::path host_path;
  std::string repo_id;
  std::expected<OriginRepoView, std::string> operator()() const { return read_path_origin_repo(host_path, repo_id); }
};

}  // namespace

std::string MountedOrigin::label() const { return origin_.host_path; }

bool MountedOrigin::reported_read_only() const { return false; }

asio::awaitable<std::optional<std::string>> MountedOrigin::resolve(ClockPtr) const {
  auto probe = [path = origin_] { return resolve_path_origin(path); };
  auto probing = spawn_blocking(std::move(probe));
  co_return co_await std::move(probing);
}

asio::awaitable<std::expected<OriginRepoView, std::string>> MountedOrigin::read_repo(std::string repo_id,
                                                                                    ClockPtr) const {
  PathOriginListingJob job{origin_.host_path, std::move(repo_id)};
  try {
    co_return co_await spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("list origin snapshot: ") + e.what());
  }
}

asio::awaitable<std::expected<std::vector<OriginInventoryRow>, std::string>> MountedOrigin::scan_inventory(
    std::size_t limit, ClockPtr) const {
  using Result = std::expected<std::vector<OriginInventoryRow>, std::string>;
  auto scan = [host = origin_.host_path, limit] { return scan_path_origin_inventory(host, limit); };
  auto job = spawn_blocking(std::move(scan));
  co_return Result(co_await std::move(job));
}

asio::awaitable<OriginStorageProbe> MountedOrigin::probe_storage(ClockPtr) const {
  auto probe = [host = origin_.host_path] {
    OriginStorageProbe part;
    part.access = probe_dir_access(host);
    if (part.access.exists) {
      if (const auto totals = filesystem_totals_gb(host)) {
        part.total_gb = totals->first;
        part.free_gb = totals->second;
      }
    }
    return part;
  };
  auto job = spawn_blocking(std::move(probe));
  co_return co_await std::move(job);
}

asio::awaitable<bool> MountedOrigin::writable(ClockPtr) const {
  auto probing = spawn_blocking([dir = fs::path(origin_.host_path)] { return dir_is_writable(dir); });
  co_return co_await std::move(probing);
}

asio::awaitable<std::optional<std::uint64_t>> MountedOrigin::available_bytes(ClockPtr) const {
  co_return std::nullopt;
}

asio::awaitable<std::uint64_t> MountedOrigin::resumable_bytes(std::string repo_id, fs::path repo_dir,
                                                              std::string revision) const {
  auto counting = spawn_blocking([source = join_hub_dir(origin_.host_path) / hf_repo_dir_name(repo_id),
                                  hub = repo_dir.parent_path(),
                                  staging_name = repo_copy_staging_dir(repo_dir, revision).filename().string(),
                                  revision] { return mounted_resumable_bytes(source, hub, staging_name, revision); });
  co_return co_await std::move(counting);
}

asio::awaitable<std::expected<void, OriginFailure>> MountedOrigin::copy_repo(OriginRepoCopy request, ClockPtr) const {
  const fs::path source = join_hub_dir(origin_.host_path) / hf_repo_dir_name(request.repo_id);
  // A user's private model on the origin is not copied into the node's cache,
  // where every local user could read it; the copy reads the very folder
  // judged.
  auto judging = spawn_blocking([hub = join_hub_dir(origin_.host_path), name = hf_repo_dir_name(request.repo_id)] {
    return open_shared_source(hub, name);
  });
  auto judged = co_await std::move(judging);
  if (!judged) {
    if (!judged.error()) co_return std::unexpected(OriginFailure{std::string(kPrivateOriginRepository), 9});
    co_return std::unexpected(OriginFailure{judged.error()->display(), judged.error()->failure_class()});
  }
  if (g_after_origin_copy_judged) g_after_origin_copy_judged(source);
  CopyPacer pacer;
  if (request.pacing) pacer = request.pacing->acquire;
  auto copying = copy_repo_between_hubs(
      source, request.repo_dir, std::move(request.observer), std::move(pacer),
      HubCopyTarget{.wanted_revision = request.wanted_revision, .beside_other_revision = true, .source_repo = *judged});
  auto copied = co_await std::move(copying);
  if (!copied) co_return std::unexpected(OriginFailure{copied.error().display(), copied.error().failure_class()});
  co_return std::expected<void, OriginFailure>{};
}

asio::awaitable<std::expected<void, OriginFailure>> MountedOrigin::fetch_file(OriginFileFetch request, ClockPtr) const {
  auto fetching = fetch_mounted_file(join_hub_dir(origin_.host_path), std::move(request));
  co_return co_await std::move(fetching);
}

asio::awaitable<std::expected<void, OriginTransferError>> MountedOrigin::publish(OriginPublishRequest job,
                                                                                 ClockPtr clock) const {
  const fs::path host_path = origin_.host_path;
  const fs::path hub = join_hub_dir(host_path);
  // What the node seeds other nodes read: only a repository of the primary
  // cache it shares, copied through the folder judged.
  auto judging = spawn_blocking([local = job.local_repo] {
    return open_shared_source(local.parent_path(), local.filename().string());
  });
  auto judged = co_await std::move(judging);
  if (!judged) {
    if (!judged.error()) co_return std::unexpected(OriginTransferError::local(std::string(kPrivateRepositoryText)));
    co_return std::unexpected(OriginTransferError::copy(judged.error()->display(), seed_copy_class(*judged.error())));
  }
  auto checking = spawn_blocking([hub] { return util::ensure_safe_root(hub); });
  if (auto safe = co_await std::move(checking); !safe)
    co_return std::unexpected(OriginTransferError::origin(safe.error().display()));
  // The mount point is taken as configured; its hub is reached without a
  // link, so a writer of the origin cannot send root's writes elsewhere.
  auto making = spawn_blocking([root = host_path]() -> std::expected<void, util::IoError> {
    auto opened = util::DirFd::open_trusted(root);
    if (!opened) return std::unexpected(opened.error());
    auto made = opened->make_dirs(std::string(kHubDir));
    if (!made) return std::unexpected(made.error());
    return {};
  });
  if (auto made = co_await std::move(making); !made)
    co_return std::unexpected(OriginTransferError::origin("create shared origin hub: " + made.error().display()));
  const fs::path target = hub / job.repo_dir_name;
  // Held until the copy and its marker are done, whatever way this ends.
  auto reserved = reserve_disk_space(job.reservations, hub, job.needed);
  if (!reserved)
    co_return std::unexpected(OriginTransferError::origin(disk_reservation_error_message(reserved.error())));
  // Other nodes may seed the same revision into this hub at once: the copy
  // fills a staging directory of this node's own, after the sweep of what
  // writers that are gone left there.
  auto copying = copy_repo_between_hubs(
      job.local_repo, target, std::make_shared<NoCopyEvents>(), job.pacer,
      HubCopyTarget{.staging_owner = std::move(job.staging_owner),
                    .stale_judge = judge(std::move(clock)),
                    .source_repo = std::move(*judged)});
  if (auto copied = co_await std::move(copying); !copied) {
    co_return std::unexpected(OriginTransferError::copy(copied.error().display(), seed_copy_class(copied.error())));
  }
  auto marking = spawn_blocking(
      [root = host_path, name = job.repo_dir_name, record = std::move(job.ownership_record)]()
          -> std::expected<void, util::IoError> {
        auto opened = util::DirFd::open_trusted(root);
        if (!opened) return std::unexpected(opened.error());
        auto hub_dir = opened->open_dir(std::string(kHubDir));
        if (!hub_dir) return std::unexpected(hub_dir.error());
        return write_ownership_marker_at(*hub_dir, name, record);
      });
  if (auto marked = co_await std::move(marking); !marked)
    co_return std::unexpected(OriginTransferError::origin("write ownership marker: " + marked.error().display()));
  co_return std::expected<void, OriginTransferError>{};
}

StaleJudge MountedOrigin::judge(ClockPtr clock) const {
  return StaleJudge{.hub = join_hub_dir(origin_.host_path).string(), .clock = std::move(clock), .sightings = sightings_};
}

asio::awaitable<void> MountedOrigin::sweep_stale(std::string repo_dir_name, ClockPtr clock) const {
  auto sweeping = spawn_blocking([host = fs::path(origin_.host_path), name = std::move(repo_dir_name),
                                  judge = judge(std::move(clock))] { sweep_hub(host, name, judge); });
  co_await std::move(sweeping);
}

asio::awaitable<std::expected<bool, OriginTransferError>> MountedOrigin::remove_repo(std::string repo_id,
                                                                                     ClockPtr clock) const {
  auto remove = [origin = fs::path(origin_.host_path), repo_id = std::move(repo_id),
                 judge = judge(std::move(clock))]() -> std::expected<bool, OriginTransferError> {
    if (auto safe = util::check_safe_root(join_hub_dir(origin)); !safe)
      return std::unexpected(OriginTransferError::origin(safe.error().display()));
    sweep_hub(origin, hf_repo_dir_name(repo_id), judge);
    auto removed = delete_path_origin_model(origin, repo_id);
    if (!removed) return std::unexpected(OriginTransferError::origin(std::move(removed).error()));
    return *removed;
  };
  auto job = spawn_blocking(std::move(remove));
  co_return co_await std::move(job);
}

asio::awaitable<std::optional<double>> MountedOrigin::sample_read_mbps(ClockPtr) const {
  auto timed = [dir = fs::path(origin_.host_path)]() -> std::optional<double> {
    const auto sample = origin_sample_blob(dir);
    if (!sample) return std::nullopt;
    return timed_sample_read_mbps(*sample);
  };
  auto job = spawn_blocking(std::move(timed));
  co_return co_await std::move(job);
}

std::optional<fs::path> origin_sample_blob(const fs::path& origin) {
  std::vector<std::string> names = list_hub_repo_dirs(join_hub_dir(origin));
  std::sort(names.begin(), names.end());
  std::optional<fs::path> sample;
  std::uintmax_t sample_size = 0;
  for (const auto& name : names) {
    // The repository and its blobs are reached without following a link:
    // a repository entry that is a link is no repository of the origin.
    const auto repo = open_repo_dir(join_hub_dir(origin) / name);
    if (!repo) continue;
    const auto blobs = repo->open_dir("blobs");
    if (!blobs) continue;
    const auto listed = util::dir_names_at(blobs->get());
    if (!listed) continue;
    for (const auto& blob : *listed) {
      struct stat st {};
      if (::fstatat(blobs->get(), blob.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      const auto size = static_cast<std::uintmax_t>(st.st_size);
      if (size == 0 || size <= sample_size) continue;
      sample = join_hub_dir(origin) / name / "blobs" / blob;
      sample_size = size;
    }
  }
  return sample;
}

std::optional<double> timed_sample_read_mbps(const fs::path& file) {
  // Opened again as the sample was found: its repository without a link,
  // the blob below it without following one.
  const auto repo = open_repo_dir(file.parent_path().parent_path());
  if (!repo) return std::nullopt;
  const auto opened = repo->open_file(file.parent_path().filename().string() + "/" + file.filename().string(),
                                      O_RDONLY | O_CLOEXEC);
  if (!opened) return std::nullopt;
  const auto started = std::chrono::steady_clock::now();
  std::ifstream in("/proc/self/fd/" + std::to_string(opened->get()), std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<char> buffer(1u << 20);
  std::uint64_t total = 0;
  while (total < kOriginSampleReadBytes) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = in.gcount();
    if (got <= 0) break;
    total += static_cast<std::uint64_t>(got);
    if (!in) break;
  }
  if (in.bad() || total == 0) return std::nullopt;
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  return read_mbps(total, elapsed.count());
}

}  // namespace tlvn::cache
