#include "cache/plan_staging_sweep.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "cache/cache_names.hpp"
#include "cache/directory_size.hpp"
#include "cache/hub_layout.hpp"
#include "cache/repo_state.hpp"
#include "cache/unique_names.hpp"
#include "core/log.hpp"
#include "util/dir_names.hpp"
#include "util/safe_root.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::cache {

namespace {

namespace fs = std::filesystem;

const log::Logger kPlanStagingSweepLog("cache.staging_sweep");

std::int64_t staging_time_millis(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + static_cast<std::int64_t>(t.tv_nsec) / 1'000'000;
}

bool same_staging_entry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A folder as the staging makes it: the node's own, writable by nobody else.
bool is_node_staging_folder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The folder `name` of `parent`, no link followed, when it is the node's own.
std::optional<util::DirFd> open_node_staging_folder(const util::DirFd& parent, const std::string& name) {
  auto opened = parent.open_dir(name);
  if (!opened) return std::nullopt;
  const auto st = opened->stat();
  if (!st || !is_node_staging_folder(*st)) return std::nullopt;
  return std::move(*opened);
}

// The newest modification time of the folder open at `dir_fd` and of every
// entry below it (links themselves, never followed), in milliseconds.
std::int64_t newest_staging_time_at(int dir_fd) {
  struct stat self {};
  if (::fstat(dir_fd, &self) != 0) return 0;
  std::int64_t newest = staging_time_millis(self.st_mtim);
  const auto names = util::dir_names_at(dir_fd);
  if (!names) return newest;
  for (const auto& name : *names) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      util::UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) newest = std::max(newest, newest_staging_time_at(sub.get()));
    } else {
      newest = std::max(newest, staging_time_millis(st.st_mtim));
    }
  }
  return newest;
}

struct StagingAges {
  std::int64_t now_ms;
  std::int64_t max_age_ms;
  [[nodiscard]] bool stale(std::int64_t newest_ms) const { return now_ms - newest_ms >= max_age_ms; }
};

// A staging folder taken out of the way: its removal name and the identity
// of the folder found the node's own.
struct TakenStaging {
  std::string name;
  FolderIdentity identity;
};

// Takes the staging folder `name` of `repo` out of the way when it is stale
// and nobody holds it: renamed under the lock to a removal name of `repo`.
std::optional<TakenStaging> take_stale_staging_folder(const util::DirFd& repo, const std::string& name,
                                                     const StagingAges& ages) {
  auto folder = open_node_staging_folder(repo, name);
  if (!folder) return std::nullopt;
  // Looked at first without the lock: a live stage's folder is passed by
  // without ever keeping it from its lock.
  if (!ages.stale(newest_staging_time_at(folder->get()))) return std::nullopt;
  if (::flock(folder->get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  // A stage that took and let go of the folder since stamped its time.
  const auto locked = folder->stat();
  const auto at_name = repo.stat_at(name);
  if (!locked || !at_name || !same_staging_entry(*locked, *at_name) ||
      !ages.stale(staging_time_millis(locked->st_mtim))) {
    return std::nullopt;
  }
  std::string removing = removal_reserved_name();
  if (!repo.rename_to(name, repo, removing, RENAME_NOREPLACE)) return std::nullopt;
  return TakenStaging{std::move(removing), identity_of(*locked)};
}

// Removes the entry `name` of `repo` (a staging folder renamed for removal),
// the folder `taken` found the node's own and no other, and adds what it
// held to `swept`.
void remove_taken_staging(const util::DirFd& repo, const TakenStaging& taken, const std::string& label,
                          PlanStagingSweep& swept) {
  const std::string& name = taken.name;
  std::uint64_t bytes = 0;
  if (auto folder = open_repo_as(repo, name, taken.identity)) bytes = directory_size_bytes_at(*folder);
  if (auto removed = remove_repository_at(repo, name, taken.identity); !removed) {
    kPlanStagingSweepLog.warn("could not remove a stale partial staging",
                              {{"path", (repo.path() / name).string()}, {"error", removed.error().display()}});
    return;
  }
  swept.removed.push_back(label);
  swept.bytes += bytes;
}

void sweep_staging_repo_folder(const util::DirFd& staging_root, const std::string& repo_name, const StagingAges& ages,
                               PlanStagingSweep& swept) {
  auto repo = open_node_staging_folder(staging_root, repo_name);
  if (!repo) return;
  const auto names = util::dir_names_at(repo->get());
  if (!names) return;
  for (const auto& name : *names) {
    if (name.starts_with(kRemovingPrefix)) {
      // What an earlier pass renamed for removal and was cut from removing.
      if (const auto st = repo->stat_at(name); st && is_node_staging_folder(*st)) {
        remove_taken_staging(*repo, TakenStaging{name, identity_of(*st)}, repo_name + "/" + name, swept);
      }
      continue;
    }
    if (!is_revision(name)) continue;
    if (const auto taken = take_stale_staging_folder(*repo, name, ages)) {
      remove_taken_staging(*repo, *taken, repo_name + "/" + name, swept);
    }
  }
  // A repository folder that no stage has used for as long goes too; one a
  // stage is filling holds its revision's folder, so it is not empty.
  if (const auto left = util::dir_names_at(repo->get()); left && left->empty()) {
    const auto st = repo->stat();
    if (st && ages.stale(staging_time_millis(st->st_mtim)))
      (void)::unlinkat(staging_root.get(), repo_name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

std::int64_t newest_staging_time_millis(const util::DirFd& folder) { return newest_staging_time_at(folder.get()); }

std::expected<util::DirFd, util::IoError> hold_plan_staging(const util::DirFd& parent, std::string_view revision,
                                                            std::int64_t now_unix_millis) {
  auto folder = parent.make_private_dirs(revision);
  if (!folder) return std::unexpected(folder.error());
  if (::flock(folder->get(), LOCK_SH | LOCK_NB) != 0) return std::unexpected(util::IoError::last());
  const auto held = folder->stat();
  if (!held) return std::unexpected(held.error());
  const auto at_name = parent.stat_at(revision);
  if (!at_name) return std::unexpected(at_name.error());
  if (!same_staging_entry(*held, *at_name)) return std::unexpected(util::IoError::from_errno(ESTALE));
  // The age of a staging counts from the last stage that used it, not from
  // the last byte a stage wrote into it.
  const std::int64_t now = std::max<std::int64_t>(now_unix_millis, 0);
  struct timespec stamp {};
  stamp.tv_sec = static_cast<time_t>(now / 1000);
  stamp.tv_nsec = static_cast<long>(now % 1000) * 1'000'000;
  const std::array<struct timespec, 2> times{stamp, stamp};
  if (::futimens(folder->get(), times.data()) != 0) return std::unexpected(util::IoError::last());
  return folder;
}

PlanStagingSweep sweep_stale_plan_stagings(const fs::path& root, std::int64_t now_unix_millis,
                                           std::chrono::seconds max_age) {
  PlanStagingSweep swept;
  // Where others may move entries nothing is swept; the start's log says why.
  if (!util::check_safe_root(join_hub_dir(root))) return swept;
  auto hub = open_hub_dir(join_hub_dir(root));
  if (!hub) return swept;
  auto staging_root = open_node_staging_folder(*hub, std::string(kPlannedStagingDir));
  if (!staging_root) return swept;
  const auto names = util::dir_names_at(staging_root->get());
  if (!names) return swept;
  const StagingAges ages{now_unix_millis, std::chrono::duration_cast<std::chrono::milliseconds>(max_age).count()};
  for (const auto& name : *names) {
    if (name.starts_with(kRepoDirPrefix)) sweep_staging_repo_folder(*staging_root, name, ages, swept);
  }
  if (!swept.removed.empty()) {
    kPlanStagingSweepLog.info("removed partial stagings untouched for the partial staging age",
                              {{"root", root.string()},
                               {"count", std::to_string(swept.removed.size())},
                               {"bytes", std::to_string(swept.bytes)}});
  }
  return swept;
}

}  // namespace tlvn::cache
