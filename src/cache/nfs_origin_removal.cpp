/*
 * Deletes one repository of an NFS origin within a single session: the hub is looked up, old
 * leftovers are swept, the repository is renamed aside and its tree removed, then its markers go,
 * and the session is closed before the result is handed back. Lookup, rename and removal errors
 * travel up as the unexpected value, while the sweep only logs its own and lets the deletion go
 * on. The sweep needs nothing but an open session and a hub handle, so it also works by itself.
 */
#include "cache/nfs_origin_removal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "cache/cache_names.hpp"
#include "cache/hub_layout.hpp"
#include "cache/unique_names.hpp"
#include "core/log.hpp"
#include "nfs/nfs_rename.hpp"
#include "nfs/nfs_seed.hpp"
#include "nfs/nfs_session.hpp"
#include "nfs/nfs_walk.hpp"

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

// The result tells what the lookup saw, not who removed it: a repository found here but renamed
// away by another removal a moment later still gives true.
asio::awaitable<Removed> remove_from_open_origin(nfs::NfsOriginSession& session, std::string repo_id,
                                                 std::int64_t session_clock_millis) {
  auto finding_hub = nfs::nfs_lookup_optional(session, session.root(), std::string(kHubDir));
  auto hub = co_await std::move(finding_hub);
  // Two layers: the outer one is a failed call, the inner one a hub that does not exist.
  if (!hub) co_return std::unexpected(OriginTransferError::origin(hub.error()));
  if (!*hub) co_return false;
  auto sweeping = sweep_leftover_removals(session, **hub, session_clock_millis);
  co_await std::move(sweeping);
  const std::string name = hf_repo_dir_name(repo_id);
  auto looking = nfs::nfs_lookup_path(session, **hub, name);
  auto found = co_await std::move(looking);
  if (!found) co_return std::unexpected(OriginTransferError::origin(found.error()));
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
    // Only the removal whose rename succeeded has a tree under `reserved`. After NOENT there is
    // nothing to remove there, and only the markers are left to do.
    if (*status == nfs::kNfs3Ok) {
      auto removing = nfs::nfs_remove_tree(session, **hub, reserved);
      auto removed = co_await std::move(removing);
      // Returning here leaves the markers in place. A repeated call then finds no repository under
      // `name`, goes straight to the markers and returns false.
      if (!removed) co_return std::unexpected(removed.error());
    }
  }
  for (const std::string_view suffix : kMarkersLastOwnership) {
    auto removing = nfs::nfs_remove_file(session, **hub, name + std::string(suffix));
    auto removed = co_await std::move(removing);
    // Stopping at the first failure keeps the order: the ownership marker is not reached while an
    // earlier one could not be removed.
    if (!removed) co_return std::unexpected(removed.error());
  }
  co_return existed;
}

// The entry's last change by the server's clock: its contents or, for a
// tree renamed aside, the rename (which leaves its modification time alone).
asio::awaitable<std::optional<std::int64_t>> last_changed(nfs::NfsOriginSession& session, FileHandle hub,
                                                         std::string name) {
  auto looking = nfs::nfs_lookup_call(session, std::move(hub), std::move(name));
  auto found = co_await std::move(looking);
  if (!found || found->status != nfs::kNfs3Ok) co_return std::nullopt;
  std::optional<nfs::NfsAttributes> attributes = found->attributes;
  // An NFSv3 LOOKUP reply may come without attributes, so they are then asked for by handle.
  if (!attributes) {
    auto asking = nfs::nfs_getattr_call(session, found->handle);
    auto asked = co_await std::move(asking);
    if (!asked || asked->status != nfs::kNfs3Ok) co_return std::nullopt;
    attributes = asked->attributes;
  }
  // A tree last written at second 1000 and renamed aside at 5000 gives 5000, so its age counts
  // from the rename.
  co_return std::max(attributes->mtime_seconds, attributes->ctime_seconds);
}

}  // namespace

asio::awaitable<void> sweep_leftover_removals(nfs::NfsOriginSession& session, FileHandle hub,
                                              std::int64_t now_unix_millis) {
  auto listing = nfs::nfs_readdir_all(session, hub);
  auto listed = co_await std::move(listing);
  if (!listed) {
    kOriginRemovalLog.warn("could not look for leftover removals on the shared origin", {{"error", listed.error()}});
    co_return;
  }
  const std::int64_t limit = std::chrono::duration_cast<std::chrono::seconds>(kLeftoverRemovalAge).count();
  for (const auto& entry : *listed) {
    if (!entry.raw_name.starts_with(kRemovingPrefix)) continue;
    auto asking = last_changed(session, hub, entry.raw_name);
    const auto changed = co_await std::move(asking);
    // An unknown age counts as too young. At 7200999 ms the clock reads 7200 s: an entry changed
    // at 3600 is exactly 3600 s old and goes, one changed at 3601 stays. A server time ahead of
    // this node's gives a negative age and stays too.
    if (!changed || now_unix_millis / 1000 - *changed < limit) continue;
    auto removing = nfs::nfs_remove_tree(session, hub, entry.raw_name);
    if (auto removed = co_await std::move(removing); !removed) {
      kOriginRemovalLog.warn("could not remove a leftover removal from the shared origin",
                             {{"name", entry.name}, {"error", removed.error().display()}});
      continue;
    }
    kOriginRemovalLog.info("removed a leftover removal from the shared origin", {{"name", entry.name}});
  }
}

asio::awaitable<Removed> delete_nfs_origin_model(NfsOrigin origin, std::string repo_id, ClockPtr clock) {
  auto opening = nfs::NfsOriginSession::open(std::move(origin), clock);
  auto session = co_await std::move(opening);
  if (!session) co_return std::unexpected(OriginTransferError::origin(session.error()));
  auto removing = remove_from_open_origin(**session, std::move(repo_id), clock->unix_millis());
  auto removed = co_await std::move(removing);
  // Reached after success and failure alike, since the removal's error is held in `removed` until
  // the session is closed.
  auto closing = nfs::NfsOriginSession::close(std::move(*session));
  co_await std::move(closing);
  co_return removed;
}

}  // namespace tlvn::cache
