#include "cache/write_transaction.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "cache/cache_names.hpp"
#include "cache/hub_layout.hpp"
#include "cache/inventory_events.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/watch_suppression.hpp"
#include "cache/weights_verification.hpp"
#include "core/log.hpp"
#include "core/model_target_lock.hpp"

namespace tlvn::cache {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr log::Logger kWriteLog{"tolvane_worker::cache::write"};

// The hub of a repository directory, reached from the configured root
// without following a link: every write and removal beside a repository
// goes through it.
std::expected<util::DirFd, util::IoError> open_repo_hub(const fs::path& repo_dir) {
  const fs::path hub = repo_dir.parent_path();
  auto root = util::DirFd::open_trusted(hub.parent_path());
  if (!root) return std::unexpected(root.error());
  return root->open_dir(hub.filename().string());
}

// Whether anything (a folder, a file, a link) stands at the repository's
// name, looked at through the hub's descriptor.
bool stands(const fs::path& path) {
  const auto hub = open_repo_hub(path);
  if (!hub) return false;
  const auto there = hub->exists(path.filename().string());
  return there && *there;
}

}  // namespace

CacheWriteTransaction::CacheWriteTransaction(WriteScope scope) : scope_(std::move(scope)) {}

CacheWriteTransaction::CacheWriteTransaction(CacheWriteTransaction&& other) noexcept
    : scope_(std::move(other.scope_)),
      primary_(std::move(other.primary_)),
      shared_(std::move(other.shared_)),
      quiet_(std::move(other.quiet_)),
      claimed_(other.claimed_),
      finished_(other.finished_),
      staged_identity_(other.staged_identity_) {
  // The moved-from shell has nothing left to abort.
  other.finished_ = true;
  other.claimed_ = false;
}

// A cancel destroys the writer's frame here: what it claimed stays the
// node's, as after a crash (see the header); the guards release on their own.
CacheWriteTransaction::~CacheWriteTransaction() = default;

asio::awaitable<std::optional<CacheWriteTransaction>> CacheWriteTransaction::begin(ModelTargetLockRegistry locks,
                                                                                   WriteScope scope) {
  CacheWriteTransaction tx(std::move(scope));
  const std::string& repo_id = tx.scope_.repo_id;
  if (!tx.scope_.target_held) {
    switch (tx.scope_.targets) {
      case WriteTargets::Primary:
      case WriteTargets::Shared: {
        const auto kind =
            tx.scope_.targets == WriteTargets::Shared ? ModelTargetKind::Shared : ModelTargetKind::Primary;
        // Named for the whole wait, as every waiter holds it: tests tell a
        // queued writer by the lock's holders.
        const ModelTargetLock lock = locks.lock({repo_id, kind});
        auto acquire = acquire_model_target_lock_async(lock);
        auto acquired = co_await std::move(acquire);
        if (!acquired) co_return std::nullopt;
        auto& slot = kind == ModelTargetKind::Shared ? tx.shared_ : tx.primary_;
        slot = std::make_unique<ModelTargetGuard>(std::move(*acquired));
        break;
      }
      case WriteTargets::Both: {
        auto holding = acquire_model_target_pair_async(locks, repo_id);
        auto held = co_await std::move(holding);
        if (!held) co_return std::nullopt;
        tx.primary_ = std::make_unique<ModelTargetGuard>(std::move(held->primary));
        tx.shared_ = std::make_unique<ModelTargetGuard>(std::move(held->shared));
        break;
      }
    }
  }
  if (!tx.scope_.quiet_later) tx.quiet();
  co_return std::optional<CacheWriteTransaction>(std::move(tx));
}

void CacheWriteTransaction::quiet() {
  if (quiet_) return;
  if (!scope_.state) {
    // Without it the watcher would report the node's own write as someone
    // else's change: a writer that forgot it is a bug, not an outside failure.
    kWriteLog.error("cache write begun without the command state", {{"repo", scope_.repo_id}});
    std::abort();
  }
  quiet_ = std::make_unique<CacheWatchGuard>(cache_watch_suppress_repo(*scope_.state, scope_.repo_id));
}

bool CacheWriteTransaction::repo_owned() const {
  return !scope_.repo_dir.empty() && inspect_repository(scope_.repo_dir).owned;
}

std::string CacheWriteTransaction::ownership_record(std::string_view source,
                                                    std::optional<std::string> revision) const {
  return build_cache_lock_record(scope_.repo_id, std::move(revision), scope_.node_id, source);
}

bool CacheWriteTransaction::claim(std::string_view source, std::optional<std::string> revision) {
  if (scope_.repo_dir.empty() || stands(scope_.repo_dir)) return false;
  const bool written = mark_owned(source, std::move(revision)).has_value();
  claimed_ = claimed_ || written;
  return written;
}

std::expected<void, util::IoError> CacheWriteTransaction::mark_owned(std::string_view source,
                                                                     std::optional<std::string> revision) {
  auto hub = open_repo_hub(scope_.repo_dir);
  if (!hub) return std::unexpected(hub.error());
  const std::string name = scope_.repo_dir.filename().string();
  const RepoState state = inspect_repository(*hub, name);
  std::optional<FolderIdentity> folder;
  if (state.present) {
    if (!state.directory) return std::unexpected(util::IoError::from_errno(ENOTDIR));
    // Without a publication of its own, the folder must already be the
    // node's: its bound marker says so, or (an older build's marker, a
    // writer that made the folder itself) it belongs to the node's uid.
    const bool ours =
        staged_identity_ ? state.identity == *staged_identity_ : state.owned || state.folder_uid == ::geteuid();
    if (!ours) {
      kWriteLog.warn("the folder at the repository's name is not the one the node staged: it is left unowned",
                     {{"repo", scope_.repo_id}});
      return std::unexpected(util::IoError::from_errno(staged_identity_ ? ESTALE : EPERM));
    }
    folder = state.identity;
  }
  return write_ownership_marker_at(*hub, name, ownership_record(source, std::move(revision)), folder);
}

void CacheWriteTransaction::disown() {
  if (auto hub = open_repo_hub(scope_.repo_dir)) remove_ownership_marker_at(*hub, scope_.repo_dir.filename().string());
}

asio::awaitable<std::expected<void, std::string>> CacheWriteTransaction::publish(std::vector<PlannedFile> files,
                                                                                 util::DirFd staging_parent,
                                                                                 std::string staging_name,
                                                                                 util::DirFd staging_dir,
                                                                                 std::string revision) {
  auto publishing = publish_planned_files(std::move(files), std::move(staging_parent), std::move(staging_name),
                                          std::move(staging_dir), scope_.repo_dir, std::move(revision));
  auto published = co_await std::move(publishing);
  if (!published) co_return std::unexpected(published.error());
  // The folder the files went into, as the publication held it: whatever
  // stands at the name later is never taken for it.
  staged_identity_ = *published;
  co_return std::expected<void, std::string>{};
}

namespace {

// The staging folder at `name` of `parent`, proven the one the node made or
// moved there: its identity file beside it, the node's own, is bound to the
// folder standing at the name. Held from here to the publish, so nothing
// renamed onto the name later is ever marked, opened up or published.
std::expected<util::DirFd, std::string> open_proven_staging(const util::DirFd& parent, const std::string& name) {
  const std::string mark_name = name + std::string(kImportStagingIdentitySuffix);
  const auto text = read_node_marker_text(parent, mark_name, 4096);
  const auto bound = text ? parse_node_mark(*text).bound : std::nullopt;
  auto staged = bound ? open_repo_as(parent, name, *bound) : std::unexpected(util::IoError::from_errno(ESTALE));
  if (!staged && staged.error().raw_os_error() == ESTALE) {
    return std::unexpected("import staging folder " + (parent.path() / name).string() +
                           " is not the one this node staged (no identity of the node's bound to it); "
                           "it is left as it is");
  }
  if (!staged) return std::unexpected("open import staging folder: " + staged.error().display());
  return std::move(*staged);
}

}  // namespace

std::expected<void, std::string> CacheWriteTransaction::publish_staged_folder(const fs::path& staging,
                                                                             std::string_view revision,
                                                                             std::string_view source) const {
  const fs::path& destination = scope_.repo_dir;
  // The hub is reached without links and everything below happens relative
  // to it: whoever else can write the hub cannot redirect the removal, the
  // marker or the rename to another place.
  auto hub = util::open_entry_parent(destination);
  if (!hub) return std::unexpected("open import destination folder: " + hub.error().display());
  auto staging_parent = util::open_entry_parent(staging);
  if (!staging_parent) return std::unexpected("open import staging folder: " + staging_parent.error().display());
  const std::string& name = hub->name;
  std::optional<util::DirFd> staged;
  const RepoState present = inspect_repository(hub->parent, name);
  if (present.present) {
    if (!present.directory) {
      return std::unexpected("import destination " + destination.string() +
                             " is not a directory; remove it and import again");
    }
    // A folder of another owner is neither taken for the import nor replaced.
    if (!present.owned && present.folder_uid != ::geteuid())
      return std::unexpected(not_own_folder_error(hub->parent, name, present.folder_uid, ::geteuid()).display());
    if (present.complete) {
      const std::string held = present.revision.value_or("unknown");
      if (held == revision) {
        // The staging folder goes only when proven the node's own (its bound
        // identity beside it): a folder a writer of the hub renamed onto its
        // name stays.
        const LeftoverRule rule{.mark_name = staging_parent->name + std::string(kImportStagingIdentitySuffix),
                                .beside = true};
        (void)clear_own_leftover(staging_parent->parent, staging_parent->name, rule);
        return {};
      }
      return std::unexpected("publish conflict: destination already holds revision " + held);
    }
    // Only the node's own partial repository is ever removed, and only the
    // very folder found to be it, and only for the folder proven the one
    // staged.
    if (!present.owned) {
      return std::unexpected(
          std::string("remove incomplete import destination: the folder there is not owned by Tolvane"));
    }
    auto proven = open_proven_staging(staging_parent->parent, staging_parent->name);
    if (!proven) return std::unexpected(proven.error());
    staged.emplace(std::move(*proven));
    if (auto removed = remove_repository_at(hub->parent, name, present.identity);
        !removed && removed.error().raw_os_error() != ENOENT) {
      return std::unexpected("remove incomplete import destination: " + removed.error().display());
    }
  } else if (auto st = hub->parent.stat_at(name); !st && st.error().raw_os_error() != ENOENT) {
    return std::unexpected("inspect import destination: " + st.error().display());
  }
  // The folder that becomes the repository, proven and held from here to
  // its publish.
  if (!staged) {
    auto proven = open_proven_staging(staging_parent->parent, staging_parent->name);
    if (!proven) return std::unexpected(proven.error());
    staged.emplace(std::move(*proven));
  }
  const auto staged_st = staged->stat();
  if (!staged_st) return std::unexpected("open import staging folder: " + staged_st.error().display());
  const FolderIdentity staged_identity = identity_of(*staged_st);
  // The node's private staging folder opens to readers no later than the
  // rename: a repository is never private, so no mark of a staging folder
  // (one left by a cut publish, or stolen and put back) makes it removable
  // once renamed onto a staging name. A moved folder keeps its owner's mode.
  const bool reopen = staged_st->st_uid == ::geteuid() && (staged_st->st_mode & 077) == 0;
  if (reopen && ::fchmod(staged->get(), 0755) != 0)
    return std::unexpected("open import staging to readers: " + util::IoError::last().display());
  // The marker is bound to the held folder before the rename that gives it
  // the repository's name.
  if (auto written = write_ownership_marker_at(hub->parent, name, ownership_record(source, std::string(revision)),
                                               staged_identity);
      !written) {
    if (reopen) (void)::fchmod(staged->get(), staged_st->st_mode & 07777);
    return std::unexpected("write import ownership marker: " + written.error().display());
  }
  if (auto renamed = rename_held_folder(staging_parent->parent, staging_parent->name, *staged, hub->parent, name);
      !renamed) {
    remove_ownership_marker_at(hub->parent, name);
    // Still the staging folder: private again, so the node clears it as its own.
    if (reopen) (void)::fchmod(staged->get(), staged_st->st_mode & 07777);
    return std::unexpected("publish imported repository: " + renamed.error().display());
  }
  staged_identity_ = staged_identity;
  // A verification record written while the repository was assembled in the
  // staging folder speaks for that folder from now on.
  bind_verification_marker_at(hub->parent, name, staged_identity);
  // The hub lost the staging name and gained the repository's: flushed, so a
  // power loss cannot leave the repository under neither name. Until then the
  // publication is not done.
  if (auto flushed = hub->parent.sync(); !flushed) {
    return std::unexpected("flush import destination folder: " + flushed.error().display());
  }
  if (auto flushed = staging_parent->parent.sync(); !flushed) {
    return std::unexpected("flush import staging folder: " + flushed.error().display());
  }
  return {};
}

std::expected<void, WeightsError> CacheWriteTransaction::record_verification(const WeightsManifest& manifest,
                                                                             const fs::path& files_dir) const {
  return write_verification_marker(scope_.repo_dir, manifest, files_dir, scope_.node_id);
}

void CacheWriteTransaction::drop_verification_record() const {
  (void)util::unlink_entry_confined(manifest_ok_marker_path(scope_.repo_dir));
}

void CacheWriteTransaction::commit() { finished_ = true; }

asio::awaitable<void> CacheWriteTransaction::commit_staged(std::string source, CacheRoots roots,
                                                           std::shared_ptr<const link::ModuleContext> ctx) {
  (void)mark_owned(source, inspect_repository(scope_.repo_dir).revision);
  commit();
  auto refresh = refresh_inventory(std::move(roots), std::move(ctx));
  co_await std::move(refresh);
}

asio::awaitable<void> CacheWriteTransaction::refresh_inventory(CacheRoots roots,
                                                               std::shared_ptr<const link::ModuleContext> ctx) {
  auto polling = poll_cache_inventory(std::move(roots), std::move(ctx));
  co_await std::move(polling);
}

void CacheWriteTransaction::abort() {
  if (finished_) return;
  finished_ = true;
  if (!claimed_ || stands(scope_.repo_dir)) return;
  disown();
}

}  // namespace tlvn::cache
