/*
 * Lists one repository of the shared origin as its current revision, the files of that snapshot
 * with their sizes, and their byte total. Two readers take the same path, from hub to repository
 * to revision to snapshot folder and then down its tree: one through open directory descriptors on
 * a local path, the other through handles of an NFS session. Both return an empty view when a step
 * is absent and an error text when the walk fails, so a caller never gets a partial listing. The
 * last function opens the configured origin and leaves the choice of reader to it.
 */
#include "cache/origin/origin_listing.hpp"

#include <sys/stat.h>

#include <system_error>

#include "cache/cache_names.hpp"
#include "cache/hub_layout.hpp"
#include "cache/origin/model_origin.hpp"
#include "cache/origin/shared_origin.hpp"
#include "cache/relative_path.hpp"
#include "cache/share_rule.hpp"
#include "core/runtime.hpp"
#include "nfs/nfs_session.hpp"
#include "nfs/nfs_walk.hpp"
#include "util/confined_dir.hpp"
#include "util/dir_names.hpp"
#include "util/io_error.hpp"

namespace tlvn::cache {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// The snapshot folder itself is depth 0, so a folder 64 levels below it is still listed and one at
// level 65 is refused.
constexpr unsigned kOriginListingMaxDepth = 64;

// The files below the folder `dir` (`dir_in_repo` in `repo`), each folder
// opened without following a link; a link counts with its target's size when
// the target is a regular file inside the repository, reached without a
// further link, and is read nothing through otherwise.
std::expected<void, std::string> walk_origin_snapshot(const util::DirFd& repo, const util::DirFd& dir,
                                                      const std::string& dir_in_repo, const std::string& prefix,
                                                      unsigned depth, OriginSnapshotListing& out) {
  // Too deep a tree fails the whole listing rather than leaving files out, since a shortened list
  // would look complete to the caller.
  if (depth > kOriginListingMaxDepth) return std::unexpected(std::string("snapshot tree too deep"));
  auto names = util::dir_names_at(dir.get());
  if (!names) return std::unexpected(util::IoError::from_errno(names.error()).display());
  for (const auto& name : *names) {
    const std::string rel = join_relative_path(prefix, name);
    // The link itself is examined here, not its target. An entry removed since the names were read
    // makes this fail, and the listing with it.
    auto st = dir.stat_at(name);
    if (!st) return std::unexpected(st.error().display());
    if (S_ISDIR(st->st_mode)) {
      auto sub = dir.open_dir(name);
      if (!sub) return std::unexpected(sub.error().display());
      // Two paths grow together: one from the repository root, for resolving links, and one from
      // the snapshot, for the listing. For a folder sub in snapshots/abc they are
      // snapshots/abc/sub and sub.
      if (auto ok = walk_origin_snapshot(repo, *sub, join_relative_path(dir_in_repo, name), rel, depth + 1, out); !ok)
        return ok;
      continue;
    }
    if (S_ISLNK(st->st_mode)) {
      const auto inside = repo_link_target(repo, dir, dir_in_repo, name);
      if (!inside) continue;
      // From here st describes the target, while rel stays the link's own path: a link config.json
      // to a 700-byte blob is listed as config.json with 700 bytes.
      st = repo.stat_at(*inside);
      if (!st) {
        // The target is itself reached through a link, so the entry is skipped; other failures, a
        // missing target among them, end the listing.
        if (st.error().code() == std::errc::too_many_symbolic_link_levels) continue;
        return std::unexpected(st.error().display());
      }
    }
    // Tested after links are resolved, so this also drops a link whose target is a folder.
    if (!S_ISREG(st->st_mode)) continue;
    const auto size = static_cast<std::uint64_t>(st->st_size);
    out.files.emplace_back(rel, size);
    out.total_bytes += size;
  }
  return {};
}

}  // namespace

std::expected<OriginRepoView, std::string> read_path_origin_repo(const fs::path& host_path, std::string_view repo_id) {
  // Others write the origin: its hub, the repository and its snapshot are
  // reached without following a link (one there stands for no copy), and the
  // walk starts from the very snapshot folder that was checked.
  auto hub = open_hub_dir(join_hub_dir(host_path));
  if (!hub) return OriginRepoView{};
  const std::string name = hf_repo_dir_name(repo_id);
  auto repo = hub->open_dir(name);
  if (!repo) return OriginRepoView{};
  // A user's private model is no copy the origin offers.
  if (!repo_shared(*hub, name, *repo)) return OriginRepoView{};
  // Read through the repository descriptor already open, so the revision and the snapshot come
  // from the same directory even if the name is replaced meanwhile.
  auto revision = read_repo_revision_at(*repo);
  if (!revision) return OriginRepoView{};
  const std::string snapshot_in_repo = "snapshots/" + *revision;
  auto snapshot = repo->open_dir(snapshot_in_repo);
  if (!snapshot) return OriginRepoView{};
  OriginSnapshotListing listing;
  listing.revision = *revision;
  if (auto ok = walk_origin_snapshot(*repo, *snapshot, snapshot_in_repo, "", 0, listing); !ok) {
    return std::unexpected("list origin snapshot: " + ok.error());
  }
  return OriginRepoView(std::move(listing));
}

namespace {

// The NFS listing on an open session (hub, repository, refs and snapshot); the caller closes it.
asio::awaitable<std::expected<OriginRepoView, std::string>> list_nfs_repo(nfs::NfsOriginSession& session,
                                                                          std::string repo_id) {
  using Result = std::expected<OriginRepoView, std::string>;
  auto finding_hub = nfs::nfs_lookup_optional(session, session.root(), std::string(kHubDir));
  auto hub = co_await std::move(finding_hub);
  // Two layers are checked at each lookup: a failed call is an error, while a successful call that
  // found nothing gives the empty view.
  if (!hub) co_return std::unexpected(hub.error());
  if (!*hub) co_return Result(OriginRepoView{});
  auto finding_repo = nfs::nfs_lookup_optional(session, **hub, hf_repo_dir_name(repo_id));
  auto repo = co_await std::move(finding_repo);
  if (!repo) co_return std::unexpected(repo.error());
  if (!*repo) co_return Result(OriginRepoView{});
  auto reading = nfs::nfs_read_repo_revision(session, **repo);
  auto revision = co_await std::move(reading);
  if (!revision) co_return std::unexpected(revision.error());
  if (!*revision) co_return Result(OriginRepoView{});
  auto finding_snapshots = nfs::nfs_lookup_optional(session, **repo, "snapshots");
  auto snapshots = co_await std::move(finding_snapshots);
  if (!snapshots) co_return std::unexpected(snapshots.error());
  if (!*snapshots) co_return Result(OriginRepoView{});
  auto finding_snapshot = nfs::nfs_lookup_optional(session, **snapshots, **revision);
  auto snapshot = co_await std::move(finding_snapshot);
  if (!snapshot) co_return std::unexpected(snapshot.error());
  if (!*snapshot) co_return Result(OriginRepoView{});
  nfs::SnapshotFiles files;
  auto walking = nfs::walk_snapshot_tree(session, nfs::HandleStack{**repo, **snapshots, **snapshot}, "", &files, 0);
  auto walked = co_await std::move(walking);
  if (!walked) co_return std::unexpected(walked.error());
  OriginSnapshotListing listing;
  listing.revision = std::move(**revision);
  for (const auto& [path, size] : files) {
    // The sum stops at the maximum instead of wrapping: with 10 left below it, a size of 20
    // exceeds the room and the total becomes UINT64_MAX.
    listing.total_bytes = size > UINT64_MAX - listing.total_bytes ? UINT64_MAX : listing.total_bytes + size;
  }
  listing.files = std::move(files);
  co_return Result(OriginRepoView(std::move(listing)));
}

}  // namespace

asio::awaitable<std::expected<OriginRepoView, std::string>> read_nfs_origin_repo(NfsOrigin origin, std::string repo_id,
                                                                                 ClockPtr clock) {
  auto opening = nfs::NfsOriginSession::open(std::move(origin), std::move(clock));
  auto session = co_await std::move(opening);
  if (!session) co_return std::unexpected(session.error());
  auto listing = list_nfs_repo(**session, std::move(repo_id));
  auto result = co_await std::move(listing);
  // The session is given up only after the listing has finished, as the listing borrows it by
  // reference. Its errors come back as values, so a failed listing reaches this close too, and the
  // result is kept across it.
  auto closing = nfs::NfsOriginSession::close(std::move(*session));
  co_await std::move(closing);
  co_return result;
}

asio::awaitable<std::expected<OriginRepoView, std::string>> read_origin_repo(SharedOrigin origin, std::string repo_id,
                                                                             ClockPtr clock) {
  // Held in a local so that the pointer lasts until the awaited read is done.
  const ModelOriginPtr opened = open_model_origin(origin);
  auto listing = opened->read_repo(std::move(repo_id), std::move(clock));
  co_return co_await std::move(listing);
}

}  // namespace tlvn::cache
