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

namespace {

// A file or link the destination already holds as staged: the same kind,
// the same size, the same target.
bool equal_entries(const util::DirFd& from, const util::DirFd& to, const std::string& name, const struct stat& st,
                   const struct stat& held) {
  if (S_ISREG(st.st_mode) && S_ISREG(held.st_mode)) return st.st_size == held.st_size;
  if (S_ISLNK(st.st_mode) && S_ISLNK(held.st_mode)) {
    const auto staged = link_text_at(from, name);
    const auto kept = link_text_at(to, name);
    return staged && kept && *staged == *kept;
  }
  return false;
}

// A refusal of the door (a folder of another owner) as the operator reads
// it; any other failure as the system error it is.
OriginCopyError refused(const util::IoError& error) {
  if (error.raw_os_error() == EPERM) return OriginCopyError::text(error.display());
  return OriginCopyError::io(error);
}

// The entries of staged directory `from` join those of `to`: an entry
// missing there is moved in, directories on both sides are joined, an equal
// file or link is left as the destination holds it, an unequal one is
// replaced by a rename; nothing of `to` is removed. `to` is flushed when
// anything of it changed.
std::expected<void, OriginCopyError> merge_dir(const util::DirFd& from, const util::DirFd& to, uid_t owner,
                                               const fs::path& relative, bool replace, std::string_view except = {}) {
  auto names = list_names(from);
  if (!names) return std::unexpected(OriginCopyError::io(names.error()));
  bool changed = false;
  for (const auto& name : *names) {
    if (name == except) continue;
    // The staging directory's mark is never part of the repository: it
    // stays with the staging directory, which goes by its identity.
    if (relative.empty() && name == kStagingRevisionFile) continue;
    auto st = from.stat_at(name);
    if (!st) return std::unexpected(OriginCopyError::io(st.error()));
    auto held = to.stat_at(name);
    if (!held) {
      if (held.error().raw_os_error() != ENOENT) return std::unexpected(OriginCopyError::io(held.error()));
      if (auto moved = from.rename_to(name, to, name, RENAME_NOREPLACE); !moved)
        return std::unexpected(OriginCopyError::context("publish staged entry failed", moved.error()));
      changed = true;
      continue;
    }
    const bool dir = S_ISDIR(st->st_mode);
    if (dir && S_ISDIR(held->st_mode)) {
      auto inner_from = from.open_dir(name);
      if (!inner_from) return std::unexpected(OriginCopyError::io(inner_from.error()));
      // The destination's blobs/, snapshots/ and the folders below them take
      // entries only while they are the writer's own.
      auto inner_to = open_own_folder(to, name, owner);
      if (!inner_to) return std::unexpected(refused(inner_to.error()));
      if (auto ok = merge_dir(*inner_from, *inner_to, owner, relative / name, replace); !ok) return ok;
      continue;
    }
    if (dir || S_ISDIR(held->st_mode)) {
      return std::unexpected(OriginCopyError::text(fmt::format(
          "publish conflict: destination entry {} is not of the staged kind", (relative / name).string())));
    }
    if (!replace && equal_entries(from, to, name, *st, *held)) continue;
    if (auto moved = from.rename_to(name, to, name); !moved)
      return std::unexpected(OriginCopyError::context("publish staged entry failed", moved.error()));
    changed = true;
  }
  if (changed) {
    if (auto ok = to.sync(); !ok) return std::unexpected(OriginCopyError::io(ok.error()));
  }
  return {};
}

}  // namespace

namespace repo_copy_detail {

// Puts the staged repository the node holds at `staging` (the entry
// `staging_name` of `hub`) in place under `name`. The folder itself is
// published when nothing stands there: opened to readers through its own
// descriptor, renamed, and found under the new name (rename_held_folder).
// Otherwise it joins the folder standing there, which must be the writer's
// own (the uid the staging folder shows: on a shared origin, the node's uid
// as the server maps it); another's is left as it is and named.
std::expected<void, OriginCopyError> publish_staged_at(const util::DirFd& hub, const std::string& staging_name,
                                                       const util::DirFd& staging, const std::string& name) {
  const auto staged = staging.stat();
  if (!staged) return std::unexpected(OriginCopyError::io(staged.error()));
  const uid_t owner = staged->st_uid;
  // Readable by the users of the cache once in place, whatever the staging
  // directory's own mode while it was built.
  if (::fchmod(staging.get(), 0755) != 0) return std::unexpected(OriginCopyError::io(util::IoError::last()));
  auto moved = rename_held_folder(hub, staging_name, staging, hub, name);
  if (moved) {
    // The staging directory kept its mark until now, so that a publish that
    // failed or never ran leaves a folder the node still proves its own.
    // The published folder keeps the staging directory's identity, to which
    // the mark is bound: it goes now, through the folder's own descriptor
    // (whatever name a writer of the hub gives the folder meanwhile), and a
    // failure says so rather than leave a repository that a rename onto a
    // staging name would make removable.
    if (auto removed = staging.unlink_file(kStagingRevisionFile); !removed && removed.error().raw_os_error() != ENOENT)
      return std::unexpected(OriginCopyError::context("remove staging identity failed", removed.error()));
    if (auto ok = staging.sync(); !ok) return std::unexpected(OriginCopyError::io(ok.error()));
    if (auto ok = hub.sync(); !ok) return std::unexpected(OriginCopyError::io(ok.error()));
    return {};
  }
  // Still the staging directory: private again, so that the node proves it
  // its own and clears it next time (an open one is never taken); only its
  // entries move from here on.
  (void)::fchmod(staging.get(), 0700);
  if (moved.error().raw_os_error() != EEXIST)
    return std::unexpected(OriginCopyError::context("rename staged dir failed", moved.error()));
  // Something stands under the name (another writer may have made it meanwhile): join it.
  auto held = open_own_folder(hub, name, owner);
  if (!held) {
    if (held.error().raw_os_error() == ENOTDIR || held.error().raw_os_error() == ELOOP)
      return std::unexpected(OriginCopyError::text("publish conflict: destination is not a directory"));
    return std::unexpected(refused(held.error()));
  }
  // Content first, refs/ only once the revision's files are all on stable
  // storage: readers take a revision only from refs/main.
  if (auto ok = merge_dir(staging, *held, owner, "", false, "refs"); !ok) return ok;
  auto refs_there = staging.exists("refs");
  if (!refs_there) return std::unexpected(OriginCopyError::io(refs_there.error()));
  if (*refs_there) {
    auto refs = staging.open_dir("refs");
    if (!refs) return std::unexpected(OriginCopyError::io(refs.error()));
    auto held_refs = open_own_folder(*held, "refs", owner, true);
    if (!held_refs) return std::unexpected(refused(held_refs.error()));
    if (auto ok = merge_dir(*refs, *held_refs, owner, "refs", true); !ok) return ok;
  }
  // What is left is what the destination already held alike; it goes by
  // the identity of the staging directory merged, so a folder a writer of
  // the hub renamed onto its name meanwhile stays as it is.
  if (auto removed = remove_repository_at(hub, staging_name, identity_of(*staged));
      !removed && removed.error().raw_os_error() != ESTALE && removed.error().raw_os_error() != ENOENT)
    return std::unexpected(OriginCopyError::context("remove staging dir failed", removed.error()));
  if (auto ok = hub.sync(); !ok) return std::unexpected(OriginCopyError::io(ok.error()));
  return {};
}

}  // namespace repo_copy_detail

std::expected<void, OriginCopyError> publish_staged_repo(const util::DirFd& hub, const std::string& staging_name,
                                                         const util::DirFd& staging, const std::string& name) {
  return publish_staged_at(hub, staging_name, staging, name);
}

}  // namespace tlvn::cache
