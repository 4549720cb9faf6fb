#pragma once
// The ownership marker: a file beside a repository directory (REPO.tlvn.lock)
// that says the node staged, imported or seeded the repository. The node owns
// a repository exactly when the file is a regular file (not a link) that the
// node's own uid owns: anyone who can write the hub can create a file of that
// name, and such a file says nothing about who made the repository. Its
// content is for people and is never read back.
//
// Private to src/cache: other areas write markers through the cache write
// transaction (write_transaction.hpp) and ask whether the node owns a
// repository through cache_repositories.hpp.
//
// Format: one compact JSON object, keys in this order:
//   {"repo":"org/name","revision":"<rev>"|null,"node_id":"...",
//    "staged_at":<unix seconds>,"source":"...","by":"tolvane-worker"}
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cache/hub_layout.hpp"
#include "util/confined_dir.hpp"
#include "util/io_error.hpp"

namespace tlvn::cache {

// The record's text, stamped with the system clock (0 before 1970). The caller
// writes it to ownership_marker_path() in one whole-file write.
[[nodiscard]] std::string build_cache_lock_record(std::string_view repo_id, std::optional<std::string> revision,
                                                  std::string_view node_id, std::string_view source);
[[nodiscard]] bool has_cache_lock_marker(const std::filesystem::path& dir);
// The same for the directory `name` of the opened `parent` (the hub): the
// marker is opened relative to it without following a link and its owner is
// read from the descriptor.
[[nodiscard]] bool has_cache_lock_marker_at(const util::DirFd& parent, std::string_view name);
// Writes `record` as the marker of the directory `name` of `parent`, in one
// atomic replacement made relative to the descriptor.
[[nodiscard]] std::expected<void, util::IoError> write_ownership_marker_at(const util::DirFd& parent,
                                                                           std::string_view name,
                                                                           std::string_view record);
// Removes the marker; every failure (a missing file too) is ignored.
void remove_ownership_marker(const std::filesystem::path& dir);
void remove_ownership_marker_at(const util::DirFd& parent, std::string_view name);

}  // namespace tlvn::cache
