#pragma once
// Whole-repository copies into a cache. Both build the copy in a staging
// directory beside the destination and rename it into place at the end, so a
// half-copied repository never shows under its final name; every file and
// directory of the copy is on stable storage before that rename, and the hub
// directory after it.
//
// - The referenced-cache copy (copy_into_cache_task): from a read-only root of
//   the node into the primary cache (or from another user's repository into
//   the node's own copy of it); hard links where it can to files of the
//   node's own that nobody else may write, byte copies (the kernel's, which
//   share extents where the filesystem can) otherwise, never writable by
//   group or others; starts afresh every time in REPO.staging-tmp.
// - The copy between hubs (copy_repo_between_hubs): always bytes, paced per
//   chunk, resumed from REPO.staging-tmp-REV when that directory's identity
//   file names the same revision.
//
// Files inside a staging directory are opened without following a link: a
// link planted in a file's place is removed, never written through.
//
// The source is read from the repository's own directory descriptor, one name
// at a time, never through a link: every file copied or linked is the regular
// file the listing saw (same device and inode), so a writer of the source who
// swaps a listed file for a link elsewhere gets nothing of that elsewhere
// copied. Only the revision the source's refs/main names is copied (its
// snapshot and the blobs it links to), and its refs/main is written by the
// copy itself. The staged repository joins a destination that already
// exists (publish_staged_repo): what the destination holds stays, so a
// revision an engine serves is never removed by a copy of another one.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "cache/failure_class.hpp"
#include "cache/origin/origin_sweep.hpp"
#include "util/confined_dir.hpp"
#include "util/io_error.hpp"

namespace tlvn::cache {

inline constexpr std::uint64_t kCopyChunkBytes = 1u << 20;
// Levels below the repository directory a copy between hubs descends (0..16).
inline constexpr unsigned kRepoCopyMaxDepth = 16;
inline constexpr std::string_view kCopyCancelledText = "Model transfer cancelled by the operator";
inline constexpr std::string_view kSourceTreeTooDeepText = "source tree too deep";
inline constexpr std::string_view kNoValidRevisionText = "source repo has no valid revision";

class OriginCopyError {
 public:
  enum class Kind : std::uint8_t {
    Message,          // "copy failed: " + message
    Io,               // "copy failed: " + system error
    Context,          // context + ": " + system error
    PublishConflict,  // "publish conflict: destination already holds revision " + revision
    Cancelled,        // "copy failed: Model transfer cancelled by the operator"
    Text,             // the text alone (made by callers)
    Panicked,         // "copy task panicked: " + job failure (made by callers)
  };
  static OriginCopyError message(std::string text) { return {Kind::Message, std::move(text), {}}; }
  static OriginCopyError io(util::IoError error) { return {Kind::Io, {}, std::move(error)}; }
  static OriginCopyError context(std::string ctx, util::IoError error) {
    return {Kind::Context, std::move(ctx), std::move(error)};
  }
  static OriginCopyError publish_conflict(std::string revision) {
    return {Kind::PublishConflict, std::move(revision), {}};
  }
  static OriginCopyError cancelled() { return {Kind::Cancelled, {}, {}}; }
  static OriginCopyError text(std::string text) { return {Kind::Text, std::move(text), {}}; }
  static OriginCopyError panicked(std::string what) { return {Kind::Panicked, std::move(what), {}}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string display() const;
  // The failure class a staging reports: 10 for the "copy failed" and
  // context cases (the node's disk), 0 for a job that did not finish, none
  // (255) for a conflict, a cancellation or a plain text.
  [[nodiscard]] std::uint8_t failure_class() const;

 private:
  OriginCopyError(Kind kind, std::string text, util::IoError error)
      : kind_(kind), text_(std::move(text)), error_(std::move(error)) {}
  Kind kind_;
  std::string text_;
  util::IoError error_;
};

// What the referenced-cache copy consults between units of work. Both may be
// empty; both are called from the blocking pool.
struct CopyContext {
  std::function<bool()> cancelled;
  std::function<void(std::uint64_t)> add_progress;  // bytes linked or copied
  // The revision asked for: a source whose refs/main names another fails
  // before anything is written. None: the source's own.
  std::optional<std::string> wanted_revision;
  // Fails with the cancelled error when cancelled; else reports `bytes` (> 0).
  [[nodiscard]] std::expected<void, OriginCopyError> check(std::uint64_t bytes = 0) const;
};

// A test's seam: called with the source's path once a copy has first looked
// at the source repository (its revision read), before it reads anything
// else of it. Never set in the node.
inline void (*g_after_source_revision_read)(const std::filesystem::path& source) = nullptr;

// Blocking. Nothing to do when both resolve to one directory; the staging
// directory stays behind after a failure or a cancellation.
[[nodiscard]] std::expected<void, OriginCopyError> copy_into_cache(const std::filesystem::path& source,
                                                                   const std::filesystem::path& destination,
                                                                   const CopyContext& context);
// copy_into_cache on the blocking pool; a job that ends by an exception is
// "copy task panicked: ...".
[[nodiscard]] boost::asio::awaitable<std::expected<void, OriginCopyError>> copy_into_cache_task(
    std::filesystem::path source, std::filesystem::path destination, CopyContext context);
// The recursive link-or-copy; every file written and every directory made is
// flushed before it returns.
[[nodiscard]] std::expected<void, OriginCopyError> copy_tree(const std::filesystem::path& source,
                                                             const std::filesystem::path& destination,
                                                             const CopyContext& context);

// Events of the copy between hubs.
enum class CopyEvent : std::uint8_t {
  AlreadyStaged = 0,  // bytes found staged from an earlier attempt, once before copying
  Copied = 1,         // bytes just written
  Restarted = 2,      // a staged file longer than its source was removed; its source size withdrawn
  StagingReset = 3,   // the staging directory belonged to another revision and was removed
};

class CopyProgressObserver {
 public:
  virtual ~CopyProgressObserver() = default;
  virtual void on_copy_event(std::uint8_t kind, std::uint64_t bytes) = 0;
};

// Waits until a chunk of `bytes` may be written (the caller's bandwidth limiter).
using CopyPacer = std::function<boost::asio::awaitable<void>(std::uint64_t)>;

// The writer a staging directory in a shared hub belongs to (owned_staging_prefix).
struct StagingOwner {
  std::string node_id;
  std::string machine_id;
};

// What a copy between hubs may do with the destination.
struct HubCopyTarget {
  // As CopyContext::wanted_revision.
  std::optional<std::string> wanted_revision;
  // A destination complete with another revision: this one is added beside
  // it (staging), or the copy fails with the publish conflict (seeding,
  // which never moves another node's revision aside).
  bool beside_other_revision = false;
  // This node, when other nodes write the destination's hub too (a mounted
  // origin): the staging directory is then this node's own
  // (owned_staging_prefix), never one another writer fills, and the hub's
  // stale entries are swept first (origin_sweep.hpp) by `stale_judge`.
  std::optional<StagingOwner> staging_owner;
  std::optional<StaleJudge> stale_judge;
  // The source repository as the caller opened and judged it: the copy reads
  // through this descriptor and never opens `source` again, so a folder
  // swapped in at that path after the caller's look is never copied.
  std::shared_ptr<const util::DirFd> source_repo;
};

// The copy between hubs. Abandoning the coroutine stops it at its next chunk
// and leaves the staging directory, with its identity file, for the next attempt.
[[nodiscard]] boost::asio::awaitable<std::expected<void, OriginCopyError>> copy_repo_between_hubs(
    std::filesystem::path source, std::filesystem::path destination, std::shared_ptr<CopyProgressObserver> observer,
    CopyPacer pacer = {}, HubCopyTarget target = {});

// Which entries of a repository a copy of one revision takes: the snapshot
// of that revision and the blobs its links name, everything else but refs/
// and the other snapshots. Paths are relative to the repository.
class RevisionFilter {
 public:
  RevisionFilter(std::string revision, std::set<std::string> blobs)
      : revision_(std::move(revision)), blobs_(std::move(blobs)) {}
  // The blobs named by the links below snapshots/REV of `repo`.
  [[nodiscard]] static std::expected<RevisionFilter, OriginCopyError> of_repo(const std::filesystem::path& repo,
                                                                            std::string revision);
  // The same for a repository open at `repo`: its snapshot as
  // open_repo_snapshot opens it, every folder below without a link.
  [[nodiscard]] static std::expected<RevisionFilter, OriginCopyError> of_repo_at(const util::DirFd& repo,
                                                                                 std::string revision);
  // The blob a link at `link_path` (relative to the repository) with `target` names, if any.
  [[nodiscard]] static std::optional<std::string> blob_of_link(const std::filesystem::path& link_path,
                                                               const std::filesystem::path& target);
  [[nodiscard]] bool keeps(const std::filesystem::path& relative) const;
  [[nodiscard]] const std::string& revision() const { return revision_; }

 private:
  std::string revision_;
  std::set<std::string> blobs_;
};

// The refs/main of a staged repository, written and flushed with its folder.
[[nodiscard]] std::expected<void, util::IoError> write_staged_ref(const std::filesystem::path& staging,
                                                                  std::string_view revision);
[[nodiscard]] std::expected<void, util::IoError> write_staged_ref(const util::DirFd& staging,
                                                                  std::string_view revision);
// Replaces the file `name` of a staging directory with `data`, flushed: a
// sibling ".NAME.tlvn-staged" made new (O_EXCL, never through a link) and
// renamed over it. No random name, so it may run on the blocking pool.
[[nodiscard]] std::expected<void, util::IoError> write_staged_file(const util::DirFd& dir, const std::string& name,
                                                                   std::string_view data);
// Blocking. Puts the staged repository the caller holds open at `staging`
// (the entry `staging_name` of the open hub) in place under `name`: that
// very folder renamed when nothing stands there (checked under its new name
// afterwards, rename_held_folder); otherwise its entries join the
// destination's (a file or link equal to the destination's, or a whole
// directory missing there, is moved; an unequal file replaces the
// destination's by a rename), nothing of the destination is removed, and
// refs/ goes last, after every other directory touched is on stable
// storage. The destination and every folder of it an entry joins must
// belong to the uid the staging folder shows (open_own_folder): another's
// is left as it is and the publish fails naming it. An entry of another
// kind than the destination's (a file where a directory stands) fails with
// "publish conflict: ..." before refs/ is touched. The staging directory is
// gone on success.
[[nodiscard]] std::expected<void, OriginCopyError> publish_staged_repo(const util::DirFd& hub,
                                                                       const std::string& staging_name,
                                                                       const util::DirFd& staging,
                                                                       const std::string& name);

// Source bytes already present in the staging tree (regular files only, the
// smaller of the two sizes; saturating). Both trees are walked from their
// descriptors without following a link.
[[nodiscard]] std::expected<std::uint64_t, OriginCopyError> staged_bytes_count(const util::DirFd& source,
                                                                               const util::DirFd& staging,
                                                                               unsigned depth = 0);

// The revision a staging directory's identity file (kStagingRevisionFile of
// `staging`) names, when that file counts: a regular file, opened without
// following a link and without blocking (a FIFO planted there never holds
// the reader), owned by `owner`. None otherwise.
[[nodiscard]] std::optional<std::string> read_staging_revision(const util::DirFd& staging, uid_t owner);

// REPO + ".staging-tmp-" + REV.
[[nodiscard]] std::filesystem::path repo_copy_staging_dir(const std::filesystem::path& destination,
                                                          std::string_view revision);
// A staging directory in a hub that several nodes write (an origin) belongs
// to one writer: REPO.staging-tmp-REV.NODE.MACHINE.HEX.staging-tmp, NODE the
// node id and MACHINE the machine id (each with characters other than
// letters, digits, "-" and "_" as "_"), HEX 16 random hex digits. The node
// id alone does not tell two machines apart: ids that differ only in a
// character given as "_" ("gpu1.r2", "gpu1_r2"), or one NODE_ID copied with
// an image, would make two machines take one staging directory for their
// own. The closing ".staging-tmp" keeps every node, older ones included,
// from listing it as a repository. It is made and given its identity file
// under a reserved removal name and renamed into its own name only then, so
// no staging directory ever shows without it. A node resumes only its own
// (this prefix); another writer's is taken aside and removed only once this
// node saw neither it nor its identity file change for kStaleStagingAge
// (origin_sweep.hpp), and a writer at work touches its identity file every
// kStagingKeepAlive. The names older nodes gave (REPO.staging-tmp-REV alone,
// and REPO.staging-tmp-REV.NODE.HEX.staging-tmp without the machine id)
// count as another writer's, whatever node id they carry.
inline constexpr std::chrono::hours kStaleStagingAge{1};
inline constexpr std::chrono::minutes kStagingKeepAlive{10};
// REPO + ".staging-tmp-" + REV + "." + NODE + "." + MACHINE + ".".
[[nodiscard]] std::string owned_staging_prefix(std::string_view repo_dir_name, std::string_view revision,
                                               const StagingOwner& owner);
// A new name of this node's: the prefix, HEX and ".staging-tmp".
[[nodiscard]] std::string owned_staging_name(std::string_view repo_dir_name, std::string_view revision,
                                             const StagingOwner& owner);
// True for REPO.staging-tmp-REV itself and every owned name of that revision.
[[nodiscard]] bool is_revision_staging(std::string_view name, std::string_view repo_dir_name,
                                       std::string_view revision);

// REPO + ".staging-tmp".
[[nodiscard]] std::filesystem::path referenced_copy_staging_dir(const std::filesystem::path& destination);

// Opens a file of a staging directory for writing without following a link:
// a link (or anything but a regular file) in its place is removed first.
// `truncate` empties an existing file.
[[nodiscard]] std::expected<int, util::IoError> open_staging_file(const std::filesystem::path& path, bool truncate);
// fsync of a file (opened without following a link) or a directory.
[[nodiscard]] std::expected<void, util::IoError> sync_path(const std::filesystem::path& path, bool directory);

}  // namespace tlvn::cache
