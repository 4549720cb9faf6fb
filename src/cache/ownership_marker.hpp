#pragma once
// The ownership marker: a file beside a repository directory (REPO.tlvn.lock)
// that says the node staged, imported or seeded the repository. Anyone who can
// write the hub can create a file of that name, or rename the node's marker
// and a folder to other names, so a marker counts only when it proves itself
// (repo_state.hpp): a regular file the node's uid owns, read without
// following a link or blocking, naming the repository it lies beside, and
// bound to the folder standing there (its device and inode). A marker of an
// older build holds no binding: it counts only where the folder belongs to
// the node's uid, and the next staging writes it again with the binding.
//
// Private to src/cache: other areas write markers through the cache write
// transaction (write_transaction.hpp) and ask whether the node owns a
// repository through cache_repositories.hpp or repo_state.hpp.
//
// Format: one compact JSON object, keys in this order:
//   {"repo":"org/name","revision":"<rev>"|null,"node_id":"...",
//    "staged_at":<unix seconds>,"source":"...","by":"tolvane-worker",
//    "repo_dev":<device>,"repo_ino":<inode>}
// the last two only once the folder exists (a claim made before it has none).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cache/hub_layout.hpp"
#include "cache/repo_state.hpp"
#include "util/confined_dir.hpp"
#include "util/io_error.hpp"

namespace tlvn::cache {

// The record's text, stamped with the system clock (0 before 1970). The caller
// writes it with write_ownership_marker_at in one whole-file write.
[[nodiscard]] std::string build_cache_lock_record(std::string_view repo_id, std::optional<std::string> revision,
                                                  std::string_view node_id, std::string_view source);

// What a proven marker says: the repository it names and the folder it is
// bound to (none for an older build's marker or a claim).
struct OwnershipMarker {
  std::string repo;
  std::optional<FolderIdentity> bound;
};
// The marker of the directory `name` of `hub` when it is the node's own file
// (read_node_marker_text); none otherwise or when it is no record.
[[nodiscard]] std::optional<OwnershipMarker> read_ownership_marker_at(const util::DirFd& hub, std::string_view name);

// Whether the node owns the repository directory (inspect_repository(...).owned).
[[nodiscard]] bool has_cache_lock_marker(const std::filesystem::path& dir);
[[nodiscard]] bool has_cache_lock_marker_at(const util::DirFd& parent, std::string_view name);

// Writes `record` as the marker of the directory `name` of `parent`, in one
// atomic replacement made relative to the descriptor, bound to `folder` when
// given (the folder the writer made or checked; never whatever stands there).
[[nodiscard]] std::expected<void, util::IoError> write_ownership_marker_at(
    const util::DirFd& parent, std::string_view name, std::string_view record,
    std::optional<FolderIdentity> folder = std::nullopt);
// Removes the marker (unlink only: an empty directory of that name is not a
// marker); every failure, a missing file too, is ignored.
void remove_ownership_marker_at(const util::DirFd& parent, std::string_view name);

}  // namespace tlvn::cache
