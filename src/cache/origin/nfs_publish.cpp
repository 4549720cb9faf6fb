#include "cache/origin/nfs_publish.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "cache/cache_names.hpp"
#include "cache/hub_layout.hpp"
#include "cache/origin/nfs_origin_removal.hpp"
#include "cache/repo_copy.hpp"
#include "cache/share_rule.hpp"
#include "cache/unique_names.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "nfs/nfs_rename.hpp"
#include "nfs/nfs_walk.hpp"
#include "util/text.hpp"

namespace tlvn::cache {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nfs::FileHandle;
using nfs::NfsOriginSession;
using nfs::OriginTransferError;
using SessionPtr = std::unique_ptr<NfsOriginSession>;
using Attempt = std::expected<void, OriginTransferError>;

namespace {

constexpr log::Logger kPublishLog{"tolvane_worker::nfs::seed"};

// A staging directory that vanishes while it is being taken aside
// means another writer just renamed or removed it: the attempt looks at the
// origin again, a few times at most.
constexpr int kStaleStagingRechecks = 4;

OriginTransferError origin_error(std::string text) { return OriginTransferError::origin(std::move(text)); }

std::string rename_refused_text(std::string_view from, std::string_view to, int status) {
  return fmt::format("nfs origin rename {} \u2192 {}: {}", util::lossy_utf8(from), util::lossy_utf8(to),
                     nfs::nfs_status_name(status));
}

// True when the staging directory's marker names `revision` (a marker that
// cannot be read names none).
asio::awaitable<std::expected<bool, OriginTransferError>> staging_resumable(NfsOriginSession& session,
                                                                            FileHandle staging, std::string revision) {
  auto looking = nfs::nfs_lookup_path(session, std::move(staging), std::string(kStagingRevisionFile));
  auto marker = co_await std::move(looking);
  if (!marker) co_return std::unexpected(origin_error(marker.error()));
  if (!*marker) co_return false;
  auto reading = nfs::nfs_read_whole_small_file(session, (*marker)->handle, kStagingMarkerCompareBytes);
  auto text = co_await std::move(reading);
  if (!text) co_return false;
  co_return util::trim(util::lossy_utf8(*text)) == revision;
}

// The origin's hub directory, made when missing.
asio::awaitable<std::expected<FileHandle, OriginTransferError>> open_hub(NfsOriginSession& session) {
  auto looking = nfs::nfs_lookup_optional(session, session.root(), std::string(kHubDir));
  auto found = co_await std::move(looking);
  if (!found) co_return std::unexpected(origin_error(found.error()));
  if (*found) co_return std::move(**found);
  auto making = nfs::nfs_mkdir(session, session.root(), std::string(kHubDir));
  auto made = co_await std::move(making);
  if (made) co_return std::move(*made);
  // Another node may have made it since the lookup: theirs serves as well.
  auto relooking = nfs::nfs_lookup_optional(session, session.root(), std::string(kHubDir));
  auto refound = co_await std::move(relooking);
  if (refound && *refound) co_return std::move(**refound);
  co_return std::unexpected(std::move(made).error());
}

class PublishAttempt {
 public:
  PublishAttempt(const NfsPublishRequest& request, SessionPtr& session) : request_(request), session_(session) {}

  asio::awaitable<Attempt> run() {
    auto hubbing = open_hub(*session_);
    auto hub = co_await std::move(hubbing);
    if (!hub) co_return std::unexpected(std::move(hub).error());
    hub_ = std::move(*hub);

    // The local repository is held open from here on: it lies in a hub that
    // others can write, so the entry is opened without following a link (one
    // planted there is no repository of the cache), judged by the share rule
    // (other nodes read what is seeded: a user's private model is not), and
    // the upload reads only through this descriptor.
    struct LocalRepo {
      util::DirFd dir;
      std::optional<std::string> revision;
    };
    using Local = std::expected<LocalRepo, bool>;  // the error: private to a user
    auto reading = spawn_blocking([path = request_.local_repo]() -> Local {
      auto hub = open_hub_dir(path.parent_path());
      if (!hub) return std::unexpected(false);
      auto dir = open_shared_repo(*hub, path.filename().string());
      if (!dir) return std::unexpected(!dir.error());
      auto revision = read_repo_revision_at(*dir);
      return LocalRepo{std::move(*dir), std::move(revision)};
    });
    auto local = co_await std::move(reading);
    if (!local && local.error())
      co_return std::unexpected(OriginTransferError::local("nfs origin: " + std::string(kPrivateRepositoryText)));
    if (!local || !local->revision)
      co_return std::unexpected(OriginTransferError::local("nfs origin: local repo has no valid revision"));
    revision_ = *local->revision;
    // Also when the origin holds the revision already: a writer that died
    // leaves its staging folder to whoever comes next.
    auto sweeping = sweep_nfs_origin_hub(
        *session_, hub_, request_.repo_dir_name, owned_staging_prefix(request_.repo_dir_name, revision_, request_.owner),
        StaleJudge{.hub = nfs_origin_hub_key(request_.origin), .clock = request_.clock, .sightings = request_.sightings});
    co_await std::move(sweeping);

    std::optional<FileHandle> staging;
    for (int check = 0;; ++check) {
      auto remote_reading = nfs::seed_read_remote_revision(*session_, hub_, request_.repo_dir_name);
      auto remote = co_await std::move(remote_reading);
      if (!remote) co_return std::unexpected(std::move(remote).error());
      if (*remote == revision_) co_return Attempt{};
      if (*remote) {
        co_return std::unexpected(OriginTransferError::publish_conflict(fmt::format(
            "nfs origin: publish conflict \u2014 {} already holds revision {}", request_.repo_dir_name, **remote)));
      }
      auto preparing = prepare_staging();
      auto prepared = co_await std::move(preparing);
      if (prepared) {
        staging = std::move(*prepared);
        break;
      }
      if (prepared.error()) co_return std::unexpected(std::move(*prepared.error()));
      if (check + 1 >= kStaleStagingRechecks) {
        co_return std::unexpected(origin_error(rename_refused_text(staging_name_, removal_name_, nfs::kNfs3ErrNoent)));
      }
    }

    staging_ = *staging;
    refreshed_ = request_.clock->steady_now();
    nfs::NfsUploadPacer pacer = [this](std::uint64_t bytes) { return keep_alive_pace(bytes); };
    auto uploading = nfs::seed_upload_tree(*session_, std::move(local->dir), *staging, std::move(pacer), 0);
    if (auto uploaded = co_await std::move(uploading); !uploaded)
      co_return std::unexpected(std::move(uploaded).error());
    auto unmarking = nfs::nfs_remove_file(*session_, *staging, std::string(kStagingRevisionFile));
    if (auto unmarked = co_await std::move(unmarking); !unmarked)
      co_return std::unexpected(std::move(unmarked).error());

    auto renaming = publish_rename();
    if (auto renamed = co_await std::move(renaming); !renamed) co_return std::unexpected(std::move(renamed).error());

    const std::string marker = request_.repo_dir_name + std::string(kOwnershipMarkerSuffix);
    auto clearing = nfs::nfs_remove_file(*session_, hub_, marker);
    if (auto cleared = co_await std::move(clearing); !cleared) co_return std::unexpected(std::move(cleared).error());
    auto writing = nfs::nfs_write_file_chunks(*session_, hub_, marker, request_.ownership_record);
    co_return co_await std::move(writing);
  }

 private:
  // The staging directory to upload into: this node's own whose marker
  // names this revision (an earlier attempt's, or one from before a
  // restart), else a new one. On the way this node's other staging
  // directories of the revision go; other writers' ones are the sweep's,
  // which judges them by their age. The inner none: a staging directory
  // vanished while it was taken aside, and the origin has to be looked at
  // again.
  using Prepared = std::expected<FileHandle, std::optional<OriginTransferError>>;
  asio::awaitable<Prepared> prepare_staging() {
    auto listing = nfs::nfs_readdir_all(*session_, hub_);
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(origin_error(listed.error()));
    const std::string own = owned_staging_prefix(request_.repo_dir_name, revision_, request_.owner);
    std::optional<std::pair<std::string, FileHandle>> resumed;
    bool vanished = false;
    for (const auto& entry : *listed) {
      if (entry.type != nfs::kNfsDirectory || !entry.raw_name.starts_with(own) ||
          !is_revision_staging(entry.raw_name, request_.repo_dir_name, revision_))
        continue;
      auto looking = nfs::nfs_lookup_path(*session_, hub_, entry.raw_name);
      auto found = co_await std::move(looking);
      if (!found) co_return std::unexpected(origin_error(found.error()));
      if (!*found) continue;
      if (!resumed) {
        auto checking = staging_resumable(*session_, (*found)->handle, revision_);
        auto resumable = co_await std::move(checking);
        if (!resumable) co_return std::unexpected(std::move(resumable).error());
        if (*resumable) {
          resumed.emplace(entry.raw_name, std::move((*found)->handle));
          continue;
        }
      }
      auto clearing = remove_staging_aside(entry.raw_name);
      auto cleared = co_await std::move(clearing);
      if (!cleared) co_return std::unexpected(std::move(cleared).error());
      if (*cleared == nfs::kNfs3ErrNoent) {
        staging_name_ = entry.raw_name;  // for the text should it keep vanishing
        vanished = true;
        continue;
      }
      if (*cleared != nfs::kNfs3Ok)
        co_return std::unexpected(origin_error(rename_refused_text(entry.raw_name, removal_name_, *cleared)));
    }
    if (resumed) {
      staging_name_ = std::move(resumed->first);
      co_return std::move(resumed->second);
    }
    if (vanished) co_return std::unexpected(std::nullopt);
    // Made and marked under a name no writer takes for a staging directory
    // (and that the sweep removes should this node die here), then renamed:
    // under its own name it never shows without its marker.
    const std::string fresh = removal_reserved_name();
    auto making = nfs::nfs_mkdir(*session_, hub_, fresh);
    auto made = co_await std::move(making);
    if (!made) co_return std::unexpected(std::move(made).error());
    auto marking = nfs::nfs_write_file_chunks(*session_, *made, std::string(kStagingRevisionFile), revision_);
    if (auto marked = co_await std::move(marking); !marked) co_return std::unexpected(std::move(marked).error());
    std::string name = owned_staging_name(request_.repo_dir_name, revision_, request_.owner);
    auto renaming = nfs::nfs_rename_call(*session_, hub_, fresh, hub_, name);
    auto renamed = co_await std::move(renaming);
    if (!renamed) co_return std::unexpected(std::move(renamed).error());
    if (*renamed != nfs::kNfs3Ok) co_return std::unexpected(origin_error(rename_refused_text(fresh, name, *renamed)));
    staging_name_ = std::move(name);
    co_return std::move(*made);
  }

  // Rewrites the marker every kStagingKeepAlive while the upload runs, so
  // that no other writer takes a staging directory at work for stale, then
  // paces the upload as the caller asked. The upload awaits this between
  // its calls: one NFS call at a time still.
  asio::awaitable<void> keep_alive_pace(std::uint64_t bytes) {
    // The monotonic clock: a wall clock set back must not hold the marker still.
    const auto now = request_.clock->steady_now();
    if (now - refreshed_ >= kStagingKeepAlive) {
      refreshed_ = now;
      auto marking = nfs::nfs_write_file_chunks(*session_, staging_, std::string(kStagingRevisionFile), revision_);
      if (auto marked = co_await std::move(marking); !marked) {
        kPublishLog.warn("nfs origin: could not refresh the staging marker",
                         {{"staging", util::lossy_utf8(staging_name_)}, {"error", marked.error().display()}});
      }
    }
    if (request_.pacer) {
      auto pacing = request_.pacer(bytes);
      co_await std::move(pacing);
    }
  }

  // Removes the staging directory `name`. Removing it where it stands could
  // race a RENAME of it into the repository's name and go on removing
  // inside the published repository; taken aside under a name of our own
  // first, nothing but this removal can reach it. The status of that
  // RENAME: NOENT when the staging directory was gone first.
  asio::awaitable<std::expected<int, OriginTransferError>> remove_staging_aside(std::string name) {
    removal_name_ = removal_reserved_name();
    auto moving = nfs::nfs_rename_call(*session_, hub_, name, hub_, removal_name_);
    auto moved = co_await std::move(moving);
    if (!moved || *moved != nfs::kNfs3Ok) co_return moved;
    auto removing = nfs::nfs_remove_tree(*session_, hub_, removal_name_);
    if (auto removed = co_await std::move(removing); !removed) co_return std::unexpected(std::move(removed).error());
    co_return nfs::kNfs3Ok;
  }

  // The RENAME into the repository's name, and the rules for one that failed.
  asio::awaitable<Attempt> publish_rename() {
    auto renaming = nfs::nfs_rename_call(*session_, hub_, staging_name_, hub_, request_.repo_dir_name);
    auto renamed = co_await std::move(renaming);
    if (renamed && *renamed == nfs::kNfs3Ok) co_return Attempt{};
    const OriginTransferError rename_error =
        renamed ? origin_error(rename_refused_text(staging_name_, request_.repo_dir_name, *renamed))
                : renamed.error();
    if (!renamed) {
      // No reply: the RENAME may still have landed, and the session that
      // sent it was dropped. The decision needs a session that works.
      auto reopening = reopen();
      if (auto reopened = co_await std::move(reopening); !reopened)
        co_return std::unexpected(std::move(reopened).error());
    }
    auto reading = nfs::seed_read_remote_revision(*session_, hub_, request_.repo_dir_name);
    auto remote = co_await std::move(reading);
    if (!remote) co_return std::unexpected(std::move(remote).error());
    if (!*remote) co_return std::unexpected(rename_error);
    if (**remote != revision_) {
      co_return std::unexpected(OriginTransferError::publish_conflict(fmt::format(
          "nfs origin: publish conflict \u2014 {} now holds revision {}", request_.repo_dir_name, **remote)));
    }
    // The same revision is published (by another writer, or by this RENAME
    // whose reply was lost): this upload is not needed any more. It is taken
    // aside before anything in it is removed, as every removal here is.
    auto clearing = remove_staging_aside(staging_name_);
    auto cleared = co_await std::move(clearing);
    if (!cleared) co_return std::unexpected(std::move(cleared).error());
    if (*cleared != nfs::kNfs3Ok && *cleared != nfs::kNfs3ErrNoent)
      co_return std::unexpected(origin_error(rename_refused_text(staging_name_, removal_name_, *cleared)));
    co_return Attempt{};
  }

  asio::awaitable<Attempt> reopen() {
    auto closing = NfsOriginSession::close(std::move(session_));
    co_await std::move(closing);
    auto opening = NfsOriginSession::open(request_.origin, request_.clock);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(origin_error(opened.error()));
    session_ = std::move(*opened);
    auto hubbing = open_hub(*session_);
    auto hub = co_await std::move(hubbing);
    if (!hub) co_return std::unexpected(std::move(hub).error());
    hub_ = std::move(*hub);
    co_return Attempt{};
  }

  const NfsPublishRequest& request_;
  SessionPtr& session_;
  FileHandle hub_;
  std::string revision_;
  std::string staging_name_;
  FileHandle staging_;
  std::chrono::steady_clock::time_point refreshed_;
  std::string removal_name_;
};

asio::awaitable<Attempt> publish_attempt(const NfsPublishRequest& request) {
  auto opening = NfsOriginSession::open(request.origin, request.clock);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(origin_error(opened.error()));
  SessionPtr session = std::move(*opened);
  Attempt outcome;
  {
    PublishAttempt attempt(request, session);
    auto running = attempt.run();
    outcome = co_await std::move(running);
  }
  if (session) {
    auto closing = NfsOriginSession::close(std::move(session));
    co_await std::move(closing);
  }
  co_return outcome;
}

}  // namespace

asio::awaitable<std::expected<void, OriginTransferError>> publish_to_nfs_origin(NfsPublishRequest request) {
  std::optional<OriginTransferError> last;
  for (std::uint32_t attempt = 1; attempt <= kNfsPublishAttempts; ++attempt) {
    if (last) {
      kPublishLog.warn("nfs origin: seed interrupted; resuming from the remote staging dir",
                       {{"attempt", static_cast<std::uint64_t>(attempt)}, {"error", last->display()}});
      auto pausing = request.clock->sleep(kNfsPublishPause);
      co_await std::move(pausing);
    }
    auto trying = publish_attempt(request);
    auto outcome = co_await std::move(trying);
    if (outcome) co_return outcome;
    last = std::move(outcome).error();
  }
  co_return std::unexpected(OriginTransferError::attempts_exhausted(kNfsPublishAttempts, std::move(*last)));
}

}  // namespace tlvn::cache
