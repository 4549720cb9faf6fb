#include "cache/own_copies.hpp"

#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cache/cache_names.hpp"
#include "cache/hub_layout.hpp"
#include "cache/repo_state.hpp"
#include "core/log.hpp"
#include "util/dir_names.hpp"
#include "util/safe_root.hpp"

namespace tlvn::cache {

namespace {

namespace fs = std::filesystem;

const log::Logger kOwnCopiesLog("cache.own_copies");

// ROOT/hub/.tlvn-own-copies/hub below the hub's descriptor.
std::string own_copies_hub_rel() { return fmt::format("{}/{}", kOwnCopiesRoot, kHubDir); }

// The staging folder of a copy into the node's own copies' hub
// (REPO.staging-tmp): the only kind of folder a copy makes there.
bool is_copy_staging_name(std::string_view name) {
  return name.starts_with(kRepoDirPrefix) && name.ends_with(kStagingSuffix) &&
         name.size() > kRepoDirPrefix.size() + kStagingSuffix.size();
}

// Whether nobody but the node's uid may make or move an entry of `hub`: its
// own folder, writable by nobody else. The gate lets a hub writable by others
// with the sticky bit through; this one is the node's alone only without it.
bool only_node_writes(const util::DirFd& hub) {
  const auto st = hub.stat();
  return st && st->st_uid == ::geteuid() && (st->st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether `look` is a copy's leftover of the node's in its own copies' hub:
// marked as its own, or, where only the node writes, a private folder of the
// node's uid that a copy stopped before it wrote the folder's identity (only
// the node makes entries there, and a copy makes its folders private).
bool is_own_copy_leftover(const Leftover& look, bool node_only_hub) {
  if (look.kind == Leftover::Kind::Own) return true;
  return node_only_hub && look.kind == Leftover::Kind::Foreign && look.owner == ::geteuid() && look.private_folder;
}

}  // namespace

fs::path own_copies_hub(const fs::path& hub) { return join_hub_dir(hub / std::string(kOwnCopiesRoot)); }

std::expected<util::DirFd, util::IoError> open_own_copies_hub(const fs::path& hub) {
  auto opened = open_hub_dir(hub);
  if (!opened) return std::unexpected(opened.error());
  return open_own_folder(*opened, own_copies_hub_rel(), ::geteuid());
}

std::vector<CacheRepoEntry> scan_node_repositories(const fs::path& hub) {
  std::vector<CacheRepoEntry> out = scan_cache_repositories(hub);
  if (const auto own = open_own_copies_hub(hub)) {
    auto copies = scan_cache_repositories_at(*own, own_copies_hub(hub));
    out.insert(out.end(), std::make_move_iterator(copies.begin()), std::make_move_iterator(copies.end()));
  }
  return out;
}

bool is_scanned_repository_folder(const CacheRepoEntry& entry) {
  const auto at = util::open_entry_parent(entry.path);
  if (!at) return false;
  const auto st = at->parent.stat_at(at->name);
  return st && S_ISDIR(st->st_mode) && identity_of(*st) == entry.identity;
}

namespace {

// Removes from `hub` each copy's leftover of the node's among the names
// `wanted` picks that no copy holds, adding its name to `removed`.
template <typename Wanted>
void sweep_copy_leftovers(const util::DirFd& hub, Wanted wanted, std::vector<std::string>& removed) {
  const auto names = util::dir_names_at(hub.get());
  if (!names) return;
  const LeftoverRule rule{.mark_name = std::string(kStagingRevisionFile), .beside = false};
  const bool node_only_hub = only_node_writes(hub);
  for (const auto& name : *names) {
    if (!wanted(name)) continue;
    const auto look = look_at_leftover(hub, name, rule);
    if (!look || !is_own_copy_leftover(*look, node_only_hub)) continue;
    auto folder = open_repo_as(hub, name, look->identity);
    if (!folder) continue;
    // A copy at work holds its staging folder to its end.
    if (::flock(folder->get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (g_after_own_copy_staging_held) g_after_own_copy_staging_held(hub, name);
    // Only the folder held: a new copy may have cleared the name and made its
    // own staging folder there since the look, and that one is at work.
    if (auto cleared = remove_repository_at(hub, name, look->identity); !cleared) {
      const int err = cleared.error().raw_os_error();
      if (err != ESTALE && err != ENOENT)
        kOwnCopiesLog.warn("could not remove a partial own copy",
                           {{"path", (hub.path() / name).string()}, {"error", cleared.error().display()}});
      continue;
    }
    removed.push_back(name);
  }
}

}  // namespace

std::vector<std::string> sweep_own_copy_stagings(const fs::path& root) {
  std::vector<std::string> removed;
  const fs::path hub_path = join_hub_dir(root);
  // Where others may move entries nothing is swept; the start's log says why.
  if (!util::check_safe_root(hub_path)) return removed;
  const auto is_removal_name = [](const std::string& name) { return name.starts_with(kRemovingPrefix); };
  // A copy makes its staging folder under a removal name first.
  if (const auto hub = open_own_copies_hub(hub_path)) {
    sweep_copy_leftovers(
        *hub, [&](const std::string& name) { return is_copy_staging_name(name) || is_removal_name(name); }, removed);
  }
  // A copy into the hub itself (from a read-only root) does the same there; its
  // staging name is cleared by the next copy of the model, a removal name by
  // nothing else.
  if (const auto hub = open_hub_dir(hub_path)) sweep_copy_leftovers(*hub, is_removal_name, removed);
  if (!removed.empty())
    kOwnCopiesLog.info("removed partial own copies that stopped stagings left",
                       {{"root", root.string()}, {"count", std::to_string(removed.size())}});
  return removed;
}

}  // namespace tlvn::cache
