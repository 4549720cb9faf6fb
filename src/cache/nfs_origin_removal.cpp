#include "cache/nfs_origin_removal.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "cache/cache_names.hpp"
#include "cache/hub_layout.hpp"
#include "cache/unique_names.hpp"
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

// The ownership marker last: while it stands, the removal is not finished.
constexpr std::array<std::string_view, 3> kMarkersLastOwnership = {
    kVerificationMarkerSuffix, kVerificationMarkerTempSuffix, kOwnershipMarkerSuffix};

asio::awaitable<Removed> remove_from_open_origin(nfs::NfsOriginSession& session, std::string repo_id) {
  auto finding_hub = nfs::nfs_lookup_optional(session, session.root(), std::string(kHubDir));
  auto hub = co_await std::move(finding_hub);
  if (!hub) co_return std::unexpected(OriginTransferError::origin(hub.error()));
  if (!*hub) co_return false;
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
    if (*status == nfs::kNfs3Ok) {
      auto removing = nfs::nfs_remove_tree(session, **hub, reserved);
      auto removed = co_await std::move(removing);
      if (!removed) co_return std::unexpected(removed.error());
    }
  }
  for (const std::string_view suffix : kMarkersLastOwnership) {
    auto removing = nfs::nfs_remove_file(session, **hub, name + std::string(suffix));
    auto removed = co_await std::move(removing);
    if (!removed) co_return std::unexpected(removed.error());
  }
  co_return existed;
}

}  // namespace

asio::awaitable<Removed> delete_nfs_origin_model(NfsOrigin origin, std::string repo_id, link::LinkClockPtr clock) {
  auto opening = nfs::NfsOriginSession::open(std::move(origin), std::move(clock));
  auto session = co_await std::move(opening);
  if (!session) co_return std::unexpected(OriginTransferError::origin(session.error()));
  auto removing = remove_from_open_origin(**session, std::move(repo_id));
  auto removed = co_await std::move(removing);
  auto closing = nfs::NfsOriginSession::close(std::move(*session));
  co_await std::move(closing);
  co_return removed;
}

}  // namespace tlvn::cache
