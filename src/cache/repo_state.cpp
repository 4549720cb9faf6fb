#include "cache/repo_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "cache/cache_audit.hpp"
#include "cache/cache_names.hpp"
#include "cache/hub_layout.hpp"
#include "cache/ownership_marker.hpp"
#include "util/dir_names.hpp"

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
