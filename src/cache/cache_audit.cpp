#include "cache/cache_audit.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <set>
#include <system_error>

#include "cache/cache_names.hpp"
#include "cache/cache_scans.hpp"
#include "cache/folder_policy.hpp"
#include "cache/hub_layout.hpp"
#include "cache/origin/model_origin.hpp"
#include "cache/origin/shared_origin.hpp"
#include "cache/own_copies.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/private_model_metadata.hpp"
#include "cache/publication.hpp"
#include "cache/purge.hpp"
#include "cache/repo_state.hpp"
#include "cache/storage_status.hpp"
#include "cache/watch_suppression.hpp"
#include "cache/weights_verification.hpp"
#include "util/confined_dir.hpp"
#include "util/dir_names.hpp"
#include "util/text.hpp"

namespace tlvn::cache {

namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

constexpr std::uint64_t kAuditU64Max = std::numeric_limits<std::uint64_t>::max();
// Deeper folders in a snapshot are left alone by a group deletion; no model
// repository comes near it.
constexpr std::size_t kMaxGroupWalkDepth = 128;

std::uint64_t audit_add(std::uint64_t a, std::uint64_t b) { return a > kAuditU64Max - b ? kAuditU64Max : a + b; }

fs::path canonical_or_as_written(const fs::path& p) {
  std::error_code ec;
  auto real = fs::canonical(p, ec);
  return ec ? p : real;
}

bool policy_allows(const fs::path& p) {
  return evaluate_cache_folder_policy(p.string()).outcome == CacheFolderPolicy::Allowed;
}

std::uint32_t owner_uid(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_uid : 0;
}


// Both markers beside a repository, and a verification marker's temporary
// file that a crash left: none of them may outlive its files, or a later
// staging of the same repository could take a stale one for its own.
void remove_markers(const util::DirFd& hub, const std::string& name) {
  remove_ownership_marker_at(hub, name);
  (void)hub.unlink_file(name + std::string(kVerificationMarkerSuffix));
  (void)hub.unlink_file(name + std::string(kVerificationMarkerTempSuffix));
}

// The checks every deletion of an owned repository makes, with the coded
// texts, on one look at what stands at the name (repo_state.hpp): the folder
// the removal then plans on when it exists, none when nothing stands there.
std::expected<std::optional<RepoState>, std::string> owned_repository(const util::DirFd& hub, std::string_view repo_id,
                                                                      const std::vector<std::string>& census) {
  const std::string name = hf_repo_dir_name(repo_id);
  RepoState state = inspect_repository(hub, name);
  if (!state.present) return std::nullopt;
  if (!state.directory) return std::unexpected(std::string("cached_path_not_directory: not a model directory"));
  // A marker someone else planted, or the node's own moved here from another
  // repository's folder, makes no repository the node's.
  if (!state.owned)
    return std::unexpected(fmt::format("cached_model_unowned: model has no {} marker; use the unowned-model audit",
                                       kOwnershipMarkerSuffix));
  if (repo_in_use_by_workloads(name, census))
    return std::unexpected(std::string("cached_model_in_use: model is referenced by a running workload"));
  return state;
}

// The node's own copy `name` in the own copies' hub inside `hub`: its
// folder when it stands there and passes the checks of owned_repository
// (`refusal` when it does not), none when there is none.
struct OwnCopy {
  std::optional<util::DirFd> hub;
  std::optional<RepoState> state;
  std::string refusal;
};
std::optional<OwnCopy> own_copy_of(const fs::path& hub, const std::string& name,
                                   const std::vector<std::string>& census) {
  auto own_hub = open_own_copies_hub(hub);
  if (!own_hub) return std::nullopt;
  const RepoState state = inspect_repository(*own_hub, name);
  // Only a folder the node's bound marker names is a copy of the node's;
  // anything else there is refused by the staging itself.
  if (!state.directory || !state.owned) return std::nullopt;
  OwnCopy copy;
  if (repo_in_use_by_workloads(name, census)) {
    copy.refusal = "cached_model_in_use: model is referenced by a running workload";
    return copy;
  }
  copy.hub.emplace(std::move(*own_hub));
  copy.state = state;
  return copy;
}

// Removes the folder checked (and no other: its content goes through its own
// descriptor, remove_repository_at), then its markers; the bytes it held.
std::expected<std::uint64_t, std::string> remove_owned_repository(const util::DirFd& hub, const std::string& name,
                                                                  const RepoState& checked) {
  auto opened = open_repo_as(hub, name, checked.identity);
  const std::uint64_t size = opened ? dir_size_bytes_at(*opened) : 0;
  if (auto removed = remove_repository_at(hub, name, checked.identity);
      !removed && removed.error().raw_os_error() != ENOENT)
    return std::unexpected("cached_delete_failed: " + removed.error().code().message());
  remove_markers(hub, name);
  return size;
}

// The GGUF files a group deletion looks at: the names the cache scans count
// as GGUF weights (projector files are not part of a quant group).
bool is_group_file_name(std::string_view name) {
  const std::string lower = util::to_lower_ascii(util::lossy_utf8(name));
  return lower.ends_with(".gguf") && !lower.starts_with("mmproj");
}

// The blob a snapshot entry's link names, when its target is the plain
// relative form the hub layout writes: exactly `depth` ".." steps (back up to
// the repository from the entry's folder), then "blobs/<name>". Anything else
// (an absolute target, a detour, another repository's blobs) names no blob of
// this repository.
std::optional<std::string> blob_of_link(int parent_fd, const std::string& name, std::size_t depth) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(parent_fd, name.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  std::string_view rest = target;
  for (std::size_t i = 0; i < depth; ++i) {
    if (!rest.starts_with("../")) return std::nullopt;
    rest.remove_prefix(3);
  }
  if (!rest.starts_with("blobs/")) return std::nullopt;
  rest.remove_prefix(6);
  if (rest.empty() || rest == "." || rest == ".." || rest.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(rest);
}

// The last component of every link's target below `dir` (folders entered
// without following links): a blob whose name is among them may still be in
// use and stays, whatever form the link that names it takes.
void collect_link_leaves(const util::DirFd& dir, std::size_t depth, std::set<std::string>& leaves) {
  if (depth >= kMaxGroupWalkDepth) return;
  for (const auto& entry : util::dir_names_at(dir.get()).value_or(std::vector<std::string>{})) {
    struct stat st {};
    if (::fstatat(dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (auto sub = dir.open_dir(entry)) collect_link_leaves(*sub, depth + 1, leaves);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(dir.get(), entry.c_str(), target.data(), target.size());
    if (n <= 0) continue;
    target.resize(static_cast<std::size_t>(n));
    const auto slash = target.rfind('/');
    leaves.insert(slash == std::string::npos ? target : target.substr(slash + 1));
  }
}

struct GroupRemoval {
  std::string key;
  std::uint64_t freed = 0;
  std::set<std::string> released_blobs;  // names in the repository's blobs folder
};

// Removes the group's files below `dir`, a folder `depth` levels below the
// repository, each by unlinkat relative to its own folder's descriptor;
// folders are entered without following links, and a folder a removal left
// empty goes too. Whether anything below `dir` was removed.
std::expected<bool, std::string> remove_group_below(const util::DirFd& dir, const std::string& prefix,
                                                    std::size_t depth, GroupRemoval& removal) {
  if (depth >= kMaxGroupWalkDepth) return false;
  bool removed_any = false;
  for (const auto& entry : util::dir_names_at(dir.get()).value_or(std::vector<std::string>{})) {
    struct stat st {};
    if (::fstatat(dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string rel = prefix.empty() ? util::lossy_utf8(entry) : prefix + "/" + util::lossy_utf8(entry);
    if (S_ISDIR(st.st_mode)) {
      auto sub = dir.open_dir(entry);
      if (!sub) continue;
      auto below = remove_group_below(*sub, rel, depth + 1, removal);
      if (!below) return below;
      if (*below) {
        removed_any = true;
        (void)::unlinkat(dir.get(), entry.c_str(), AT_REMOVEDIR);  // only when now empty
      }
      continue;
    }
    if (!is_group_file_name(entry) || parse_gguf_shard_name(rel) != removal.key) continue;
    const auto blob = S_ISLNK(st.st_mode) ? blob_of_link(dir.get(), entry, depth) : std::nullopt;
    if (::unlinkat(dir.get(), entry.c_str(), 0) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected("cached_files_delete_failed: " + std::error_code(errno, std::generic_category()).message());
    }
    removed_any = true;
    removal.freed = audit_add(removal.freed, static_cast<std::uint64_t>(st.st_size));
    if (blob) removal.released_blobs.insert(*blob);
  }
  return removed_any;
}

bool snapshot_is_directory(const util::DirFd& snapshots, const std::string& revision) {
  const auto st = snapshots.stat_at(revision);
  return st && S_ISDIR(st->st_mode);
}

}  // namespace

namespace {
// A character that can continue a repository id or folder name: org/m is not
// named by "org/m-large", nor models--org--m by ".../models--org--m-large/...".
bool continues_name(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

// `name` stands in `text` as a whole name: nothing that could continue a name
// touches it on either side (a path separator, a space, "=", quotes do).
bool names_whole(std::string_view text, std::string_view name) {
  if (name.empty()) return false;
  for (auto pos = text.find(name); pos != std::string_view::npos; pos = text.find(name, pos + 1)) {
    const auto end = pos + name.size();
    if ((pos == 0 || !continues_name(text[pos - 1])) && (end == text.size() || !continues_name(text[end])))
      return true;
  }
  return false;
}
}  // namespace

bool repo_in_use_by_workloads(std::string_view dir_name, const std::vector<std::string>& census) {
  const auto id = hf_cache_dir_to_repo_id(dir_name);
  return std::any_of(census.begin(), census.end(), [&](const std::string& text) {
    return names_whole(text, dir_name) || (id && names_whole(text, *id));
  });
}

bool private_identity_invalid(const fs::path& repo_dir, std::string_view repo_id) {
  if (!repo_id.starts_with("tlvn/")) return false;
  const auto revision = read_repo_revision(repo_dir);
  if (!revision) return true;
  return !load_private_model_metadata(repo_dir, repo_id, *revision).has_value();
}

namespace {
std::int64_t millis_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}
}  // namespace

std::int64_t modified_millis_at(const util::DirFd& dir, std::string_view name) {
  const auto st = dir.stat_at(name);
  return st ? millis_of(*st) : 0;
}

std::optional<std::string> newest_snapshot_dir(const util::DirFd& repo) {
  const auto snapshots = repo.open_dir("snapshots");
  if (!snapshots) return std::nullopt;
  std::optional<std::string> newest;
  struct timespec newest_time {};
  for (const auto& name : util::dir_names_at(snapshots->get()).value_or(std::vector<std::string>{})) {
    // The folder itself, or the one a link inside the repository leads to.
    const auto snapshot = open_repo_snapshot(repo, "snapshots/" + name);
    if (!snapshot) continue;
    const auto st = snapshot->stat();
    if (!st) continue;
    const bool later = !newest || st->st_mtim.tv_sec > newest_time.tv_sec ||
                       (st->st_mtim.tv_sec == newest_time.tv_sec && st->st_mtim.tv_nsec >= newest_time.tv_nsec);
    if (later) {
      newest = name;
      newest_time = st->st_mtim;
    }
  }
  return newest;
}

bool dir_has_model_repos(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    if (util::lossy_utf8(it->path().filename().string()).starts_with(kRepoDirPrefix)) return true;
  return false;
}

bool path_in_list(const fs::path& path, const std::vector<fs::path>& list) {
  return std::any_of(list.begin(), list.end(), [&](const fs::path& p) { return path_components_equal(path, p); });
}

std::vector<fs::path> model_cache_candidates(const fs::path& home) {
  std::vector<fs::path> out = {"/root/.cache/huggingface", "/var/lib/tolvane/hf-cache"};
  std::vector<fs::path> homes;
  std::error_code ec;
  fs::directory_iterator it(home, ec);
  for (; !ec && it != fs::directory_iterator() && homes.size() < kMaxHomeCandidates; it.increment(ec))
    homes.push_back(it->path() / ".cache" / "huggingface");
  std::sort(homes.begin(), homes.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  out.insert(out.end(), homes.begin(), homes.end());
  for (const char* var : {"HF_HOME", "HF_HUB_CACHE"}) {
    const char* value = std::getenv(var);
    if (value != nullptr && *value != '\0' && util::is_valid_utf8(value)) out.emplace_back(value);
  }
  return out;
}

OJson scan_model_caches(const CacheRoots& roots, const std::vector<fs::path>& candidates) {
  std::vector<fs::path> known = {canonical_or_as_written(roots.primary.host_path)};
  if (const auto mounted = shared_origin_mounted_path(roots.shared_origin))
    known.push_back(canonical_or_as_written(*mounted));
  for (const auto& extra : roots.extra_roots) known.push_back(canonical_or_as_written(extra));

  std::vector<fs::path> found;
  OJson caches = OJson::array();
  for (const auto& candidate : candidates) {
    if (caches.size() >= kMaxScannedCaches) break;
    const fs::path p = canonical_or_as_written(candidate);
    std::error_code ec;
    if (!fs::is_directory(p, ec) || !policy_allows(p)) continue;
    fs::path root;
    if (dir_has_model_repos(p / kHubDir)) {
      root = p;
    } else if (dir_has_model_repos(p)) {
      if (!p.has_parent_path() || p.parent_path() == p) continue;
      root = p.parent_path();
    } else {
      continue;
    }
    const fs::path real = canonical_or_as_written(root);
    if (!policy_allows(real) || path_in_list(real, found) || path_in_list(real, known)) continue;
    found.push_back(real);
    const fs::path hub = real / kHubDir;
    std::uint64_t complete = 0;
    for (const auto& name : list_hub_repo_dirs(hub))
      if (repo_snapshot_complete(hub / name)) ++complete;
    if (complete == 0) continue;
    OJson entry;
    entry["path"] = util::lossy_utf8(real.string());
    entry["repoCount"] = complete;
    entry["totalGb"] = bytes_to_gb_2dp(dir_size_bytes(hub));
    entry["writable"] = dir_is_writable(real);
    entry["ownerUid"] = owner_uid(real);
    caches.push_back(std::move(entry));
  }
  OJson reply;
  reply["caches"] = std::move(caches);
  return reply;
}

OJson list_unowned_models(const fs::path& hub) {
  std::vector<std::string> names = list_hub_repo_dirs(hub);
  std::sort(names.begin(), names.end());
  OJson models = OJson::array();
  std::uint64_t total = 0;
  // Each entry looked at through the hub's descriptor: a link is no folder.
  const auto hub_dir = open_hub_dir(hub);
  for (const auto& name : names) {
    const fs::path path = hub / name;
    const auto id = hf_cache_dir_to_repo_id(name);
    const auto st = hub_dir ? hub_dir->stat_at(name) : std::unexpected(hub_dir.error());
    if (!st || !S_ISDIR(st->st_mode) || !id) continue;
    const bool owned = has_cache_lock_marker(path);
    const bool broken = private_identity_invalid(path, *id);
    if (owned && !broken) continue;
    const std::uint64_t size = dir_size_bytes(path);
    total = audit_add(total, size);
    OJson model;
    model["hfRepo"] = *id;
    const auto revision = read_repo_revision(path);
    model["revision"] = revision ? OJson(*revision) : OJson(nullptr);
    model["path"] = path.string();
    model["sizeGb"] = bytes_to_gb_2dp(size);
    model["lastModifiedAt"] = millis_of(*st);
    model["reason"] = broken ? "private_identity_invalid" : "unowned";
    models.push_back(std::move(model));
  }
  OJson reply;
  reply["models"] = std::move(models);
  reply["totalGb"] = bytes_to_gb_2dp(total);
  return reply;
}

std::expected<RemovedModel, std::string> delete_unowned_model(CommandState& state, const fs::path& hub, std::string_view path,
                                                              const std::vector<std::string>& census) {
  if (util::trim(path).empty()) return std::unexpected(std::string("unowned_path_required: path is required"));
  std::error_code ec;
  // The hub as every scan reaches it: a hub that is a link is no cache of
  // the node's, and the removal below goes through this descriptor.
  auto hub_dir = open_hub_dir(hub);
  if (!hub_dir) return std::unexpected("unowned_primary_unavailable: " + hub_dir.error().code().message());
  const fs::path real_hub = fs::canonical(hub_dir->fd_path(), ec);
  if (ec) return std::unexpected("unowned_primary_unavailable: " + ec.message());
  const fs::path selected(path);
  const auto status = fs::symlink_status(selected, ec);
  if (ec || !fs::exists(status))
    return std::unexpected("unowned_path_unavailable: " +
                           (ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message()));
  if (!fs::is_directory(status))
    return std::unexpected(std::string("unowned_path_not_directory: selected path is not a model directory"));
  const fs::path real = fs::canonical(selected, ec);
  if (ec) return std::unexpected("unowned_path_unavailable: " + ec.message());
  if (real.parent_path() != real_hub)
    return std::unexpected(std::string("unowned_path_outside_primary: selected path is not in the primary hub"));
  const std::string name = real.filename().string();
  if (!util::is_valid_utf8(name) || name.size() < 9 || !name.starts_with(kRepoDirPrefix))
    return std::unexpected(
        fmt::format("unowned_path_not_model: selected directory is not a {}* entry", kRepoDirPrefix));
  const auto id = hf_cache_dir_to_repo_id(name);
  if (!id) return std::unexpected(std::string("unowned_path_not_model: invalid model directory name"));
  const RepoState repo = inspect_repository(*hub_dir, name);
  if (!repo.directory)
    return std::unexpected(std::string("unowned_path_not_directory: selected path is not a model directory"));
  if (repo.owned && !private_identity_invalid(hub_dir->fd_path() / name, *id))
    return std::unexpected(fmt::format("unowned_model_owned: model has a {} marker", kOwnershipMarkerSuffix));
  // By name, and by the folder: a served repository of the node's renamed
  // by a hub writer onto this name is still served.
  if (repo_in_use_by_workloads(name, census) || folder_named_by_census(*hub_dir, repo.identity, census))
    return std::unexpected(std::string("unowned_model_in_use: model is referenced by a running workload"));
  const auto suppression = cache_watch_suppress_repo(state, *id);
  auto opened = open_repo_as(*hub_dir, name, repo.identity);
  const std::uint64_t size = opened ? dir_size_bytes_at(*opened) : 0;
  if (auto removed = remove_repository_at(*hub_dir, name, repo.identity);
      !removed && removed.error().raw_os_error() != ENOENT)
    return std::unexpected("unowned_delete_failed: " + removed.error().code().message());
  remove_markers(*hub_dir, name);
  return RemovedModel{real, size};
}

std::expected<RemovedModel, std::string> delete_cached_model(CommandState& state, const fs::path& hub, std::string_view repo_id,
                                                             const std::vector<std::string>& census) {
  if (util::trim(repo_id).empty()) return std::unexpected(std::string("cached_repo_required: a repo id is required"));
  const std::string name = hf_repo_dir_name(repo_id);
  const fs::path dir = hub / name;
  auto hub_dir = open_hub_dir(hub);
  if (!hub_dir) {
    if (hub_dir.error().raw_os_error() == ENOENT) return RemovedModel{dir, 0};
    return std::unexpected("cached_delete_failed: " + hub_dir.error().code().message());
  }
  // The node's own copy of the model, made where the hub's repository is
  // another user's, is one of the node's repositories of the model: it goes
  // with it, by the same checks, and another user's repository at the hub's
  // name stays theirs.
  std::optional<OwnCopy> own = own_copy_of(hub, name, census);
  if (own && !own->state) return std::unexpected(std::move(own->refusal));
  auto owned = owned_repository(*hub_dir, repo_id, census);
  // Another user's repository at the hub's name, or whatever else they keep
  // there (a link to where they moved their model, a file), stays as it is;
  // the node's own copy goes all the same.
  const bool others = !owned && (owned.error().starts_with("cached_model_unowned") ||
                                 owned.error().starts_with("cached_path_not_directory"));
  if (!owned && !(others && own)) return std::unexpected(std::move(owned).error());
  const auto suppression = cache_watch_suppress_repo(state, repo_id);
  std::uint64_t freed = 0;
  if (own) {
    auto removed = remove_owned_repository(*own->hub, name, *own->state);
    if (!removed) return std::unexpected(std::move(removed).error());
    freed = *removed;
  }
  const RemovedModel own_removed{own_copies_hub(hub) / name, freed};
  if (others) return own_removed;
  if (!*owned) {
    remove_markers(*hub_dir, name);
    return own ? own_removed : RemovedModel{dir, 0};
  }
  auto removed = remove_owned_repository(*hub_dir, name, **owned);
  if (!removed) return std::unexpected(std::move(removed).error());
  return RemovedModel{dir, audit_add(freed, *removed)};
}

std::expected<RemovedModel, std::string> delete_cached_model_files(CommandState& state, const fs::path& hub, std::string_view repo_id,
                                                                   std::string_view group_key,
                                                                   const std::vector<std::string>& census) {
  if (util::trim(repo_id).empty()) return std::unexpected(std::string("cached_repo_required: a repo id is required"));
  if (util::trim(group_key).empty())
    return std::unexpected(std::string("group_key_required: a GGUF quant group key is required"));
  const std::string name = hf_repo_dir_name(repo_id);
  const fs::path dir = hub / name;
  // The hub as every scan reaches it (never through a link), and everything
  // below from the repository's descriptor, one name at a time and never
  // through a link: a folder swapped for a link after any look at it cannot
  // lead a removal out of the repository.
  auto hub_dir = open_hub_dir(hub);
  if (!hub_dir) {
    if (hub_dir.error().raw_os_error() == ENOENT) return RemovedModel{dir, 0};
    return std::unexpected("cached_files_delete_failed: " + hub_dir.error().code().message());
  }
  auto owned = owned_repository(*hub_dir, repo_id, census);
  if (!owned) return std::unexpected(std::move(owned).error());
  if (!*owned) return RemovedModel{dir, 0};

  const auto suppression = cache_watch_suppress_repo(state, repo_id);
  // The very folder checked: another renamed onto the name meanwhile is not.
  auto repo = open_repo_as(*hub_dir, name, (*owned)->identity);
  if (!repo) return std::unexpected("cached_files_delete_failed: " + repo.error().code().message());

  GroupRemoval removal{parse_gguf_shard_name(group_key)};
  auto snapshots = repo->open_dir("snapshots");
  if (snapshots) {
    for (const auto& rev : util::dir_names_at(snapshots->get()).value_or(std::vector<std::string>{})) {
      auto snapshot = snapshots->open_dir(rev);
      if (!snapshot) continue;  // a link or a file is no snapshot of this repository
      if (auto removed = remove_group_below(*snapshot, "", 2, removal); !removed)
        return std::unexpected(std::move(removed).error());
      (void)::unlinkat(snapshots->get(), rev.c_str(), AT_REMOVEDIR);  // only when now empty
    }
  }

  // A blob goes with the last snapshot entry that pointed to it.
  std::uint64_t freed = removal.freed;
  if (!removal.released_blobs.empty() && snapshots) {
    std::set<std::string> still_used;
    collect_link_leaves(*snapshots, 0, still_used);
    if (auto blobs = repo->open_dir("blobs")) {
      for (const auto& blob : removal.released_blobs) {
        if (still_used.contains(blob)) continue;
        struct stat st {};
        if (::fstatat(blobs->get(), blob.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (::unlinkat(blobs->get(), blob.c_str(), 0) != 0) continue;
        if (st.st_nlink == 1) freed = audit_add(freed, static_cast<std::uint64_t>(st.st_size));
      }
    }
  }

  // The refs are read and listed through the opened repository, so they are
  // this repository's even if its name was taken over meanwhile.
  const auto current = read_repo_revision_at(*repo);
  const bool current_present = current && snapshots && snapshot_is_directory(*snapshots, *current);
  if (!current_present) {
    const auto newest = snapshots ? newest_snapshot_dir(*repo) : std::nullopt;
    if (newest) {
      auto written = publish_revision_ref(dir, *newest, {});
      if (!written) return std::unexpected("cached_files_refs_repair_failed: " + written.error());
    } else if (auto refs = repo->open_dir("refs")) {
      (void)refs->unlink_file("main");
    }
  }
  return RemovedModel{dir, freed};
}

std::expected<bool, std::string> delete_path_origin_model(const fs::path& origin, std::string_view repo_id) {
  const std::string name = hf_repo_dir_name(repo_id);
  // The origin's hub reached without a link; what stands at the name is
  // looked at once and removed by the identity seen: a folder renamed onto
  // the name meanwhile keeps its content.
  auto hub = open_hub_dir(join_hub_dir(origin));
  if (!hub) {
    if (hub.error().raw_os_error() == ENOENT) return false;
    return std::unexpected("delete shared repo: " + hub.error().code().message());
  }
  const auto st = hub->stat_at(name);
  const bool existed = st.has_value();
  if (existed) {
    auto removed = S_ISDIR(st->st_mode) ? remove_repository_at(*hub, name, identity_of(*st)) : hub->unlink_file(name);
    if (!removed && removed.error().raw_os_error() != ENOENT)
      return std::unexpected("delete shared repo: " + removed.error().code().message());
  }
  const std::string marker = name + std::string(kOwnershipMarkerSuffix);
  if (hub->stat_at(marker)) {
    if (auto removed = hub->unlink_file(marker); !removed && removed.error().raw_os_error() != ENOENT)
      return std::unexpected("delete shared ownership marker: " + removed.error().code().message());
  }
  return existed;
}

}  // namespace tlvn::cache
