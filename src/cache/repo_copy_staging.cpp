#include "cache/repo_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "cache/cache_names.hpp"
#include "cache/hub_layout.hpp"
#include "cache/repo_copy_parts.hpp"
#include "cache/repo_state.hpp"
#include "cache/unique_names.hpp"
#include "core/runtime.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"
#include "util/confined_dir.hpp"
#include "util/random.hpp"
#include "util/safe_root.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::cache {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace repo_copy_detail;

namespace repo_copy_detail {

// The size of the regular file `name` of a staging folder, 0 when absent;
// anything else in its place is removed (never followed) so that it is
// never written through: nothing on the way is a link, and a regular file
// that has other names (a hard link planted in its place) is not the copy's
// own either.
std::expected<std::uint64_t, util::IoError> staged_file_size_at(const util::DirFd& dir, const std::string& name) {
  auto st = dir.stat_at(name);
  if (!st) {
    if (st.error().raw_os_error() == ENOENT) return 0;
    return std::unexpected(st.error());
  }
  if (S_ISREG(st->st_mode) && st->st_nlink == 1) return static_cast<std::uint64_t>(st->st_size);
  if (auto removed = dir.remove_tree(name); !removed) return std::unexpected(removed.error());
  return 0;
}

// A file of the staging tree open for writing: created when missing, never
// through a link, never a file with other names; `truncate` empties it
// (after the check, so nothing but the copy's own file is ever cut).
std::expected<util::UniqueFd, util::IoError> open_staging_file_at(const util::DirFd& dir, const std::string& name,
                                                                  bool truncate) {
  util::IoError last = util::IoError::from_errno(EINVAL);
  for (int round = 0; round < 2; ++round) {
    if (auto kept = staged_file_size_at(dir, name); !kept) return std::unexpected(kept.error());
    auto fd = dir.open_file(name, O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    if (!fd) {
      last = fd.error();
      const int err = fd.error().raw_os_error();
      if (err == ELOOP || err == ENXIO || err == EISDIR) continue;
      return std::unexpected(last);
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(util::IoError::last());
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) continue;
    if (truncate && ::ftruncate(fd->get(), 0) != 0) return std::unexpected(util::IoError::last());
    return std::move(*fd);
  }
  return std::unexpected(last);
}

}  // namespace repo_copy_detail

namespace {

// The folder of a staging file given by path: a path through one of the
// node's own descriptors (DirFd::fd_path) starts at the folder that
// descriptor holds; any other starts at the folder above the path's parent,
// as configured. Every step after the start is taken without a link.
std::expected<util::DirFd, util::IoError> open_staging_folder(const fs::path& dir) {
  constexpr std::string_view kOwnDescriptors = "/proc/self/fd/";
  const std::string text = dir.lexically_normal().string();
  if (text.starts_with(kOwnDescriptors)) {
    const std::string_view rest = std::string_view(text).substr(kOwnDescriptors.size());
    const auto slash = rest.find('/');
    auto held = util::DirFd::open_trusted(fs::path(kOwnDescriptors) / std::string(rest.substr(0, slash)));
    if (!held || slash == std::string_view::npos || slash + 1 == rest.size()) return held;
    std::string_view below = rest.substr(slash + 1);
    while (below.ends_with('/')) below.remove_suffix(1);
    return held->open_dir(below);
  }
  auto entry = util::open_entry_parent(dir);
  if (!entry) return std::unexpected(entry.error());
  return entry->parent.open_dir(entry->name);
}

}  // namespace

namespace repo_copy_detail {

// The rule a staging directory's name is cleared by: its identity file,
// bound to it, proves it a writer's own; in a hub other nodes write, the
// folder and that file need only one owner (each node's uid as the server
// maps it).
LeftoverRule staging_rule(bool shared_origin) {
  return {.mark_name = std::string(kStagingRevisionFile), .beside = false, .shared_origin = shared_origin};
}

// Writes the identity file of the staging directory `made`, bound to it.
std::expected<void, util::IoError> mark_staging(const util::DirFd& made, std::string_view revision) {
  auto st = made.stat();
  if (!st) return std::unexpected(st.error());
  return write_staged_file(made, std::string(kStagingRevisionFile), bound_mark_text(revision, identity_of(*st)));
}

// Removes the folder the node made under `name` and holds open, by its
// identity: whatever another writer renamed onto the name meanwhile stays.
void remove_made(const util::DirFd& hub, std::string_view name, const util::DirFd& made) {
  if (const auto st = made.stat()) (void)remove_repository_at(hub, name, identity_of(*st));
}



// This node's staging directory of `revision` in a hub that other nodes
// write: its own earlier one whose identity names the revision, else a new
// one that shows under its name only with its identity in it. First the
// hub's stale entries go (other writers' staging directories of any
// revision, and this node's of other revisions, once `judge` finds them
// left; removals that never finished), then this node's other ones of the
// revision; each staging directory is taken aside before it is removed, so
// a writer that renames it into place at that moment never publishes it
// half removed.
std::expected<OwnedStaging, OriginCopyError> open_owned_staging(const util::DirFd& hub, std::string_view repo_dir_name,
                                                                const std::string& revision, const StagingOwner& owner,
                                                                const StaleJudge& judge,
                                                                CopyProgressObserver& observer) {
  const std::string own = owned_staging_prefix(repo_dir_name, revision, owner);
  sweep_mounted_origin_hub(hub, repo_dir_name, own, judge);
  // A fresh staging directory first: the owner it shows is this node's uid
  // as the server maps it, the only owner of a staging directory this node
  // resumes. Marked as it is made: should this node stop here, the sweep of
  // every writer knows the removal name for a leftover of a node's own.
  const std::string fresh = removal_reserved_name();
  auto made = hub.make_dirs(fresh, 0700);
  if (!made) return std::unexpected(OriginCopyError::context("create staging dir failed", made.error()));
  const auto made_st = made->stat();
  if (!made_st) {
    remove_made(hub, fresh, *made);
    return std::unexpected(OriginCopyError::context("create staging dir failed", made_st.error()));
  }
  if (auto ok = mark_staging(*made, revision); !ok) {
    remove_made(hub, fresh, *made);  // a leftover would only wait for the sweep
    return std::unexpected(OriginCopyError::context("write staging identity failed", ok.error()));
  }
  const uid_t mine = made_st->st_uid;
  auto names = list_names(hub);
  if (!names) {
    remove_made(hub, fresh, *made);
    return std::unexpected(OriginCopyError::context("reset stale staging dir failed", names.error()));
  }
  std::optional<std::pair<std::string, FolderIdentity>> resumed;
  for (const auto& name : *names) {
    if (!name.starts_with(own) || !is_revision_staging(name, repo_dir_name, revision)) continue;
    // A name with this node's prefix proves nothing: any writer of the hub
    // may rename another user's folder to it. Only a staging directory with
    // its bound identity is this node's to resume or remove.
    const auto look = look_at_leftover(hub, name, staging_rule(true));
    if (!look || look->kind != Leftover::Kind::Own) continue;
    // Its bytes become the repository: only a private one of this node's
    // uid is resumed. Another writer's folder and mark under this node's
    // prefix (the prefix is no secret) is left to the stale sweep.
    if (look->owner != mine || !look->private_folder) continue;
    if (!resumed && look->payload == revision) {
      resumed.emplace(name, look->identity);
      continue;
    }
    const std::string aside = removal_reserved_name();
    if (auto moved = hub.rename_to(name, hub, aside, RENAME_NOREPLACE); !moved) {
      if (moved.error().code() == std::errc::no_such_file_or_directory) continue;  // another writer took it first
      remove_made(hub, fresh, *made);
      return std::unexpected(OriginCopyError::context("reset stale staging dir failed", moved.error()));
    }
    if (auto removed = remove_repository_at(hub, aside, look->identity);
        !removed && removed.error().raw_os_error() != ESTALE && removed.error().raw_os_error() != ENOENT) {
      remove_made(hub, fresh, *made);
      return std::unexpected(OriginCopyError::context("reset stale staging dir failed", removed.error()));
    }
    observer.on_copy_event(static_cast<std::uint8_t>(CopyEvent::StagingReset), 0);
  }
  if (resumed) {
    remove_made(hub, fresh, *made);
    auto dir = open_repo_as(hub, resumed->first, resumed->second);
    if (!dir) return std::unexpected(OriginCopyError::context("create staging dir failed", dir.error()));
    return OwnedStaging{resumed->first, std::move(*dir)};
  }
  std::string name = owned_staging_name(repo_dir_name, revision, owner);
  if (auto moved = hub.rename_to(fresh, hub, name, RENAME_NOREPLACE); !moved) {
    remove_made(hub, fresh, *made);
    return std::unexpected(OriginCopyError::context("rename staged dir failed", moved.error()));
  }
  return OwnedStaging{std::move(name), std::move(*made)};
}

// The staging directory of a hub only this node writes (the primary cache):
// under its revision's name, kept when its identity names the revision,
// made afresh otherwise.
std::expected<OwnedStaging, OriginCopyError> open_revision_staging(const util::DirFd& hub, std::string staging_name,
                                                                   const std::string& revision,
                                                                   CopyProgressObserver& observer) {
  // Others may write this hub: a staging directory counts only when it and
  // its bound identity are the node's own (a writer's bytes are never
  // resumed, a FIFO there never read); the node's own of another revision is
  // removed by its identity; anything else at the name, another user's
  // folder renamed there included, is left as it is and the copy fails
  // saying so.
  const auto look = look_at_leftover(hub, staging_name, staging_rule(false));
  if (!look) return std::unexpected(OriginCopyError::context("reset stale staging dir failed", look.error()));
  const bool matches = look->kind == Leftover::Kind::Own && look->payload == revision;
  if (look->kind != Leftover::Kind::Absent && !matches) {
    if (auto removed = clear_leftover(hub, staging_name, *look); !removed)
      return std::unexpected(OriginCopyError::context("reset stale staging dir failed", removed.error()));
    observer.on_copy_event(static_cast<std::uint8_t>(CopyEvent::StagingReset), 0);
  }
  // The very folder found to be the node's, or a new one made by this call
  // at the name just cleared: never one swapped in since.
  auto made = matches ? open_repo_as(hub, staging_name, look->identity) : hub.make_new_private_dir(staging_name);
  if (!made) return std::unexpected(OriginCopyError::context("create staging dir failed", made.error()));
  if (auto ok = mark_staging(*made, revision); !ok) {
    return std::unexpected(OriginCopyError::context("write staging identity failed", ok.error()));
  }
  return OwnedStaging{std::move(staging_name), std::move(*made)};
}


// The hub of a destination: the folder above it as the caller's
// configuration names it, the hub itself without following a link (others
// may write that folder: a cache root shared with other users, a mounted
// origin), so that a hub swapped for a link never takes the copy's writes
// elsewhere. A hub where others may move entries gets no write at all.
std::expected<util::DirFd, OriginCopyError> open_hub(const fs::path& destination) {
  const fs::path hub_path = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
  if (auto safe = util::ensure_safe_root(hub_path); !safe) return std::unexpected(OriginCopyError::io(safe.error()));
  auto hub = open_hub_dir(hub_path);
  if (!hub) return std::unexpected(OriginCopyError::io(hub.error()));
  return std::move(*hub);
}

std::expected<void, util::IoError> write_staged_ref_at(const util::DirFd& staging, std::string_view revision) {
  auto refs = staging.make_dirs("refs");
  if (!refs) return std::unexpected(refs.error());
  if (auto written = write_staged_file(*refs, "main", revision); !written) return written;
  return staging.sync();
}

}  // namespace repo_copy_detail

fs::path repo_copy_staging_dir(const fs::path& destination, std::string_view revision) {
  fs::path out = destination;
  out += kStagingRevisionSuffixPrefix;
  out += std::string(revision);
  return out;
}

namespace {

// A part of a staging directory's name: never empty, never a ".".
std::string staging_name_part(std::string_view text) {
  std::string part;
  for (const char c : text.substr(0, 64)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    part += plain ? c : '_';
  }
  if (part.empty()) part = "_";
  return part;
}

}  // namespace

std::string owned_staging_prefix(std::string_view repo_dir_name, std::string_view revision,
                                 const StagingOwner& owner) {
  return fmt::format("{}{}{}.{}.{}.", repo_dir_name, kStagingRevisionSuffixPrefix, revision,
                     staging_name_part(owner.node_id), staging_name_part(owner.machine_id));
}

std::string owned_staging_name(std::string_view repo_dir_name, std::string_view revision,
                               const StagingOwner& owner) {
  return owned_staging_prefix(repo_dir_name, revision, owner) + util::random_hex(8) + std::string(kStagingSuffix);
}

bool is_revision_staging(std::string_view name, std::string_view repo_dir_name, std::string_view revision) {
  const std::string base = fmt::format("{}{}{}", repo_dir_name, kStagingRevisionSuffixPrefix, revision);
  return name == base || (name.starts_with(base) && name.substr(base.size()).starts_with('.'));
}

std::optional<std::string> read_staging_revision(const util::DirFd& staging, uid_t owner) {
  const std::string name(kStagingRevisionFile);
  // Looked at first, so that anything but a regular file is not even opened.
  const auto seen = staging.stat_at(name);
  if (!seen || !S_ISREG(seen->st_mode) || seen->st_uid != owner) return std::nullopt;
  const auto held = staging.open_file(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (!held) return std::nullopt;
  struct stat st {};
  if (::fstat(held->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner) return std::nullopt;
  char text[256];
  const ssize_t n = ::read(held->get(), text, sizeof text);
  if (n <= 0) return std::nullopt;
  auto mark = parse_node_mark(std::string_view(text, static_cast<std::size_t>(n)));
  if (mark.payload.empty()) return std::nullopt;
  return std::move(mark.payload);
}

fs::path referenced_copy_staging_dir(const fs::path& destination) {
  fs::path out = destination;
  out += kStagingSuffix;
  return out;
}

std::expected<int, util::IoError> open_staging_file(const fs::path& path, bool truncate) {
  // The file's folder is reached as a staging folder is: through the node's
  // own descriptor when the path starts at one, else from the folder above
  // its parent, the parent and the folder itself without a link. The file is
  // then opened, checked and (only then) emptied through that folder's
  // descriptor, so nothing a planted link leads to is ever removed or cut.
  auto dir = open_staging_folder(path.parent_path());
  if (!dir) return std::unexpected(dir.error());
  auto fd = open_staging_file_at(*dir, path.filename().string(), truncate);
  if (!fd) return std::unexpected(fd.error());
  return fd->release();
}

std::expected<void, util::IoError> sync_path(const fs::path& path, bool directory) {
  // Reached as the staging files are written: the folder holding the entry
  // without a link on the way, the entry itself without following a link and
  // without blocking (a FIFO put in a file's place never holds the flush).
  auto dir = open_staging_folder(path.parent_path());
  if (!dir) return std::unexpected(dir.error());
  const std::string name = path.filename().string();
  if (directory) {
    auto folder = dir->open_dir(name);
    if (!folder) return std::unexpected(folder.error());
    return folder->sync();
  }
  auto fd = dir->open_file(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(util::IoError::last());
  if (!S_ISREG(st.st_mode)) return std::unexpected(util::IoError::from_errno(EINVAL));
  if (::fsync(fd->get()) != 0) return std::unexpected(util::IoError::last());
  return {};
}

std::expected<void, util::IoError> write_staged_ref(const fs::path& staging, std::string_view revision) {
  auto parent = open_hub_dir(staging.parent_path());
  if (!parent) return std::unexpected(parent.error());
  auto dir = parent->open_dir(staging.filename().string());
  if (!dir) return std::unexpected(dir.error());
  return write_staged_ref_at(*dir, revision);
}

std::expected<void, util::IoError> write_staged_file(const util::DirFd& dir, const std::string& name,
                                                     std::string_view data) {
  const std::string temporary = "." + name + std::string(kStagedFileTempSuffix);
  if (auto removed = dir.unlink_file(temporary); !removed && removed.error().raw_os_error() != ENOENT)
    return removed;
  auto fd = dir.open_file(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (!fd) return std::unexpected(fd.error());
  auto written = util::write_all(fd->get(), data);
  if (written && ::fsync(fd->get()) != 0) written = std::unexpected(util::IoError::last());
  if (written) written = dir.rename_to(temporary, dir, name);
  if (!written) {
    (void)dir.unlink_file(temporary);
    return written;
  }
  return dir.sync();
}

std::expected<void, util::IoError> write_staged_ref(const util::DirFd& staging, std::string_view revision) {
  return write_staged_ref_at(staging, revision);
}

}  // namespace tlvn::cache
