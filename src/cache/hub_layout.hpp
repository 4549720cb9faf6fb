#pragma once
// Naming and reading of repositories in a Hugging Face hub cache root:
//   ROOT/hub/models--ORG--NAME/{blobs, snapshots/REV, refs/main}
// A revision is exactly 40 or 64 hexadecimal digits (either case). Every
// reader here turns a filesystem error into "absent", false or zero.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/confined_dir.hpp"

namespace tlvn::cache {

// "models--" + the id with every "/" written as "--" (org/name gives
// models--org--name). Ids that come from outside pass check_repo_id first.
[[nodiscard]] std::string hf_repo_dir_name(std::string_view repo_id);
// ROOT/hub
[[nodiscard]] std::filesystem::path join_hub_dir(const std::filesystem::path& root);
// Where the node's ownership marker of a directory lies: its path with
// ".tlvn.lock" appended (a plain text append). Reading and writing it is the
// cache write transaction's (write_transaction.hpp).
[[nodiscard]] std::filesystem::path ownership_marker_path(const std::filesystem::path& dir);
// The repository directory name that one of the node's own names beside it
// belongs to: REPO for REPO.tlvn.lock, REPO.tlvn.manifest.ok(.tmp),
// REPO.staging-tmp and REPO.staging-tmp-REV (REV a revision); none for any
// other name.
[[nodiscard]] std::optional<std::string_view> repo_dir_of_node_name(std::string_view name);
// The inverse of hf_repo_dir_name: models--ORG--NAME gives ORG/NAME (each
// "--" read as "/", left to right); none without the prefix, with nothing
// after it, or for a name of the node's own (repo_dir_of_node_name).
[[nodiscard]] std::optional<std::string> hf_cache_dir_to_repo_id(std::string_view dir_name);

// Refuses a repository id that would name something other than its own
// directory once it becomes one: an empty or blank id, a NUL character (it
// cuts the path at the system call), a directory name ending with one of the
// node's marker suffixes (it would stand where another repository's marker
// lies), or one holding ".staging-tmp" (a purge of the id before it would take
// it for a staging directory). The error is the reason for a bad payload and
// names `field`.
[[nodiscard]] std::expected<void, std::string> check_repo_id(std::string_view repo_id, std::string_view field);

[[nodiscard]] bool is_revision(std::string_view text);
// owner/name: exactly two non-empty parts of ASCII letters, digits, "-", "."
// and "_", neither "." nor "..". The form the controller may name a cached
// model by when the id becomes a path at once.
[[nodiscard]] bool is_safe_repo_id(std::string_view text);
// The revision in REPO/refs: "main" when present, else the first name in byte
// order; the file's text trimmed, when it is a revision. No other ref is tried.
// The repository is opened as open_repo_dir opens it.
[[nodiscard]] std::optional<std::string> read_repo_revision(const std::filesystem::path& repo_dir);
// The same for a repository open at `repo`: refs and the chosen ref are
// opened below it without following a link.
[[nodiscard]] std::optional<std::string> read_repo_revision_at(const util::DirFd& repo);
// The directory has a revision and REPO/snapshots/REV is a directory (a real
// one, or a link to a folder inside the repository).
[[nodiscard]] bool repo_snapshot_complete(const std::filesystem::path& repo_dir);
// The same for a repository open at `repo`.
[[nodiscard]] bool repo_snapshot_complete_at(const util::DirFd& repo);
// Bytes of the regular files of a tree down to six levels below `dir`; links
// and deeper content are not counted, so a repository counts each blob once.
// `dir` is opened as open_repo_dir opens a repository: a link there counts 0.
[[nodiscard]] std::uint64_t dir_size_bytes(const std::filesystem::path& dir);
// The same for a folder open at `dir`, each folder below it opened without
// following a link.
[[nodiscard]] std::uint64_t dir_size_bytes_at(const util::DirFd& dir, unsigned depth = 0);

// The repository folder at `repo_dir` (HUB/models--ORG--NAME): the folder
// above the hub as configured, the hub and the entry itself without following
// a link. Anyone who can write the hub can plant an entry that is a link, to
// another node's folder or the node's own identity: such an entry is no
// repository of the cache, and every scan that reaches a repository through
// here (inventory, sizes, completeness, staged checks, listings) reads nothing
// through it. The first refusal of each such entry is logged as a warning.
[[nodiscard]] std::expected<util::DirFd, util::IoError> open_repo_dir(const std::filesystem::path& repo_dir);
// A hub (ROOT/hub): the configured root as configured, the hub itself
// without following a link.
[[nodiscard]] std::expected<util::DirFd, util::IoError> open_hub_dir(const std::filesystem::path& hub);

// Where the link `name` of the folder `dir` (`dir_in_repo` below `repo`)
// leads, as a path relative to the repository: its text read, never followed;
// a relative target taken lexically from the link's folder, an absolute one
// only when it names a place below the repository's own path. None when the
// target leaves the repository or cannot be read. What the path names is to be
// opened below `repo` without following a link.
[[nodiscard]] std::optional<std::string> repo_link_target(const util::DirFd& repo, const util::DirFd& dir,
                                                          std::string_view dir_in_repo, std::string_view name);

// The folder `snapshot_in_repo` ("snapshots/REV") of `repo`: a real folder,
// or a link whose target is a folder inside the repository (repo_link_target),
// opened without following any further link. ELOOP for a link that leads out.
[[nodiscard]] std::expected<util::DirFd, util::IoError> open_repo_snapshot(const util::DirFd& repo,
                                                                         std::string_view snapshot_in_repo);

// The file `rel` of the snapshot folder `snapshot` (`snapshot_in_repo` below
// `repo`, as open_repo_snapshot opened it): its folders opened below the
// snapshot without a link, the file itself a regular file or a link whose
// target lies inside the repository (repo_link_target), opened without
// following any further link and without blocking (a FIFO is refused,
// EINVAL). `flags` as open takes them; O_NONBLOCK stays only when asked for.
[[nodiscard]] std::expected<util::UniqueFd, util::IoError> open_repo_snapshot_file(const util::DirFd& repo,
                                                                                  const util::DirFd& snapshot,
                                                                                  std::string_view snapshot_in_repo,
                                                                                  std::string_view rel, int flags);

// "hub/models--ORG--NAME/snapshots/REV/FILE", relative to a cache root: where
// an engine finds one file of a staged revision.
[[nodiscard]] std::string hub_snapshot_file_path(std::string_view repo_id, std::string_view revision,
                                                 std::string_view file_path);

// The key that groups the shards of one GGUF model: NAME-00001-of-00003.gguf
// (any case) gives name.gguf in lower case; any other name is its own key, unchanged.
[[nodiscard]] std::string parse_gguf_shard_name(std::string_view name);

}  // namespace tlvn::cache
