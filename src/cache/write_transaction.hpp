#pragma once
// The one way the node writes a repository into a cache root (the primary
// hub or the shared origin's): a write transaction.
//
//   begin   waits for the repository's target lock (or both of its locks),
//           then keeps the cache watcher quiet about the repository, so the
//           node's own writing is never reported as someone else's change;
//   claim   before the repository directory exists, the node's ownership
//           marker beside where it will stand, so that a crash or a cancel
//           mid-way leaves a repository the node owns, which a later write
//           may finish or replace and a purge or eviction may remove;
//   commit  the publication of what was fetched, the ownership marker of the
//           source that served, the verification record, then the
//           controller's view of the cache;
//   abort   a claim this transaction made goes once nothing stands under the
//           repository's name: left behind, the node would claim a model it
//           does not hold. A claim on a partial repository, or on one the
//           node already held, stays. A transaction dropped without a
//           commit or an abort (its task cancelled mid-way) ends as a crash
//           would: the claim stays, so the next write can finish what this
//           one left; only the lock and the quiet window go.
//
// The lock and the quiet window are held until the transaction is dropped,
// committed or not, so the inventory refresh after a commit still runs under
// them.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/publication.hpp"
#include "cache/repo_state.hpp"
#include "cache/weights_manifest.hpp"
#include "core/cache_roots.hpp"
#include "core/command_state.hpp"
#include "core/model_target_lock.hpp"
#include "util/confined_dir.hpp"
#include "util/io_error.hpp"

namespace tlvn {
class ModelTargetGuard;
}  // namespace tlvn

namespace tlvn::link {
struct ModuleContext;
}  // namespace tlvn::link

namespace tlvn::cache {

class CacheWatchGuard;

// Which of the repository's target locks the write takes: the primary
// cache's, the shared origin's, or both (primary, then shared: seeding reads
// the local copy and writes the origin's).
enum class WriteTargets : std::uint8_t { Primary, Shared, Both };

struct WriteScope {
  std::string repo_id;
  // The repository directory written, ROOT/hub/models--ORG--NAME; empty when
  // the write lands elsewhere (an NFS origin) and only the lock and the quiet
  // window are wanted.
  std::filesystem::path repo_dir;
  WriteTargets targets = WriteTargets::Primary;
  // The caller already holds the target for a longer run (a stage operation):
  // no lock is taken.
  bool target_held = false;
  // Stamps the ownership records.
  std::string node_id;
  // The watcher is kept quiet only from quiet() on: for a writer that first
  // looks at what stands there under the lock and may write nothing.
  bool quiet_later = false;
  // The command state (one per process) whose record of the node's own
  // writes keeps the cache watcher quiet; required.
  CommandStatePtr state;
};

class CacheWriteTransaction {
 public:
  // Waits for the target in `locks` (the process's target locks, which every
  // other writer and remover of the repository takes too); none when the
  // caller's task was cancelled while waiting (what was taken is given back).
  // Raceable against a cancel of the caller's own.
  [[nodiscard]] static boost::asio::awaitable<std::optional<CacheWriteTransaction>> begin(ModelTargetLockRegistry locks,
                                                                                          WriteScope scope);

  CacheWriteTransaction(CacheWriteTransaction&& other) noexcept;
  CacheWriteTransaction& operator=(CacheWriteTransaction&&) = delete;
  CacheWriteTransaction(const CacheWriteTransaction&) = delete;
  CacheWriteTransaction& operator=(const CacheWriteTransaction&) = delete;
  ~CacheWriteTransaction();

  [[nodiscard]] const std::string& repo_id() const { return scope_.repo_id; }
  [[nodiscard]] const std::filesystem::path& repo_dir() const { return scope_.repo_dir; }
  // The repository directory, for a writer that learns its root only once it
  // holds the target (the roots are read under the lock).
  void set_repo_dir(std::filesystem::path repo_dir) { scope_.repo_dir = std::move(repo_dir); }

  // Keeps the watcher quiet about the repository from now on (begin does
  // this unless the scope says later); a second call does nothing.
  void quiet();

  // Whether the repository directory carries the node's own marker.
  [[nodiscard]] bool repo_owned() const;

  // The ownership record of this repository, as the node writes it beside a
  // copy it made (also the bytes an origin publication writes there).
  [[nodiscard]] std::string ownership_record(std::string_view source, std::optional<std::string> revision) const;

  // The claim: the node's marker, written only when nothing stands at the
  // repository's name yet. True when this call wrote it.
  bool claim(std::string_view source, std::optional<std::string> revision);

  // Writes the marker now, bound to the folder standing at the name when it
  // is the one this transaction published (publish, publish_staged_folder),
  // or, for a writer that did not publish through it, a folder the node
  // already owns or of the node's uid: a folder someone else made or renamed
  // onto the name is never marked (ESTALE, EPERM). With no folder there yet,
  // a claim without a binding.
  [[nodiscard]] std::expected<void, util::IoError> mark_owned(std::string_view source,
                                                              std::optional<std::string> revision);
  // The marker goes (a repository that is about to be replaced by a copy the
  // node did not make yet); every failure is ignored.
  void disown();

  // Publication of planned files from the staging directory the caller
  // holds (the entry `staging_name` of `staging_parent`) into
  // REPO/snapshots/REV, then refs/main (publication.hpp).
  [[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> publish(std::vector<PlannedFile> files,
                                                                                 util::DirFd staging_parent,
                                                                                 std::string staging_name,
                                                                                 util::DirFd staging_dir,
                                                                                 std::string revision);

  // Publication of a repository assembled whole in the staging directory
  // `staging` beside the repository (a moved repository folder, a private
  // model): the folder proven the one staged by the node's identity file
  // bound to it beside it, and held from there; the marker of `source`
  // beside the repository, bound to that folder, then one rename of it onto
  // the repository's name (checked to have moved that very folder,
  // rename_held_folder), then the hub and the staging directory's folder
  // flushed. A folder of another owner at the repository's name is neither
  // taken nor replaced: the publication fails naming it and its owner. A repository already complete at `revision`
  // takes nothing (the staging directory is removed); one at another
  // revision is a conflict and nothing moves; an incomplete one is replaced
  // when it is the node's own and refused otherwise. The marker goes again
  // when the rename fails. Runs on the calling thread (a blocking job of the
  // holder); the error is the operator's text.
  [[nodiscard]] std::expected<void, std::string> publish_staged_folder(const std::filesystem::path& staging,
                                                                       std::string_view revision,
                                                                       std::string_view source) const;

  // The verification record of `manifest` over the files of `files_dir`,
  // beside the repository (weights_verification.hpp).
  [[nodiscard]] std::expected<void, WeightsError> record_verification(const WeightsManifest& manifest,
                                                                      const std::filesystem::path& files_dir) const;
  // The verification record goes: what it vouched for is changing or failed.
  void drop_verification_record() const;

  // The write is done: the abort rules no longer apply.
  void commit();
  // A staging's commit: the marker of the source that served, at the
  // revision refs/main names now, bound to the folder staged (mark_owned; a
  // marker that cannot be written, or a folder that is not the one staged,
  // only leaves the repository unowned), then the inventory refresh.
  [[nodiscard]] boost::asio::awaitable<void> commit_staged(std::string source, CacheRoots roots,
                                                           std::shared_ptr<const link::ModuleContext> ctx);
  // The controller's view of the cache, now holding what was written.
  [[nodiscard]] static boost::asio::awaitable<void> refresh_inventory(CacheRoots roots,
                                                                      std::shared_ptr<const link::ModuleContext> ctx);

  // Applies the keep-or-remove rules of a failed write (see the top).
  void abort();

 private:
  explicit CacheWriteTransaction(WriteScope scope);

  WriteScope scope_;
  std::unique_ptr<ModelTargetGuard> primary_;
  std::unique_ptr<ModelTargetGuard> shared_;
  std::unique_ptr<CacheWatchGuard> quiet_;
  bool claimed_ = false;
  bool finished_ = false;
  // The repository folder this transaction published into or moved into
  // place: the one folder its marker may be bound to.
  mutable std::optional<FolderIdentity> staged_identity_;
};

}  // namespace tlvn::cache
