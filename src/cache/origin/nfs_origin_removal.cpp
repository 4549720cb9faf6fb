/*
 * Deletes a repository from an NFS origin's hub and clears away what dead writers and unfinished
 * removals left there. delete_nfs_origin_model and sweep_nfs_origin each open a session, and both
 * end up in sweep_nfs_origin_hub; the delete then renames the repository aside, removes the
 * renamed tree and finally the markers. The sweep describes each candidate by a stamp of its
 * attributes and lets the judge weigh that against the sightings, which are shared between calls
 * and not tied to a session. Sweep failures are only logged, while those of the delete itself go
 * back to the caller.
 */
#include "cache/origin/nfs_origin_removal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include "cache/cache_names.hpp"
#include "cache/hub_layout.hpp"
#include "cache/repo_copy.hpp"
#include "cache/unique_names.hpp"
#include "core/log.hpp"
#include "nfs/nfs_rename.hpp"
#include "nfs/nfs_seed.hpp"
#include "nfs/nfs_session.hpp"
#include "nfs/nfs_walk.hpp"
#include "util/text.hpp"

namespace tlvn::cache {

namespace {

namespace asio = boost::asio;
using nfs::FileHandle;
using nfs::OriginTransferError;
using Removed = std::expected<bool, OriginTransferError>;

constexpr log::Logger kOriginRemovalLog{"tolvane_worker::cache::origin_removal"};

// The ownership marker last: while it stands, the removal is not finished.
constexpr std::array<std::string_view, 3> kMarkersLastOwnership = {
    kVerificationMarkerSuffix, kVerificationMarkerTempSuffix, kOwnershipMarkerSuffix};

asio::awaitable<Removed> remove_from_open_origin(nfs::NfsOriginSession& session, std::string repo_id,
                                                 StaleJudge judge) {
  auto finding_hub = nfs::nfs_lookup_optional(session, session.root(), std::string(kHubDir));
  auto hub = co_await std::move(finding_hub);
  if (!hub) co_return std::unexpected(OriginTransferError::origin(hub.error()));
  if (!*hub) co_return false;
  const std::string name = hf_repo_dir_name(repo_id);
  // The empty `spared` exempts none of this repository's staging folders from the judge.
  auto sweeping = sweep_nfs_origin_hub(session, **hub, name, std::string(), std::move(judge));
  co_await std::move(sweeping);
  auto looking = nfs::nfs_lookup_path(session, **hub, name);
  auto found = co_await std::move(looking);
  if (!found) co_return std::unexpected(OriginTransferError::origin(found.error()));
  // Settled before the RENAME, so the result is still true when another removal wins the race and
  // the RENAME answers NOENT.
  const bool existed = found->has_value();
  if (existed) {
    const std::string reserved = removal_reserved_name();
    auto renaming = nfs::nfs_rename_call(session, **hub, name, **hub, reserved);
    auto status = co_await std::move(renaming);
    if (!status) co_return std::unexpected(status.error());
    // NOENT: another removal took the repository away first.
    if (*status != nfs::kNfs3Ok && *status != nfs::kNfs3ErrNoent) {
      co_return std::unexpected(OriginTransferError::origin(
          fmt::format("nfs origin rename {} → {}: {}", name, reserved, nfs::nfs_status_name(*status))));
    }
    // Only the caller whose RENAME succeeded removes the tree; after NOENT nothing lies under this
    // reserved name.
    if (*status == nfs::kNfs3Ok) {
      auto removing = nfs::nfs_remove_tree(session, **hub, reserved);
      auto removed = co_await std::move(removing);
      // Returning here leaves the markers untouched. A repeated call then no longer finds the
      // repository, goes straight on to the markers and returns false.
      if (!removed) co_return std::unexpected(removed.error());
    }
  }
  // A failed removal ends the loop, so the ownership marker is not reached while an earlier marker
  // could not be removed.
  for (const std::string_view suffix : kMarkersLastOwnership) {
    auto removing = nfs::nfs_remove_file(session, **hub, name + std::string(suffix));
    auto removed = co_await std::move(removing);
    if (!removed) co_return std::unexpected(removed.error());
  }
  co_return existed;
}

// Joins handle, type, size and both times into one text to compare: a directory with handle bytes
// 01 02, size 4096 and both times 100 gives "0102:2:4096:100:100". With the handle in it, a new
// entry under an old name differs from its predecessor even if the rest agrees.
std::string attributes_stamp(const FileHandle& handle, const nfs::NfsAttributes& attributes) {
  return fmt::format("{}:{}:{}:{}:{}", util::to_hex(handle), attributes.type, attributes.size,
                     attributes.mtime_seconds, attributes.ctime_seconds);
}

// What the server says of an entry of the hub, and of its staging marker
// when it is a folder: its handle and its times, by the server's clock,
// which only ever count as the same or changed. None when it is gone or
// gives no attributes.
asio::awaitable<std::optional<std::string>> entry_stamp(nfs::NfsOriginSession& session, FileHandle hub,
                                                       std::string name) {
  auto looking = nfs::nfs_lookup_call(session, std::move(hub), std::move(name));
  auto found = co_await std::move(looking);
  if (!found || found->status != nfs::kNfs3Ok) co_return std::nullopt;
  std::optional<nfs::NfsAttributes> attributes = found->attributes;
  // An NFSv3 server may answer a LOOKUP without attributes, so they are then asked for separately.
  if (!attributes) {
    auto asking = nfs::nfs_getattr_call(session, found->handle);
    auto asked = co_await std::move(asking);
    if (!asked || asked->status != nfs::kNfs3Ok) co_return std::nullopt;
    attributes = asked->attributes;
  }
  std::string stamp = attributes_stamp(found->handle, *attributes);
  // Rewriting a file changes that file's times, not its directory's. A writer that only refreshes
  // its staging marker would look idle if the folder's own attributes were all that counted.
  if (attributes->type == nfs::kNfsDirectory) {
    auto marking = nfs::nfs_lookup_path(session, found->handle, std::string(kStagingRevisionFile));
    auto marker = co_await std::move(marking);
    // A marker that is missing or cannot be looked up only shortens the stamp, so its coming or
    // going also counts as a change.
    if (marker && *marker && (*marker)->attributes)
      stamp += "|" + attributes_stamp((*marker)->handle, *(*marker)->attributes);
  }
  co_return stamp;
}

}  // namespace

// Publication builds its judge with this same key, so a sighting made there counts here too when
// both use the same sightings.
std::string nfs_origin_hub_key(const NfsOrigin& origin) { return nfs::nfs_origin_label(origin) + "/hub"; }

asio::awaitable<void> sweep_nfs_origin_hub(nfs::NfsOriginSession& session, FileHandle hub, std::string repo_dir_name,
                                           std::string spared, StaleJudge judge) {
  auto listing = nfs::nfs_readdir_all(session, hub);
  auto listed = co_await std::move(listing);
  if (!listed) {
    kOriginRemovalLog.warn("could not look for stale entries on the shared origin", {{"error", listed.error()}});
    co_return;
  }
  std::set<std::string> present;
  for (const auto& entry : *listed) present.insert(entry.raw_name);
  // Done only after a successful listing: a failed one must not pass for an empty hub and wipe the
  // sightings.
  judge.sightings->keep_only(judge.hub, present);
  for (const auto& entry : *listed) {
    // Matching, lookups, renames and sightings all use raw_name; the other name goes only into the
    // log.
    const bool leftover = entry.raw_name.starts_with(kRemovingPrefix);
    const bool staging = is_repo_origin_staging(entry.raw_name, repo_dir_name);
    if (!leftover && !staging) continue;
    // The empty check is needed because every name starts with an empty string, which would spare
    // everything.
    if (!spared.empty() && entry.raw_name.starts_with(spared)) continue;
    auto stamping = entry_stamp(session, hub, entry.raw_name);
    const auto stamp = co_await std::move(stamping);
    if (!stamp) continue;
    // Both arms are cast to seconds so that the conditional has one type. A leftover's one hour
    // becomes 3,600,000 ms.
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(
        leftover ? std::chrono::duration_cast<std::chrono::seconds>(kLeftoverRemovalAge)
                 : std::chrono::duration_cast<std::chrono::seconds>(kStaleStagingAge));
    // spend() is asked last, so an entry that is not stale takes nothing from it. It is asked
    // before the RENAME, so an attempt that then fails has been spent as well.
    if (!judge.stale(entry.raw_name, *stamp, age) || !judge.spend()) continue;
    std::string doomed = entry.raw_name;
    // A leftover already bears a removal name and is removed where it stands; only a staging
    // folder has to be moved first.
    if (staging) {
      doomed = removal_reserved_name();
      auto moving = nfs::nfs_rename_call(session, hub, entry.raw_name, hub, doomed);
      auto moved = co_await std::move(moving);
      if (!moved || *moved != nfs::kNfs3Ok) {
        // NOENT: its writer published or removed it first.
        if (!moved || *moved != nfs::kNfs3ErrNoent) {
          kOriginRemovalLog.warn("could not take a stale staging folder aside on the shared origin",
                                 {{"name", entry.name},
                                  {"error", moved ? nfs::nfs_status_name(*moved) : moved.error().display()}});
        }
        continue;
      }
    }
    // Dropped before the removal, whose outcome is still open. A staging folder no longer has this
    // name by now, and a tree that survives a failure has to be sighted afresh.
    judge.sightings->forget(judge.hub, entry.raw_name);
    auto removing = nfs::nfs_remove_tree(session, hub, doomed);
    if (auto removed = co_await std::move(removing); !removed) {
      kOriginRemovalLog.warn("could not remove a stale entry from the shared origin",
                             {{"name", entry.name}, {"error", removed.error().display()}});
      // One tree that cannot be removed does not keep the sweep from the remaining entries.
      continue;
    }
    kOriginRemovalLog.info(staging ? "removed a stale staging folder from the shared origin"
                                   : "removed a leftover removal from the shared origin",
                           {{"name", entry.name}});
  }
}

asio::awaitable<void> sweep_nfs_origin(NfsOrigin origin, std::string repo_dir_name, ClockPtr clock,
                                       OriginSightingsPtr sightings) {
  // The key is taken from the origin before open() is given it by move; the clock is copied
  // because open() needs it too.
  StaleJudge judge{.hub = nfs_origin_hub_key(origin), .clock = clock, .sightings = std::move(sightings)};
  auto opening = nfs::NfsOriginSession::open(std::move(origin), clock);
  auto session = co_await std::move(opening);
  if (!session) {
    kOriginRemovalLog.warn("could not look for stale entries on the shared origin", {{"error", session.error()}});
    co_return;
  }
  auto finding_hub = nfs::nfs_lookup_optional(**session, (*session)->root(), std::string(kHubDir));
  auto hub = co_await std::move(finding_hub);
  // A failed lookup and a missing hub both skip the sweep without a word in the log, and the
  // session is closed all the same.
  if (hub && *hub) {
    auto sweeping = sweep_nfs_origin_hub(**session, **hub, std::move(repo_dir_name), std::string(), std::move(judge));
    co_await std::move(sweeping);
  }
  auto closing = nfs::NfsOriginSession::close(std::move(*session));
  co_await std::move(closing);
}

asio::awaitable<Removed> delete_nfs_origin_model(NfsOrigin origin, std::string repo_id, ClockPtr clock,
                                                 OriginSightingsPtr sightings) {
  StaleJudge judge{.hub = nfs_origin_hub_key(origin), .clock = clock, .sightings = std::move(sightings)};
  auto opening = nfs::NfsOriginSession::open(std::move(origin), clock);
  auto session = co_await std::move(opening);
  if (!session) co_return std::unexpected(OriginTransferError::origin(session.error()));
  auto removing = remove_from_open_origin(**session, std::move(repo_id), std::move(judge));
  auto removed = co_await std::move(removing);
  // The outcome is kept in `removed` while the session closes, so a failed removal closes it just
  // as a successful one does.
  auto closing = nfs::NfsOriginSession::close(std::move(*session));
  co_await std::move(closing);
  co_return removed;
}

}  // namespace tlvn::cache
