/*
 * Decides whether a source consists of entries that only the user running this process may write,
 * and deletes a move's source once its content was copied. The two checks, one over a list of
 * files and one over a whole folder, share a single test of owner and mode, and answer true, false
 * at the first entry that fails it, or an error when the job is cancelled, an entry cannot be
 * inspected or is no longer the recorded one. Deletion reports a failure as a description of what
 * remains, not as an error.
 */
#include "import/engine/source_custody.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "import/import_engine_routines.hpp"
#include "import/source_walk.hpp"
#include "util/dir_names.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::import {

namespace fs = std::filesystem;

namespace {

// A moved repository holds snapshots/REV above what the walks list.
constexpr unsigned kMaxTreeDepth = kMaxWalkDepth + 2;

ModelImportError custody_failure(std::string text) { return ModelImportError::message(std::move(text)); }

ImportResult<bool> source_changed() { return std::unexpected(custody_failure(std::string(kSourceChangedText))); }

// Without a recorded size, device and inode alone decide.
bool same_entry(const struct stat& st, const SourceIdentity& expected) {
  return static_cast<std::uint64_t>(st.st_dev) == expected.device &&
         static_cast<std::uint64_t>(st.st_ino) == expected.inode &&
         (!expected.size || static_cast<std::uint64_t>(st.st_size) == *expected.size);
}

// Every entry below the folder `dir` holds (already found kept), folders
// opened below their parent's descriptor without following a link.
ImportResult<bool> entries_kept_by_node(int dir, unsigned depth, const ModelImportOperation& operation) {
  if (auto ok = check_operation_cancelled(operation); !ok) return std::unexpected(ok.error());
  // Too deep to be a repository the walk planned: copied, never vouched for.
  if (depth > kMaxTreeDepth) return false;
  const auto names = util::dir_names_at(dir);
  if (!names) return std::unexpected(custody_failure("inspect import source: " + os_error_text(names.error())));
  for (const auto& name : *names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // The name was listed just before, so its absence means the folder changed during the walk,
      // not that reading failed.
      if (errno == ENOENT) return source_changed();
      return std::unexpected(custody_failure("inspect import source: " + os_error_text(errno)));
    }
    // Links must be skipped before the next test, which accepts only regular files and folders and
    // would answer false for a tree holding one link.
    if (S_ISLNK(st.st_mode)) continue;
    if (!kept_by_node_alone(st)) return false;
    if (!S_ISDIR(st.st_mode)) continue;
    const util::UniqueFd child(
        ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // The name can come to mean another folder between fstatat and openat. Comparing the opened
    // descriptor with the earlier stat keeps the walk out of a folder whose owner and mode were
    // not judged.
    struct stat opened {};
    if (!child || ::fstat(child.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
      return source_changed();
    auto below = entries_kept_by_node(child.get(), depth + 1, operation);
    if (!below || !*below) return below;
  }
  return true;
}

// The regular files below the folder `dir` and their bytes, folders opened
// below their parent's descriptor without following a link, no other entry
// opened. Stops below the walks' depth limit.
void count_left(int dir, unsigned depth, SourceLeft& left) {
  if (depth > kMaxTreeDepth) return;
  const auto names = util::dir_names_at(dir);
  if (!names) return;
  for (const auto& name : *names) {
    struct stat st {};
    // Entries that cannot be inspected are passed over, so the totals can be lower than what is
    // really left.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      ++left.files;
      left.bytes += static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      const util::UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) count_left(sub.get(), depth + 1, left);
    }
  }
}

}  // namespace

// Mode 0644 passes, while 0664 fails because 0664 & 0022 leaves 0020. Sockets, pipes and devices
// fail whatever their mode.
bool kept_by_node_alone(const struct stat& st) {
  return (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// An empty list answers true.
ImportResult<bool> files_kept_by_node(const std::vector<CopySource>& files, const ModelImportOperation& operation) {
  // Files of one folder mostly follow each other: the folder is opened once
  // while it stays the same.
  fs::path open_parent;
  util::UniqueFd folder;
  for (const auto& file : files) {
    if (auto ok = check_operation_cancelled(operation); !ok) return std::unexpected(ok.error());
    const fs::path parent = file.path.has_parent_path() ? file.path.parent_path() : fs::path(".");
    // Files a/x, a/y, b/z open two folders; the order a/x, b/z, a/y opens three.
    if (!folder || parent != open_parent) {
      folder.reset();
      auto opened = open_source_folder(parent);
      if (!opened) {
        if (opened.error().is_changed()) return source_changed();
        return std::unexpected(custody_failure("inspect import source: " + opened.error().display()));
      }
      folder = std::move(*opened);
      open_parent = parent;
    }
    struct stat st {};
    if (::fstatat(folder.get(), file.path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return source_changed();
      return std::unexpected(custody_failure("inspect import source: " + os_error_text(errno)));
    }
    // Identity is judged before custody, so a replaced file is reported as a changed source and
    // not as false.
    if (!S_ISREG(st.st_mode) || !same_entry(st, file.identity)) return source_changed();
    if (!kept_by_node_alone(st)) return false;
  }
  return true;
}

ImportResult<bool> tree_kept_by_node(const fs::path& folder, const SourceIdentity& identity,
                                     const ModelImportOperation& operation) {
  auto dir = open_source_dir(folder, identity);
  if (!dir) {
    if (dir.error().is_changed()) return source_changed();
    return std::unexpected(custody_failure("inspect import source: " + dir.error().display()));
  }
  struct stat st {};
  if (::fstat(dir->get(), &st) != 0)
    return std::unexpected(custody_failure("inspect import source: " + os_error_text(errno)));
  // The walk below judges only entries inside the folder, so the folder itself is tested here,
  // through the descriptor the walk then uses.
  if (!kept_by_node_alone(st)) return false;
  return entries_kept_by_node(dir->get(), 0, operation);
}

// An empty result means the removal succeeded. Otherwise the count is taken after the failed
// attempt, and if the folder cannot be reopened the error text is returned without one.
std::optional<SourceLeft> remove_copied_move_source(const fs::path& source, const SourceIdentity& folder) {
  auto removed = remove_source_tree(source, folder);
  if (removed) return std::nullopt;
  SourceLeft left{source.string(), "remove source after move: " + removed.error().display()};
  if (auto dir = open_source_dir(source, folder)) count_left(dir->get(), 0, left);
  return left;
}

}  // namespace tlvn::import
