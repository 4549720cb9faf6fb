#include "cache/repo_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "cache/cache_audit.hpp"
#include "cache/cache_names.hpp"
#include "cache/hub_layout.hpp"
#include "cache/ownership_marker.hpp"
#include "util/dir_names.hpp"
#include "util/text.hpp"

namespace tlvn::cache {

namespace fs = std::filesystem;

FolderIdentity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<std::string> read_node_marker_text(const util::DirFd& hub, std::string_view marker_name,
                                                 std::size_t max_bytes) {
  return util::read_regular_file_at(hub, marker_name, max_bytes, ::geteuid());
}

std::expected<util::DirFd, util::IoError> open_repo_as(const util::DirFd& hub, std::string_view name,
                                                       const FolderIdentity& planned) {
  auto repo = hub.open_dir(name);
  if (!repo) return repo;
  auto st = repo->stat();
  if (!st) return std::unexpected(st.error());
  if (identity_of(*st) != planned) return std::unexpected(util::IoError::from_errno(ESTALE));
  return repo;
}

std::expected<void, util::IoError> remove_repository_at(const util::DirFd& hub, std::string_view name,
                                                        const FolderIdentity& planned) {
  auto repo = open_repo_as(hub, name, planned);
  if (!repo) return std::unexpected(repo.error());
  // The content goes through the folder's own descriptor: whatever is renamed
  // onto the name from now on is not this folder and keeps what it holds.
  auto names = util::dir_names_at(repo->get());
  if (!names) return std::unexpected(util::IoError::from_errno(names.error()));
  for (const auto& entry : *names)
    if (auto removed = repo->remove_tree(entry); !removed) return removed;
  // The name goes only while it still holds the emptied folder; one swapped
  // in at the last moment is not empty, and rmdir refuses it.
  const auto st = hub.stat_at(name);
  if (!st) return std::unexpected(st.error());
  if (!S_ISDIR(st->st_mode) || identity_of(*st) != planned) return std::unexpected(util::IoError::from_errno(ESTALE));
  const std::string text(name);
  if (::unlinkat(hub.get(), text.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(util::IoError::last());
  return {};
}

std::string bound_mark_text(std::string_view payload, const FolderIdentity& folder) {
  return fmt::format("{}\nbound {} {}\n", payload, folder.dev, folder.ino);
}

NodeMark parse_node_mark(std::string_view text) {
  NodeMark out;
  const auto end = text.find('\n');
  out.payload = std::string(util::trim(text.substr(0, end)));
  if (end == std::string_view::npos) return out;
  const std::string rest(util::trim(text.substr(end + 1)));
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  char tail = 0;
  if (std::sscanf(rest.c_str(), "bound %llu %llu%c", &dev, &ino, &tail) == 2)
    out.bound = FolderIdentity{static_cast<std::uint64_t>(dev), static_cast<std::uint64_t>(ino)};
  return out;
}

namespace {

constexpr std::size_t kMarkMaxBytes = 4096;

// The mark of the folder `dir` (`name` of `hub`) as `rule` places it, when a
// regular file of `owner`.
std::optional<std::string> mark_text(const util::DirFd& hub, const util::DirFd& dir, const LeftoverRule& rule,
                                     uid_t owner) {
  return util::read_regular_file_at(rule.beside ? hub : dir, rule.mark_name, kMarkMaxBytes, owner);
}

}  // namespace

std::expected<Leftover, util::IoError> look_at_leftover(const util::DirFd& hub, std::string_view name,
                                                        const LeftoverRule& rule) {
  Leftover out;
  const auto st = hub.stat_at(name);
  if (!st) {
    if (st.error().raw_os_error() == ENOENT) return out;
    return std::unexpected(st.error());
  }
  out.identity = identity_of(*st);
  out.owner = st->st_uid;
  if (S_ISLNK(st->st_mode)) {
    out.kind = Leftover::Kind::Link;
    return out;
  }
  out.kind = Leftover::Kind::Foreign;
  if (!S_ISDIR(st->st_mode)) return out;
  // What counts is the folder the descriptor holds: one swapped in since the
  // stat is another's until looked at itself.
  auto dir = open_repo_as(hub, name, out.identity);
  if (!dir) return out;
  const auto held = dir->stat();
  if (!held) return out;
  const uid_t node = ::geteuid();
  const bool node_folder = held->st_uid == node;
  out.private_folder = (held->st_mode & 077) == 0;
  if (!rule.shared_origin && !node_folder) return out;
  // The node makes its staging folders private and opens each to readers no
  // later than the rename that publishes it: a repository is never private,
  // so no mark beside or inside it (one stolen and put back, or left by a
  // publish cut short) makes it removable once renamed onto a staging name.
  if (!rule.shared_origin && !out.private_folder) return out;
  std::optional<std::string> text = mark_text(hub, *dir, rule, held->st_uid);
  if (!text && rule.shared_origin && !node_folder) {
    // This node's mark on a folder another uid made (a removal it took aside).
    text = mark_text(hub, *dir, rule, node);
  }
  if (!text) return out;
  // Only a mark bound to this very folder speaks for it. One without a
  // binding (an older build's, or any other file of the node's a writer of
  // the hub renamed to the mark's name: a marker, a lock) proves nothing,
  // whatever the folder's mode: the entry is refused and named.
  const NodeMark mark = parse_node_mark(*text);
  if (!mark.bound || mark.bound->ino != out.identity.ino) return out;
  if (!rule.shared_origin && mark.bound->dev != out.identity.dev) return out;
  out.kind = Leftover::Kind::Own;
  out.payload = mark.payload;
  return out;
}

util::IoError foreign_entry_error(const util::DirFd& hub, std::string_view name, uid_t owner) {
  return util::IoError(
      std::make_error_code(std::errc::file_exists),
      fmt::format("{} is not this node's own (owner uid {}, no mark of the node bound to it): it is left as it is; "
                  "move it out of the hub or remove it, then retry",
                  util::lossy_utf8((hub.path() / std::string(name)).string()), owner));
}

std::expected<void, util::IoError> clear_leftover(const util::DirFd& hub, std::string_view name,
                                                  const Leftover& look) {
  switch (look.kind) {
    case Leftover::Kind::Absent:
      return {};
    case Leftover::Kind::Link: {
      // Only a link goes: unlinkat of a folder swapped in fails (EISDIR).
      auto removed = hub.unlink_file(name);
      if (!removed && removed.error().raw_os_error() != ENOENT) return removed;
      return {};
    }
    case Leftover::Kind::Own: {
      auto removed = remove_repository_at(hub, name, look.identity);
      if (removed || removed.error().raw_os_error() == ENOENT) return {};
      if (removed.error().raw_os_error() == ESTALE) return std::unexpected(foreign_entry_error(hub, name, look.owner));
      return removed;
    }
    case Leftover::Kind::Foreign:
      break;
  }
  return std::unexpected(foreign_entry_error(hub, name, look.owner));
}

std::expected<void, util::IoError> clear_own_leftover(const util::DirFd& hub, std::string_view name,
                                                      const LeftoverRule& rule) {
  auto look = look_at_leftover(hub, name, rule);
  if (!look) return std::unexpected(look.error());
  return clear_leftover(hub, name, *look);
}

util::IoError not_own_folder_error(const util::DirFd& dir, std::string_view name, uid_t owner, uid_t mine) {
  return util::IoError(
      std::make_error_code(std::errc::operation_not_permitted),
      fmt::format("{} belongs to uid {}, not to this node's uid {}: the node writes only into folders of its own, so "
                  "it is left as it is; move it out of the hub or remove it, then retry",
                  util::lossy_utf8((dir.path() / std::string(name)).string()), owner, mine));
}

std::expected<util::DirFd, util::IoError> open_own_folder(const util::DirFd& dir, std::string_view rel, uid_t owner,
                                                          bool make, mode_t mode) {
  std::optional<util::DirFd> current;
  std::string_view rest = rel;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view step = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    const util::DirFd& parent = current ? *current : dir;
    auto next = make ? parent.make_dirs(step, mode) : parent.open_dir(step);
    if (!next) return next;
    const auto st = next->stat();
    if (!st) return std::unexpected(st.error());
    if (st->st_uid != owner) return std::unexpected(not_own_folder_error(parent, step, st->st_uid, owner));
    current.emplace(std::move(*next));
  }
  if (!current) return std::unexpected(util::IoError::from_errno(EINVAL));
  return std::move(*current);
}

std::expected<void, util::IoError> rename_held_folder(const util::DirFd& from, std::string_view from_name,
                                                      const util::DirFd& held, const util::DirFd& to,
                                                      std::string_view to_name) {
  const auto mine = held.stat();
  if (!mine) return std::unexpected(mine.error());
  const FolderIdentity folder = identity_of(*mine);
  const auto there = from.stat_at(from_name);
  if (!there) return std::unexpected(there.error());
  if (!S_ISDIR(there->st_mode) || identity_of(*there) != folder)
    return std::unexpected(util::IoError::from_errno(ESTALE));
  if (g_before_held_rename) g_before_held_rename(from, from_name);
  if (auto moved = from.rename_to(from_name, to, to_name, RENAME_NOREPLACE); !moved) return moved;
  const auto landed = to.stat_at(to_name);
  if (landed && S_ISDIR(landed->st_mode) && identity_of(*landed) == folder) return {};
  // Whatever took the staging name between the look and the rename went
  // under the published name instead: it goes back, and nothing is written
  // through it.
  (void)to.rename_to(to_name, from, from_name, RENAME_NOREPLACE);
  return std::unexpected(util::IoError::from_errno(ESTALE));
}

bool folder_named_by_census(const util::DirFd& hub, const FolderIdentity& folder,
                            const std::vector<std::string>& census) {
  if (census.empty()) return false;
  const auto names = util::dir_names_at(hub.get());
  if (!names) return true;
  for (const auto& name : *names) {
    if (!name.starts_with(kRepoDirPrefix) || !name.ends_with(kOwnershipMarkerSuffix)) continue;
    const auto marker =
        read_ownership_marker_at(hub, std::string_view(name).substr(0, name.size() - kOwnershipMarkerSuffix.size()));
    if (!marker || !marker->bound || *marker->bound != folder) continue;
    if (repo_in_use_by_workloads(hf_repo_dir_name(marker->repo), census)) return true;
  }
  return false;
}

RepoState inspect_repository(const util::DirFd& hub, std::string_view repo_dir_name) {
  RepoState out;
  const auto st = hub.stat_at(repo_dir_name);
  out.present = st.has_value();
  std::optional<util::DirFd> repo;
  if (st && S_ISDIR(st->st_mode)) {
    if (auto opened = hub.open_dir(repo_dir_name)) {
      if (const auto held = opened->stat()) {
        out.directory = true;
        out.identity = identity_of(*held);
        out.folder_uid = held->st_uid;
        repo.emplace(std::move(*opened));
      }
    }
  }
  const auto id = hf_cache_dir_to_repo_id(repo_dir_name);
  if (const auto marker = read_ownership_marker_at(hub, repo_dir_name); marker && id && marker->repo == *id) {
    if (out.directory) {
      out.owned = marker->bound ? *marker->bound == out.identity : out.folder_uid == ::geteuid();
      out.owned_unbound = out.owned && !marker->bound;
    } else {
      // A claim made before the folder: the node's while nothing stands there.
      out.owned = !out.present;
      out.owned_unbound = out.owned && !marker->bound;
    }
  }
  if (repo) {
    out.revision = read_repo_revision_at(*repo);
    out.complete = out.revision && open_repo_snapshot(*repo, "snapshots/" + *out.revision).has_value();
  }
  return out;
}

RepoState inspect_repository(const fs::path& repo_dir) {
  auto entry = util::open_entry_parent(repo_dir);
  if (!entry) return {};
  return inspect_repository(entry->parent, entry->name);
}

}  // namespace tlvn::cache
