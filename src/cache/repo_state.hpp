#pragma once
// What stands at one repository name of a hub, asked once and answered from
// descriptors: the read side's counterpart of the cache write transaction.
//
// The hub may be writable by other local users while the node runs as root.
// A name there proves nothing: anyone who can write the hub can plant a file
// at a marker's name, make it a FIFO, or rename a folder (and the node's
// marker with it) to another name. So every answer here rests on what the
// opened descriptors show:
//   - a marker (REPO.tlvn.lock, REPO.tlvn.manifest.ok) is read only when it is
//     a regular file, opened without following a link and without blocking,
//     owned by the node's uid;
//   - it speaks for a folder only when it is bound to it: the marker records
//     the repository folder's device and inode, and they must be the ones of
//     the folder standing at the name now. A marker of an older build holds
//     no binding and counts only where the folder itself belongs to the
//     node's uid;
//   - a removal of a folder the node did not just create checks the identity
//     it planned on through the hub's descriptor (remove_repository_at).
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/confined_dir.hpp"
#include "util/io_error.hpp"

namespace tlvn::cache {

// A folder's or file's identity on its filesystem.
struct FolderIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const FolderIdentity&) const = default;
};
[[nodiscard]] FolderIdentity identity_of(const struct stat& st);

// The text of the node's own marker `marker_name` of `hub`: opened without
// following a link and without blocking (a FIFO there never holds the node),
// a regular file owned by the node's uid, at most `max_bytes`. None for
// anything else, a file someone else planted included.
[[nodiscard]] std::optional<std::string> read_node_marker_text(const util::DirFd& hub, std::string_view marker_name,
                                                               std::size_t max_bytes);

// The repository folder `name` of `hub` opened without following a link and
// checked to be the folder `planned` (ESTALE otherwise).
[[nodiscard]] std::expected<util::DirFd, util::IoError> open_repo_as(const util::DirFd& hub, std::string_view name,
                                                                     const FolderIdentity& planned);

// Removal by identity of the folder `name` of `hub`, which must be the folder
// `planned` the caller decided on: everything below it is removed through
// the descriptor of the very folder checked, so a folder renamed onto the name
// meanwhile keeps its content; the emptied folder's name goes only while it
// still is that folder. ESTALE when another folder (or nothing of that
// identity) stands at the name; a missing entry is ENOENT.
[[nodiscard]] std::expected<void, util::IoError> remove_repository_at(const util::DirFd& hub, std::string_view name,
                                                                      const FolderIdentity& planned);

// --- The names the node clears ---
// The node gives its transient folders fixed or prefixed names in a hub
// (REPO.staging-tmp, REPO.staging-tmp-REV, .REPO.tlvn-import-TAG, the
// removal names .tlvn-removing-*) and clears what it left there. In a hub
// without the sticky bit any user who may write it may rename any entry,
// another user's repository included, to such a name; a name therefore
// proves nothing, and an entry there is removed only once proven the node's
// own:
//   - a folder (never a link followed) of the node's uid and private (no
//     access for group or others: the node makes its staging folders so and
//     opens each to readers no later than the rename that publishes it, so a
//     published repository never counts, whatever mark stands with it), or
//     on a shared origin of the one owner its mark has too (each node's uid
//     as the server maps it);
//   - holding the node's mark: the folder's identity file (inside it) or a
//     marker beside it in the hub, a regular file of that owner, opened
//     without following a link or blocking;
//   - the mark naming the folder's device and inode (on a shared origin the
//     inode alone: each node's mount shows its own device number). A mark
//     without a binding never counts, whatever the folder's mode: an older
//     build's proves nothing, and any other file of the node's (a marker, a
//     lock) renamed to a mark's name would otherwise speak for whatever
//     folder stands beside it. Such an entry is refused and named.
// The node keeps a staging folder's mark until the folder is published (a
// failed or cut publish leaves a folder it still proves its own) and then
// removes it, checked, through a descriptor: the published folder keeps the
// staging folder's identity, so a mark left behind would make it removable
// once renamed onto a staging name.
// It is then removed by that identity (remove_repository_at). A link at the
// name is unlinked (it holds no one's bytes, and nothing is followed);
// anything else is left as it is and the caller takes a fresh name or fails
// with foreign_entry_error's text.

// The text of the node's mark: `payload` (one line: a revision, a tag) and
// the folder it is bound to.
[[nodiscard]] std::string bound_mark_text(std::string_view payload, const FolderIdentity& folder);
struct NodeMark {
  std::string payload;                  // the first line, trimmed
  std::optional<FolderIdentity> bound;  // none for an older build's mark
};
[[nodiscard]] NodeMark parse_node_mark(std::string_view text);

// Where an entry's mark is and what may own it.
struct LeftoverRule {
  std::string mark_name;   // a file inside the folder, or (beside) an entry of the hub
  bool beside = false;
  bool shared_origin = false;
};

// What stands at a name the node clears.
struct Leftover {
  enum class Kind : std::uint8_t { Absent, Link, Own, Foreign };
  Kind kind = Kind::Absent;
  FolderIdentity identity;
  uid_t owner = 0;
  bool private_folder = false;  // a folder no one but its owner may enter (mode & 077 == 0)
  std::string payload;          // the mark's payload (Own)
};
[[nodiscard]] std::expected<Leftover, util::IoError> look_at_leftover(const util::DirFd& hub, std::string_view name,
                                                                      const LeftoverRule& rule);

// The refusal to clear `name` of `hub`, another's entry: EEXIST with a text
// that names the entry and says what the operator can do.
[[nodiscard]] util::IoError foreign_entry_error(const util::DirFd& hub, std::string_view name, uid_t owner);

// Clears the name for the node: nothing there, or a link (unlinked), or the
// node's own folder as `look` found it (removed by its identity). Another's
// entry is left as it is: foreign_entry_error, as is a folder swapped in
// since the look (ESTALE from the removal).
[[nodiscard]] std::expected<void, util::IoError> clear_leftover(const util::DirFd& hub, std::string_view name,
                                                                const Leftover& look);
// look_at_leftover, then clear_leftover.
[[nodiscard]] std::expected<void, util::IoError> clear_own_leftover(const util::DirFd& hub, std::string_view name,
                                                                    const LeftoverRule& rule);

// Whether the folder `folder` of `hub` is a repository a running workload
// uses, whatever name it stands under now: a workload names the repository
// it was launched on, and a hub writer may have renamed that folder (and its
// marker) since. The node's own bound markers remember which folder each
// repository is. True too when the hub cannot be listed (unknown: kept).
[[nodiscard]] bool folder_named_by_census(const util::DirFd& hub, const FolderIdentity& folder,
                                          const std::vector<std::string>& census);

// --- The folders the node writes through ---
// Inside a hub the node writes only through folders of its own uid: a
// repository folder, its blobs/, snapshots/ or refs/, a staging folder. One
// of another owner at a name the node wants (a user made it first, or keeps
// a model of theirs there) is never written into, merged into, chmodded or
// removed: the call fails naming it and its owner. A folder the node made or
// proved its own is held by its descriptor until the operation ends; the
// rename that publishes it is checked against that descriptor, never trusted
// to have moved the folder the name held a moment before.

// The refusal to write through `name` of `dir`, a folder of `owner` where
// the node's writes belong to `mine`: EPERM with a text that names the
// folder and its owner and says what the operator can do.
[[nodiscard]] util::IoError not_own_folder_error(const util::DirFd& dir, std::string_view name, uid_t owner,
                                                 uid_t mine);

// The folder `rel` below `dir`, each step one name opened without following
// a link (made with `mode` when missing and `make` is set) and checked by its
// own descriptor to belong to `owner`: not_own_folder_error for the first
// step that does not.
[[nodiscard]] std::expected<util::DirFd, util::IoError> open_own_folder(const util::DirFd& dir, std::string_view rel,
                                                                        uid_t owner, bool make = false,
                                                                        mode_t mode = 0755);

// Renames the folder the caller holds, `held`, from `from_name` of `from`
// to `to_name` of `to`, never replacing anything there (EEXIST): ESTALE and
// nothing renamed when `from_name` no longer holds `held`; after the rename
// `to_name` must hold that very folder (its device and inode through `to`),
// else what the rename moved, another folder swapped onto `from_name` at the
// last moment, is put back there and the call fails with ESTALE.
[[nodiscard]] std::expected<void, util::IoError> rename_held_folder(const util::DirFd& from, std::string_view from_name,
                                                                    const util::DirFd& held, const util::DirFd& to,
                                                                    std::string_view to_name);

// A test's seam: called by rename_held_folder between its look at
// `from_name` and the rename, the moment a hub writer's swap would have to
// land. Never set in the node.
inline void (*g_before_held_rename)(const util::DirFd& from, std::string_view from_name) = nullptr;

// What stands at one repository name.
struct RepoState {
  bool present = false;    // some entry stands at the name
  bool directory = false;  // a real folder (never a link)
  FolderIdentity identity;
  uid_t folder_uid = 0;
  // The node's ownership marker, proven and bound to this folder (for an
  // absent folder: proven, naming this repository).
  bool owned = false;
  // The node's marker was written by an older build, without the binding
  // (honoured by the folder's owner alone); the next staging rewrites it.
  bool owned_unbound = false;
  std::optional<std::string> revision;
  bool complete = false;  // a revision whose snapshot folder is there
};

// One look at `repo_dir_name` (models--ORG--NAME) of the opened hub.
[[nodiscard]] RepoState inspect_repository(const util::DirFd& hub, std::string_view repo_dir_name);
// The same for ROOT/hub/models--ORG--NAME, the hub reached as open_hub_dir
// reaches it; nothing present when the hub cannot be opened.
[[nodiscard]] RepoState inspect_repository(const std::filesystem::path& repo_dir);

}  // namespace tlvn::cache
