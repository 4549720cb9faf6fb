/*
 * Removes the selected units of an import source from disk, after checking that the source still
 * matches what an earlier probe reported. The work has two phases: a check re-plans the
 * repositories, or re-probes a raw folder, and turns its findings into actions that carry ids,
 * plans and recorded identities; the removal then consumes those actions and compares entries with
 * these records again before unlinking. The check has to come first, because the removal relies on
 * its sorted ids, its identities and its list of blobs that other repositories link to. A source
 * that is already gone produces a finished reply, and the removal phase is skipped.
 */
#include "import/source_cleanup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>

#include "cache/cache_names.hpp"
#include "cache/origin/model_origin.hpp"
#include "core/cache_roots.hpp"
#include "core/identity_store.hpp"
#include "core/worker_state.hpp"
#include "handover/handover_store.hpp"
#include "import/import_source.hpp"
#include "import/source_access.hpp"
#include "util/dir_names.hpp"
#include "util/text.hpp"

namespace tlvn::import {

namespace fs = std::filesystem;

namespace {

// A clean-up runs to its end once started.
const CancelCheck kCleanupGoesOn = [] { return WalkResult{}; };

ImportError cleanup_error(std::string text) { return ImportError::other(std::move(text)); }

std::string changed_after_reconciliation(const fs::path& entry) {
  return "cleanup entry " + display_path(entry) + " changed after reconciliation";
}

// The names of a directory (without "." and ".."), or the errno of the
// listing; `entry_failed` tells a failing entry from a failing open.
struct CleanupListing {
  // After a failing entry this may hold the names read so far, so a caller has to look at `err`
  // before using the list as complete.
  std::vector<std::string> names;
  int err = 0;
  // Matters mostly for ENOENT: from the open it means the folder is gone, which some callers
  // accept, while from reading an entry it is a real failure.
  bool entry_failed = false;
};

CleanupListing cleanup_dir_names(const fs::path& dir) {
  CleanupListing out;
  DirStream d = open_dir_without_links(dir);
  if (!d) {
    out.err = errno;
    return out;
  }
  for (;;) {
    // readdir returns null both at the end of the folder and on an error, and leaves errno alone
    // at the end. Without this reset a leftover errno from an earlier call would turn a complete
    // listing into a failed one.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) {
        out.err = errno;
        out.entry_failed = true;
      }
      return out;
    }
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") out.names.emplace_back(name);
  }
}

FileIdentity cleanup_identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

import::SourceIdentity cleanup_source_identity(const FileIdentity& id,
                                               std::optional<std::uint64_t> size = std::nullopt){
    // Folders are passed without a size, since only files have one in a SourceIdentity; the
    // comparison then rests on device and inode.
    return {static_cast<std::uint64_t>(id.device), static_cast<std::uint64_t>(id.inode), size};
}  // namespace

// A link on the way to a checked path, or a parent gone: the tree is not
// what the check saw.
bool path_changed(int err) { return err == ELOOP || err == ENOTDIR || err == EXDEV; }

// A unit as the probe reported it and as planned now, ignoring the modes.
bool same_unit_figures(const ProbeImportUnit& a, const ProbeImportUnit& b) {
  // Comparing the kinds first is what allows the std::get calls below: they throw if `b` holds
  // another alternative than `a`. A unit that is neither a GGUF quantisation nor a repository is
  // settled by the common figures alone: kind, id, label and size.
  if (a.kind() != b.kind()) return false;
  if (a.id() != b.id() || a.label() != b.label() || a.size_bytes() != b.size_bytes()) return false;
  if (const auto* x = std::get_if<ProbeGgufQuantUnit>(&a.value)) {
    const auto& y = std::get<ProbeGgufQuantUnit>(b.value);
    return x->hf_repo == y.hf_repo && x->revision == y.revision && x->group_key == y.group_key &&
           x->weight_bytes == y.weight_bytes && x->shared_bytes == y.shared_bytes && x->shard_count == y.shard_count;
  }
  if (const auto* x = std::get_if<ProbeRepositoryUnit>(&a.value)) {
    const auto& y = std::get<ProbeRepositoryUnit>(b.value);
    return x->hf_repo == y.hf_repo && x->revision == y.revision;
  }
  return true;
}

// An mmproj GGUF file does not count through the GGUF test, so a projector left behind after its
// quantisations went does not by itself count as remaining weights.
bool is_weights_name(std::string_view path) {
  return is_other_weights_file(path) || (is_gguf_file(path) && !is_mmproj_file(path));
}

// The roots are kept beside the resolved path because the ownership check needs both. `device`
// stays 0 unless the caller asked for it, so it must not be compared with a real device after a
// call without `with_device`.
struct PrimaryCache {
  CacheRoots roots;
  fs::path path;  // canonical
  dev_t device = 0;
};

std::expected<PrimaryCache, ImportError> resolve_primary_cache(const std::optional<Manifest>& manifest,
                                                               bool with_device) {
  PrimaryCache out{resolve_cache_roots(manifest, recorded_local_models_path(), false), {}, 0};
  auto primary = resolve_all_links(out.roots.primary.host_path);
  if (!primary) {
    return std::unexpected(cleanup_error("cannot resolve primary cache folder: " + os_error_text(primary.error())));
  }
  out.path = std::move(*primary);
  // A source that is gone is not walked, so that caller skips this status call and cannot fail on
  // it. The walk and the plan of an existing source both need the device.
  if (with_device) {
    struct stat st {};
    if (stat_resolving_stepwise(out.path, &st) != 0) {
      return std::unexpected(cleanup_error("cannot inspect primary cache: " + os_error_text(errno)));
    }
    out.device = st.st_dev;
  }
  return out;
}

// No repository folder has appeared beside the probed ones.
std::expected<void, ImportError> check_no_new_repositories(const fs::path& source,
                                                           const ProbeModelFolderResponse& expected) {
  // Grouping by parent means a folder is listed once however many repositories it holds. For
  // example `a/x`, `a/y` and `b/z` give two listings: the one of `a` is checked against {x, y},
  // the one of `b` against {z}.
  std::map<fs::path, std::set<std::string>> names_by_parent;
  for (const auto& repo : expected.repositories) {
    // The source folder is itself the repository here, so looking beside it would mean looking
    // outside the source.
    if (repo.source_relative_path == ".") continue;
    const fs::path joined = source / repo.source_relative_path;
    if (!joined.has_parent_path()) return std::unexpected(cleanup_error("cleanup repository has no parent"));
    if (joined.filename().empty()) return std::unexpected(cleanup_error("cleanup repository has no name"));
    names_by_parent[joined.parent_path()].insert(joined.filename().native());
  }
  for (const auto& [parent, names] : names_by_parent) {
    const auto listing = cleanup_dir_names(parent);
    if (listing.err != 0) {
      // Tested before ENOENT, since a failure in the middle of a listing leaves the rest of the
      // names unknown and must not pass for a missing folder.
      if (listing.entry_failed) {
        return std::unexpected(cleanup_error("cannot inspect cleanup repository: " + os_error_text(listing.err)));
      }
      // A parent that is gone cannot hold a new repository. Whether its probed repositories may be
      // missing is decided later, one by one, in check_cleanup_repository.
      if (listing.err == ENOENT) continue;
      return std::unexpected(cleanup_error("cannot inspect cleanup repository parent: " + os_error_text(listing.err)));
    }
    for (const auto& name : listing.names) {
      // The prefix is tested on a lossy UTF-8 copy, but membership on the raw bytes. A folder with
      // the prefix and some invalid bytes in its name is therefore still seen as a repository, and
      // as a new one unless the probe recorded exactly those bytes.
      if (util::lossy_utf8(name).starts_with(cache::kRepoDirPrefix) && !names.contains(name)) {
        return std::unexpected(cleanup_error("cleanup source contains a new repository since the probe"));
      }
    }
  }
  return {};
}

// Bundles what is the same for all repositories of one check. Most members are references to the
// caller's arguments and locals, so an instance must not outlive the check_cleanup_source call
// that built it.
struct CleanupSource {
  const ProbeModelFolderResponse& expected;
  const SelectedUnitIds& selected;
  const std::map<std::string_view, const ProbeImportUnit*>& units_by_id;
  const fs::path& canonical;
  dev_t device;
  SourceOwnership ownership;
};

// Step by step, the checks of one repository of `expected`.
std::expected<CleanupRepositoryAction, ImportError> check_cleanup_repository(const CleanupSource& src,
                                                                             const ProbeRepository& repo) {
  const std::string& id = repo.hf_repo;
  CleanupRepositoryAction action{.repository_id = id};
  std::vector<std::string> chosen;
  for (const auto& unit_id : repo.unit_ids) {
    if (src.selected.contains(unit_id)) chosen.push_back(unit_id);
  }
  // With units {a, b, c} and a selection of {a, b}, two of three are chosen and the repository is
  // not wholly selected. A repository without units counts as wholly selected, yet nothing of it
  // is removed, because its list of ids to delete stays empty.
  const bool wholly = chosen.size() == repo.unit_ids.size();
  // The ids to delete and the absent ids are later appended in this order, and
  // remove_planned_units runs a binary search over the former, so this sort is a precondition and
  // not cosmetic.
  std::ranges::sort(chosen);
  // Builds the result for a repository with nothing left to remove: the chosen ids are reported as
  // absent, the ids to delete stay empty, and remove_cleanup_units therefore passes over the
  // folder.
  auto all_absent = [&](std::optional<fs::path> dir) {
    action.repository_dir = std::move(dir);
    action.absent_unit_ids = chosen;
    return action;
  };

  const fs::path folder = repo.source_relative_path == "." ? src.canonical : src.canonical / repo.source_relative_path;
  struct stat st {};
  if (lstat_without_links(folder, &st) != 0) {
    if (errno != ENOENT) {
      return std::unexpected(cleanup_error("cannot inspect cleanup repository " + id + ": " + os_error_text(errno)));
    }
    // A missing folder is the expected outcome of an earlier clean-up only if all its units were
    // selected. If one was meant to stay, its disappearance is an error and not something to
    // confirm.
    if (wholly) return all_absent(std::nullopt);
    return std::unexpected(
        cleanup_error("repository " + id + " disappeared while unselected units were expected to remain"));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(cleanup_error("cleanup repository " + id + " is not a real directory"));
  }
  // Taken before the folder is resolved, walked and planned. The whole-folder removal compares
  // against this record, so a folder exchanged while the plan was being made is reported as
  // changed.
  action.repository_identity = cleanup_identity_of(st);
  auto dir = resolve_all_links(folder);
  if (!dir) {
    return std::unexpected(
        cleanup_error("cannot resolve cleanup repository " + id + ": " + os_error_text(dir.error())));
  }
  // The components are compared after links were resolved, so neither a `..` in the relative path
  // nor a link can lead to a folder outside the source. Equality counts as within, which lets a
  // repository at `.` pass.
  if (!path_components_within(*dir, src.canonical)) {
    return std::unexpected(cleanup_error("cleanup repository " + id + " escaped the selected source"));
  }
  auto identity = parse_hf_repository_dir(*dir);
  if (!identity) return std::unexpected(std::move(identity).error());
  if (identity->hf_repo != repo.hf_repo || identity->revision != repo.revision) {
    return std::unexpected(cleanup_error("repository " + id + " changed identity since the cleanup probe"));
  }
  auto walked = walk_source_summary(*dir, src.canonical, src.device, false, kCleanupGoesOn);
  if (!walked) return std::unexpected(std::move(walked).error());
  // Only growth is refused. A smaller total is allowed because an earlier clean-up may have
  // removed some selected units already; units that must remain are compared one by one further
  // down.
  if (walked->total_bytes > repo.size_bytes) {
    return std::unexpected(cleanup_error("repository " + id + " contains new content since the cleanup probe"));
  }
  auto plan = plan_model_import({.hf_repo = repo.hf_repo,
                                 .revision = repo.revision,
                                 .repository_dir = *dir,
                                 .source_dir = src.canonical,
                                 .primary_device = src.device,
                                 .ownership = src.ownership,
                                 .walked_size = walked->total_bytes,
                                 .walk_unsafe_symlink = walked->unsafe_symlink},
                                kCleanupGoesOn);
  if (!plan) {
    // Planning can fail because an earlier run removed all files of the snapshot but left the
    // folder, as remove_empty_cleanup_dirs never removes its stop folder. If the tree holds
    // nothing but directories, the units are reported as absent. In other cases, including a
    // partial selection or a fully listed root, the planning error is returned.
    if (wholly && !repo.root_fully_listed) {
      auto empty = snapshot_tree_holds_no_files(*dir / "snapshots" / repo.revision);
      if (!empty) return std::unexpected(std::move(empty).error());
      if (*empty) return all_absent(*dir);
    }
    return std::unexpected(std::move(plan).error());
  }
  // This flag decides whether the whole folder may be removed. If it differed from the probe's,
  // the removal could take files the probe had not listed, or leave some it had.
  if (plan->repository.root_fully_listed != repo.root_fully_listed) {
    return std::unexpected(cleanup_error("repository " + id + " root coverage changed since the cleanup probe"));
  }
  const bool has_new_unit = std::ranges::any_of(plan->planned_units, [&](const PlannedUnit& u) {
    return std::ranges::find(repo.unit_ids, u.unit_id) == repo.unit_ids.end();
  });
  if (has_new_unit) {
    // Only a repository whose quantisations are all selected and all gone may
    // show a new unit: the whole-repository unit of what is left.
    const bool all_quants = std::ranges::all_of(repo.unit_ids, [&](const std::string& u) {
      const auto it = src.units_by_id.find(u);
      return it != src.units_by_id.end() && it->second->kind() == ProbeImportUnit::Kind::GgufQuant;
    });
    // Together with the two conditions above, this separates leftovers such as a configuration
    // file from weights that arrived since the probe. One weights file in the fresh plan is enough
    // to refuse the repository.
    const bool no_weights =
        std::ranges::none_of(plan->files, [](const SnapshotFile& f) { return is_weights_name(f.relative_path); });
    if (!(wholly && all_quants && no_weights)) {
      return std::unexpected(cleanup_error("repository " + id + " contains a new unit since the cleanup probe"));
    }
  }
  // Selected and unselected units are both compared, so a change to a unit that is to stay also
  // stops the clean-up. A unit missing from the plan is tolerated only when it was selected, in
  // which case it ends up among the absent ones.
  for (const auto& unit_id : repo.unit_ids) {
    const auto known = src.units_by_id.find(unit_id);
    if (known == src.units_by_id.end()) {
      return std::unexpected(cleanup_error("cleanup repository references an absent expected unit"));
    }
    const auto planned =
        std::ranges::find(plan->units, unit_id, [](const ProbeImportUnit& u) -> const std::string& { return u.id(); });
    if (planned == plan->units.end()) {
      if (src.selected.contains(unit_id)) continue;
      return std::unexpected(cleanup_error("unselected cleanup unit " + unit_id + " disappeared since the probe"));
    }
    if (!same_unit_figures(*known->second, *planned)) {
      return std::unexpected(cleanup_error("cleanup unit " + unit_id + " changed since the probe"));
    }
  }
  // Splits the selection by what the fresh plan still contains. With chosen {a, b} and only b
  // planned, b goes to the ids to delete and a to the absent ones. Walking the sorted list keeps
  // both results sorted.
  for (const auto& unit_id : chosen) {
    const bool planned =
        std::ranges::any_of(plan->planned_units, [&](const PlannedUnit& u) { return u.unit_id == unit_id; });
    (planned ? action.delete_unit_ids : action.absent_unit_ids).push_back(unit_id);
  }
  // Removing the whole folder needs both conditions: no unit has to stay, and the probe listed all
  // of the root. Otherwise the removal goes file by file and leaves unlisted files where they are.
  action.remove_whole = wholly && repo.root_fully_listed;
  action.repository_dir = *dir;
  action.repository_plan = std::move(*plan);
  return action;
}

// The parent of a checked path, opened from "/" without a link on the way.
std::expected<util::UniqueFd, int> open_checked_parent(const fs::path& path) {
  // The returned descriptor pins the parent, so the later status and unlink calls address an entry
  // by its name there and are not affected if a component of the path is exchanged afterwards.
  return import::open_without_links(AT_FDCWD, path.parent_path(), O_RDONLY | O_DIRECTORY);
}

// Removes one planned snapshot file (and the blob it leaves unreferenced).
std::expected<void, ImportError> remove_cleanup_entry(const RepositoryPlan& plan, const fs::path& snapshot_dir,
                                                      const SnapshotFile& file,
                                                      const std::set<fs::path>& externally_linked) {
  const fs::path entry = snapshot_dir / file.relative_path;
  const std::string shown = display_path(entry);
  auto parent = open_checked_parent(entry);
  if (!parent) {
    if (path_changed(parent.error())) return std::unexpected(cleanup_error(changed_after_reconciliation(entry)));
    return std::unexpected(
        cleanup_error("cannot inspect cleanup entry " + shown + ": " + os_error_text(parent.error())));
  }
  const std::string name = entry.filename().native();
  struct stat st {};
  // The status is of the entry itself, so a link shows up as a link. A missing entry is an error
  // here, unlike a missing blob further down, because the plan has just listed it.
  if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(cleanup_error("cannot inspect cleanup entry " + shown + ": " + os_error_text(errno)));
  }
  const bool is_link = S_ISLNK(st.st_mode);
  fs::path target = entry;
  if (is_link) {
    auto resolved = resolve_all_links(entry);
    if (!resolved) {
      return std::unexpected(
          cleanup_error("cannot resolve cleanup entry " + shown + ": " + os_error_text(resolved.error())));
    }
    target = std::move(*resolved);
  }
  // The target is reached again without links and compared with what the
  // check recorded: a path that resolves elsewhere now is refused.
  auto opened = import::open_without_links(AT_FDCWD, target, O_PATH | O_NOFOLLOW);
  if (!opened) {
    if (path_changed(opened.error())) return std::unexpected(cleanup_error(changed_after_reconciliation(entry)));
    return std::unexpected(
        cleanup_error("cannot inspect cleanup entry target " + shown + ": " + os_error_text(opened.error())));
  }
  struct stat target_st {};
  if (::fstat(opened->get(), &target_st) != 0) {
    return std::unexpected(cleanup_error("cannot inspect cleanup entry target " + shown + ": " + os_error_text(errno)));
  }
  // All four must agree before the first unlink: the resolved path, a regular file, the size and
  // the device with inode. A file replaced by one of the same name and size is caught by its
  // inode, and one that grew in place, say from 4096 to 4097 bytes, by its size.
  if (target != file.path || !S_ISREG(target_st.st_mode) ||
      static_cast<std::uint64_t>(target_st.st_size) != file.size_bytes ||
      cleanup_identity_of(target_st) != file.identity) {
    return std::unexpected(cleanup_error(changed_after_reconciliation(entry)));
  }
  // For a link this removes the name alone and leaves the blob. It has to happen before the search
  // for references below, which would otherwise find this very link and keep the blob for good.
  if (::unlinkat(parent->get(), name.c_str(), 0) != 0) {
    return std::unexpected(cleanup_error("cannot remove cleanup entry " + shown + ": " + os_error_text(errno)));
  }
  // Subfolders of the snapshot that this unlink emptied go too, up to but not including the
  // snapshot folder.
  if (auto climbed = remove_empty_cleanup_dirs(entry.parent_path(), snapshot_dir); !climbed) return climbed;

  const fs::path blobs = plan.repository_dir / "blobs";
  // A regular file in the snapshot was its own data and is gone now. A link that leads outside
  // this repository's blobs folder loses only the link, since its target belongs elsewhere.
  if (!is_link || !path_components_within(target, blobs) || target == blobs) return {};
  if (externally_linked.contains(target)) return {};
  // Searches all snapshots of the repository, so another revision or a unit that stays keeps the
  // blob. If two entries being removed share a blob, the first finds the second's link and leaves
  // it; the second finds none and removes it.
  auto referenced = snapshot_references_blob(plan.repository_dir / "snapshots", target, 0);
  if (!referenced) return std::unexpected(std::move(referenced).error());
  if (*referenced) return {};
  const std::string blob_shown = display_path(target);
  // The search took time, so the blob is reached anew and compared again just before its unlink. A
  // blob or parent that is gone by now counts as done, because the aim was its absence.
  auto blob_parent = open_checked_parent(target);
  if (!blob_parent) {
    if (blob_parent.error() == ENOENT) return {};
    if (path_changed(blob_parent.error())) return std::unexpected(cleanup_error(changed_after_reconciliation(entry)));
    return std::unexpected(cleanup_error("cannot remove unreferenced cleanup blob " + blob_shown + ": " +
                                         os_error_text(blob_parent.error())));
  }
  const std::string blob_name = target.filename().native();
  struct stat blob_st {};
  if (::fstatat(blob_parent->get(), blob_name.c_str(), &blob_st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(
        cleanup_error("cannot remove unreferenced cleanup blob " + blob_shown + ": " + os_error_text(errno)));
  }
  // Device and inode must still be those in the plan, so another file put under the blob's name
  // during the search is left in place.
  if (!S_ISREG(blob_st.st_mode) || cleanup_identity_of(blob_st) != file.identity) {
    return std::unexpected(cleanup_error(changed_after_reconciliation(entry)));
  }
  if (::unlinkat(blob_parent->get(), blob_name.c_str(), 0) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(
        cleanup_error("cannot remove unreferenced cleanup blob " + blob_shown + ": " + os_error_text(errno)));
  }
  // For a blob directly in the blobs folder the start equals the stop and nothing happens; only
  // nested folders are climbed.
  return remove_empty_cleanup_dirs(target.parent_path(), blobs);
}

// Every symbolic link below `dir` with its canonical target (a link that
// does not resolve is passed over): where other repositories of a source
// point into the one being cleaned.
struct SourceLink {
  // The path of the link itself, not resolved; it tells which repository the link belongs to.
  fs::path location;
  fs::path target;
};

// Calls `visit` with each symbolic link below `dir` (at most `max_depth`
// levels down) and its canonical target, passing over links that do not
// resolve, until `visit` says to stop. Whether it did.
std::expected<bool, ImportError> walk_snapshot_links(
    const fs::path& dir, unsigned depth, unsigned max_depth,
    const std::function<bool(const fs::path& link, fs::path target)>& visit) {
  // Too much depth is an error rather than the end of the search. Returning false would mean that
  // no link was found, and a blob still referenced further down could then be removed.
  if (depth > max_depth) {
    return std::unexpected(cleanup_error("snapshot tree exceeds the maximum depth of " + std::to_string(max_depth)));
  }
  const auto listing = cleanup_dir_names(dir);
  if (listing.err != 0) {
    // A folder that does not exist holds no links, so the search goes on. A failure while reading
    // its entries is reported, because a link might be among the names not seen.
    if (listing.err == ENOENT && !listing.entry_failed) return false;
    const char* what =
        listing.entry_failed ? "cannot inspect snapshot reference: " : "cannot inspect snapshot references: ";
    return std::unexpected(cleanup_error(what + os_error_text(listing.err)));
  }
  for (const auto& name : listing.names) {
    const fs::path path = dir / name;
    struct stat st {};
    if (lstat_without_links(path, &st) != 0) {
      return std::unexpected(cleanup_error("cannot inspect snapshot reference: " + os_error_text(errno)));
    }
    if (S_ISLNK(st.st_mode)) {
      auto target = resolve_all_links(path);
      if (target && visit(path, std::move(*target))) return true;
    } else if (S_ISDIR(st.st_mode)) {
      auto stopped = walk_snapshot_links(path, depth + 1, max_depth, visit);
      // An error and a stop are both passed straight up through the recursion, so the first match
      // ends the whole walk.
      if (!stopped || *stopped) return stopped;
    }
  }
  return false;
}

// The visitor never asks to stop, so the walk covers the whole tree and its boolean result carries
// no information; only an error is passed on.
std::expected<void, ImportError> collect_source_links(const fs::path& dir, std::vector<SourceLink>& out) {
  auto walked = walk_snapshot_links(dir, 0, kSourceLinkSearchDepth, [&](const fs::path& link, fs::path target) {
    out.push_back({link, std::move(target)});
    return false;
  });
  if (!walked) return std::unexpected(walked.error());
  return {};
}

// Removes what the folder `dirfd` (reached as `dir`) holds except `kept`
// (files inside it) and the folders on their way. Everything goes through
// the descriptor that was checked, never the path again: a folder renamed
// into the repository's name since (another repository of the source) keeps
// every file.
import::SourceResult<void> remove_repository_keeping(int dirfd, const fs::path& dir,
                                                     const std::set<fs::path>& kept) {
  auto listing = util::dir_names_at(dirfd);
  if (!listing) return std::unexpected(import::SourceAccessError::os(listing.error()));
  bool removed_any = false;
  for (const auto& name : *listing) {
    // Paths are built only to compare them with `kept`, while the removal uses the descriptor and
    // the name. The comparison is by path text, so `dir` and the kept paths must share the same
    // canonical form, as they do when both come from resolve_all_links.
    const fs::path child = dir / name;
    if (kept.contains(child)) continue;
    const bool on_the_way =
        std::ranges::any_of(kept, [&](const fs::path& k) { return path_components_within(k, child); });
    if (on_the_way) {
      util::UniqueFd below(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (below) {
        if (auto kept_below = remove_repository_keeping(below.get(), child, kept); !kept_below) return kept_below;
        continue;
      }
    }
    if (auto removed = import::remove_source_entry_at(dirfd, name); !removed) return removed;
    removed_any = true;
  }
  // Flushes the folder only if an entry was removed directly from it. The result is ignored on
  // purpose: a failed flush does not turn a completed removal into an error.
  if (removed_any) (void)::fsync(dirfd);
  return {};
}

// The whole folder but what other repositories still link to, once it is
// confirmed to be the folder the check saw.
import::SourceResult<void> remove_linked_repository(const CleanupRepositoryAction& action) {
  auto opened = import::open_source_dir(*action.repository_dir, cleanup_source_identity(action.repository_identity));
  if (!opened) return std::unexpected(opened.error());
  return remove_repository_keeping(opened->get(), *action.repository_dir, action.externally_linked);
}

std::expected<void, ImportError> remove_planned_units(const CleanupRepositoryAction& action) {
  if (!action.repository_plan) {
    return std::unexpected(
        cleanup_error("repository " + action.repository_id + " has no selected files left to remove"));
  }
  const RepositoryPlan& plan = *action.repository_plan;
  const fs::path snapshot_dir = plan.repository_dir / "snapshots" / plan.repository.revision;
  std::vector<std::size_t> indices;
  for (const auto& unit : plan.planned_units) {
    // Relies on the ids being sorted, which check_cleanup_repository ensures by sorting the chosen
    // ids before it splits them.
    if (std::ranges::binary_search(action.delete_unit_ids, unit.unit_id)) {
      indices.insert(indices.end(), unit.own_files.begin(), unit.own_files.end());
    }
  }
  // Two units may name the same file, and a second attempt to remove it would fail on the missing
  // entry. Units with files {3, 1} and {3, 5} give 1, 3, 3, 5 after sorting and 1, 3, 5 after the
  // duplicates are dropped.
  std::ranges::sort(indices);
  const auto [first, last] = std::ranges::unique(indices);
  indices.erase(first, last);
  for (const std::size_t index : indices) {
    if (index >= plan.files.size()) return std::unexpected(cleanup_error("cleanup unit references an absent file"));
    if (auto removed = remove_cleanup_entry(plan, snapshot_dir, plan.files[index], action.externally_linked);
        !removed) {
      return removed;
    }
  }
  return {};
}

// Whether the tree holds only directories, at most `depth` levels further down.
std::expected<bool, ImportError> tree_holds_no_files(const fs::path& dir, unsigned depth) {
  // Beyond the depth limit the answer is the cautious one: the tree counts as holding files, so
  // the caller returns the planning error instead of reporting the units as absent.
  if (depth > kMaxWalkDepth) return false;
  const auto listing = cleanup_dir_names(dir);
  if (listing.err != 0) {
    return std::unexpected(cleanup_error("cannot inspect residual active snapshot: " + os_error_text(listing.err)));
  }
  for (const auto& name : listing.names) {
    struct stat st {};
    if (lstat_without_links((dir / name), &st) != 0) {
      return std::unexpected(cleanup_error("cannot inspect residual active snapshot: " + os_error_text(errno)));
    }
    // Anything but a directory counts as a file, links included, even those whose target no longer
    // exists.
    if (!S_ISDIR(st.st_mode)) return false;
    auto below = tree_holds_no_files(dir / name, depth + 1);
    if (!below || !*below) return below;
  }
  return true;
}

// A folder of the node's own data that a raw clean-up never removes, nor a
// folder that holds one or lies inside one: a raw folder is any allowed
// folder with a regular file in it, and its clean-up removes it whole.
struct NodeDataFolder {
  std::string label;
  fs::path path;
};

// Collects the folders from the current manifest and the node's fixed locations. An entry may be
// empty, relative or listed twice; check_not_node_data skips the first two, and a repeated one is
// merely compared again. The labels appear in the refusal message.
std::vector<NodeDataFolder> node_data_folders(const std::optional<Manifest>& manifest) {
  const CacheRoots roots = resolve_cache_roots(manifest, recorded_local_models_path(), false);
  std::vector<NodeDataFolder> out;
  out.push_back({"the primary model cache", roots.primary.host_path});
  for (const auto& root : roots.roots) {
    out.push_back({root.read_only ? "the read-only model cache" : "the model cache", root.host_path});
  }
  for (const auto& root : roots.extra_roots) out.push_back({"the read-only model cache", root});
  if (auto mounted = cache::shared_origin_mounted_path(roots.shared_origin)) {
    out.push_back({"the shared model origin", std::move(*mounted)});
  }
  if (manifest && !manifest->data_root.empty()) out.push_back({"the application data root", manifest->data_root});
  out.push_back({"the node state folder", worker_state_path(tlvn::manifest_path()).parent_path()});
  out.push_back({"the node state folder", fs::path(kNodeStateDir)});
  out.push_back({"the node runtime folder", handover::runtime_dir()});
  out.push_back({"the node identity folder", identity_dir()});
  out.push_back({"the node identity folder", machine_id_path().parent_path()});
  return out;
}

// Both the folder as written and, when it resolves, its canonical form: a
// root reached through a link is the same root.
std::expected<void, ImportError> check_not_node_data(const fs::path& source, const std::optional<Manifest>& manifest) {
  for (const auto& folder : node_data_folders(manifest)) {
    if (folder.path.empty() || !folder.path.is_absolute()) continue;
    // The written form is checked even if the folder does not resolve, for example because it does
    // not exist at the moment.
    std::vector<fs::path> forms{folder.path.lexically_normal()};
    if (auto canonical = resolve_all_links(folder.path)) forms.push_back(std::move(*canonical));
    for (const auto& form : forms) {
      // A manifest at the top of the tree would put "/" here and refuse every folder.
      if (form.relative_path().empty()) continue;
      // Both directions matter, as the removal takes the whole tree. For a source `/data/m`, a
      // node folder `/data` gives "lies inside", `/data/m/cache` gives "contains", and `/data/m`
      // itself satisfies both tests and gives "is".
      const bool inside = path_components_within(source, form);
      const bool holds = path_components_within(form, source);
      if (!inside && !holds) continue;
      const char* relation = inside && holds ? " is " : inside ? " lies inside " : " contains ";
      return std::unexpected(cleanup_error("cleanup source " + display_path(source) + relation + folder.label + " " +
                                           display_path(form) + "; the node never removes its own data"));
    }
  }
  return {};
}

SelectedUnitIds selected_set(const CleanupRequest& request) {
  return {request.selected_unit_ids.begin(), request.selected_unit_ids.end()};
}

}  // namespace tlvn::import

std::expected<void, ImportError> check_absent_cleanup_source(const std::optional<Manifest>& manifest,
                                                             const ProbeModelFolderResponse& expected) {
  auto primary = resolve_primary_cache(manifest, false);
  if (!primary) return std::unexpected(std::move(primary).error());
  // With the folder gone there is nothing to resolve, so the path recorded by the probe is
  // classified against today's roots. Without this check, a request could have the absence of a
  // path confirmed although the node no longer has authority over it.
  const Ownership owner = classify_source_ownership(primary->roots, expected.canonical_path, primary->path);
  if (!owner.allowed || owner.ownership != expected.source_ownership ||
      owner.ownership == SourceOwnership::Referenced) {
    return std::unexpected(cleanup_error("absent cleanup source is no longer authorized by its probed roots"));
  }
  return {};
}

// Removes nothing. All repositories are checked before the caller starts removing, so a mismatch
// in the last one leaves the earlier ones untouched as well.
std::expected<CheckedCleanup, ImportError> check_cleanup_source(const CleanupRequest& request,
                                                                const std::optional<Manifest>& manifest,
                                                                const SelectedUnitIds& selected) {
  const auto& expected = request.expected;
  auto canonical = resolve_all_links(request.path);
  if (!canonical) {
    if (canonical.error() != ENOENT) {
      return std::unexpected(cleanup_error("cannot resolve cleanup source: " + os_error_text(canonical.error())));
    }
    if (auto authorised = check_absent_cleanup_source(manifest, expected); !authorised) {
      return std::unexpected(std::move(authorised).error());
    }
    if (request.selected_unit_ids.size() != expected.units.size()) {
      return std::unexpected(
          cleanup_error("cleanup source disappeared while unselected units were expected to remain"));
    }
    return CheckedCleanup{CleanedUnits{{}, request.selected_unit_ids}, {}};
  }
  // The comparison is on the exact bytes of the resolved path. If a link on the way now leads to
  // another folder, the clean-up stops here, before that folder is examined.
  if (!util::is_valid_utf8(canonical->native()) || canonical->native() != expected.canonical_path) {
    return std::unexpected(cleanup_error("cleanup source no longer resolves to its probed path"));
  }
  auto primary = resolve_primary_cache(manifest, true);
  if (!primary) return std::unexpected(std::move(primary).error());
  const Ownership owner = classify_source_ownership(primary->roots, *canonical, primary->path);
  if (!owner.allowed || owner.ownership != expected.source_ownership) {
    return std::unexpected(cleanup_error("cleanup source ownership or authorized roots changed since the probe"));
  }
  if (owner.ownership == SourceOwnership::Referenced) {
    return std::unexpected(cleanup_error("referenced cache sources are read-only"));
  }
  if (auto fresh = check_no_new_repositories(*canonical, expected); !fresh) return std::unexpected(fresh.error());
  // `expected` comes from the controller: a repository it names that the
  // probe never lists (one nested inside another, say) is no unit of this
  // folder, however well its figures match.
  auto scan = locate_source_repositories(*canonical, kCleanupGoesOn);
  if (!scan) return std::unexpected(std::move(scan).error());
  for (const auto& repo : expected.repositories) {
    const fs::path folder = repo.source_relative_path == "." ? *canonical : *canonical / repo.source_relative_path;
    struct stat st {};
    // Passes over a failing status for whatever reason; check_cleanup_repository takes it again
    // and there accepts only a missing folder, turning other errors into a refusal.
    if (lstat_without_links(folder, &st) != 0) continue;  // gone: nothing of it is removed
    if (!probe_lists_repository(*scan, *canonical, repo.source_relative_path)) {
      return std::unexpected(
          cleanup_error("cleanup repository " + repo.hf_repo + " is not a repository the probe of its source lists"));
    }
  }

  // The keys are views of the ids stored in `expected`, and the values point to its units, so the
  // map is valid only while the request lives. If an id occurs twice, emplace keeps the first
  // unit.
  std::map<std::string_view, const ProbeImportUnit*> units_by_id;
  for (const auto& unit : expected.units) units_by_id.emplace(unit.id(), &unit);
  const CleanupSource src{expected, selected, units_by_id, *canonical, primary->device, owner.ownership};
  CheckedCleanup checked;
  for (const auto& repo : expected.repositories) {
    auto action = check_cleanup_repository(src, repo);
    if (!action) return std::unexpected(std::move(action).error());
    checked.actions.push_back(std::move(*action));
  }
  // A snapshot of another repository may link into this one's blobs (the
  // plan accepts such links): those blobs outlive this repository's units.
  const bool removes = std::ranges::any_of(checked.actions, [](const auto& a) { return !a.delete_unit_ids.empty(); });
  // Walking the links of the whole source is costly, so it is skipped when no unit is left to
  // delete.
  if (removes && scan->kind == ProbeSourceKind::HubCache) {
    // The snapshots of a source are those of the repositories its probe
    // lists, all in the scanned folder (a repository folder as the source
    // has no other snapshots beside its own).
    std::vector<SourceLink> links;
    if (auto found = collect_source_links(scan->folder, links); !found) return std::unexpected(found.error());
    for (auto& action : checked.actions) {
      if (action.delete_unit_ids.empty() || !action.repository_dir) continue;
      for (const auto& link : links) {
        // A link counts if it lies outside the repository and leads into it. If `b/snapshots/r/f`
        // leads to `a/blobs/x`, the action for `a` must keep `a/blobs/x`, while the one for `b`
        // gains nothing. Links are collected before any removal, so this holds even when `b` is
        // cleaned in the same request.
        if (!path_components_within(link.location, *action.repository_dir) &&
            path_components_within(link.target, *action.repository_dir)) {
          action.externally_linked.insert(link.target);
        }
      }
    }
  }
  return checked;
}

// Works through the actions in order and stops at the first failure. There is no rollback: what
// earlier actions removed stays removed, and the error does not list it.
CleanupResult remove_cleanup_units(const std::vector<CleanupRepositoryAction>& actions) {
  CleanedUnits reply;
  for (const auto& action : actions) {
    reply.already_absent_unit_ids.insert(reply.already_absent_unit_ids.end(), action.absent_unit_ids.begin(),
                                         action.absent_unit_ids.end());
    if (action.delete_unit_ids.empty()) continue;
    // Removing whole has two forms. Without outside links the tree goes in one call; with them it
    // is taken apart entry by entry, so that the linked blobs can be spared.
    if (action.remove_whole) {
      if (!action.repository_dir) {
        return std::unexpected(
            cleanup_error("cleanup repository " + action.repository_id + " disappeared after reconciliation"));
      }
      // Through its parent opened without links, and only while the entry
      // there is still the folder the check saw.
      auto removed =
          action.externally_linked.empty()
              ? import::remove_source_tree(*action.repository_dir, cleanup_source_identity(action.repository_identity))
              : remove_linked_repository(action);
      if (!removed) {
        if (removed.error().is_changed()) {
          return std::unexpected(cleanup_error(changed_after_reconciliation(*action.repository_dir)));
        }
        return std::unexpected(cleanup_error("cannot remove fully listed repository " + action.repository_id + ": " +
                                             removed.error().display()));
      }
    } else if (auto removed = remove_planned_units(action); !removed) {
      return std::unexpected(std::move(removed).error());
    }
    reply.deleted_unit_ids.insert(reply.deleted_unit_ids.end(), action.delete_unit_ids.begin(),
                                  action.delete_unit_ids.end());
  }
  // Ids are sorted within an action but appended in repository order, so {b, d} followed by {a}
  // needs this sort to come out as a, b, d.
  std::ranges::sort(reply.deleted_unit_ids);
  std::ranges::sort(reply.already_absent_unit_ids);
  return reply;
}

CleanupResult cleanup_model_folder_source(const CleanupRequest& request,
                                          const std::optional<Manifest>& manifest, const SelectedUnitIds& selected) {
  auto checked = check_cleanup_source(request, manifest, selected);
  if (!checked) return std::unexpected(std::move(checked).error());
  // A ready reply means the source was already gone and its former location is still authorised;
  // there are no actions to carry out.
  if (checked->absent_reply) return std::move(*checked->absent_reply);
  return remove_cleanup_units(checked->actions);
}

std::expected<CheckedRawCleanup, ImportError> check_raw_cleanup_source(const CleanupRequest& request,
                                                                       const std::optional<Manifest>& manifest,
                                                                       const SelectedUnitIds& selected) {
  const auto& expected = request.expected;
  CheckedRawCleanup checked;
  // A raw source is treated as a single unit, the first one reported. The test for an empty list
  // is needed because calling front() on an empty vector is undefined.
  checked.unit_id = expected.units.empty() ? std::string() : expected.units.front().id();
  struct stat st {};
  // Taken before the re-probe, so the identity stored below belongs to what was there before the
  // contents were compared. An exchange during or after the probe then shows up as a mismatch at
  // removal.
  if (lstat_as_named(request.path, &st) != 0) {
    if (errno != ENOENT)
      return std::unexpected(cleanup_error("cannot inspect cleanup source: " + os_error_text(errno)));
    if (auto authorised = check_absent_cleanup_source(manifest, expected); !authorised) {
      return std::unexpected(std::move(authorised).error());
    }
    checked.absent_reply = CleanedUnits{{}, {checked.unit_id}};
    return checked;
  }
  auto probe = inspect_import_source(manifest, request.path, kCleanupGoesOn);
  if (!probe) return std::unexpected(std::move(probe).error());
  // Unlike a hub source, where some units may already be missing, a raw folder has to match the
  // earlier probe as a whole, because it is also removed as a whole.
  if (!import_plan_eq(probe->response(), expected)) {
    return std::unexpected(cleanup_error("model-folder cleanup source changed since the probe"));
  }
  if (!selected.contains(checked.unit_id)) {
    return std::unexpected(ImportError::bad_request("raw cleanup must select its only unit"));
  }
  // Needed in addition to the ownership rules, as an allowed folder may still contain, or lie in,
  // one that the node itself uses. The resolved path is tested, since that is the path removed
  // later.
  if (auto own = check_not_node_data(probe->canonical_path, manifest); !own) return std::unexpected(own.error());
  checked.canonical_path = probe->canonical_path;
  checked.identity = cleanup_identity_of(st);
  return checked;
}

CleanupResult remove_raw_cleanup_source(const CheckedRawCleanup& checked) {
  if (checked.absent_reply) return *checked.absent_reply;
  // The folder as it was before the re-probe, reached without a link: one
  // swapped in since (for the folder or any parent) is left alone.
  auto removed = import::remove_source_tree(checked.canonical_path, cleanup_source_identity(checked.identity));
  if (!removed) {
    if (removed.error().is_changed()) {
      return std::unexpected(cleanup_error("model-folder cleanup source changed since the probe"));
    }
    return std::unexpected(cleanup_error("cannot remove raw model source: " + removed.error().display()));
  }
  // The first list holds the deleted ids and the second those already absent; the replies for a
  // missing source fill only the second.
  return CleanedUnits{{checked.unit_id}, {}};
}

CleanupResult cleanup_raw_weights_source(const CleanupRequest& request,
                                         const std::optional<Manifest>& manifest, const SelectedUnitIds& selected) {
  auto checked = check_raw_cleanup_source(request, manifest, selected);
  if (!checked) return std::unexpected(std::move(checked).error());
  return remove_raw_cleanup_source(*checked);
}

CleanupResult run_source_cleanup(const CleanupRequest& request,
                                 const std::optional<Manifest>& manifest) {
  const SelectedUnitIds selected = selected_set(request);
  // The kind is taken from the request, not from a fresh look at the folder. The raw branch later
  // compares a new probe with the request before it removes anything.
  if (request.expected.kind == ProbeSourceKind::RawWeights) {
    return cleanup_raw_weights_source(request, manifest, selected);
  }
  return cleanup_model_folder_source(request, manifest, selected);
}

std::expected<void, ImportError> remove_empty_cleanup_dirs(const fs::path& start, const fs::path& stop) {
  fs::path current = start;
  // With the stop at `snapshots/r` and the start at `snapshots/r/a/b`, this tries `a/b`, then `a`,
  // and ends without touching `snapshots/r`. A start that is not below the stop does nothing.
  while (current != stop && path_components_within(current, stop)) {
    const std::string shown = display_path(current);
    auto parent = open_checked_parent(current);
    if (!parent) {
      if (parent.error() == ENOENT) {
        current = current.parent_path();
        continue;
      }
      return std::unexpected(
          cleanup_error("cannot remove empty cleanup directory " + shown + ": " + os_error_text(parent.error())));
    }
    if (::unlinkat(parent->get(), current.filename().c_str(), AT_REMOVEDIR) != 0) {
      // The kernel refuses to remove a folder that still has entries, so no listing is needed and
      // a file added meanwhile is not lost. The climb can end here, since the folders above
      // contain this one. A folder already gone is passed over and the climb goes on.
      if (errno == ENOTEMPTY || errno == EEXIST) return {};
      if (errno != ENOENT) {
        return std::unexpected(
            cleanup_error("cannot remove empty cleanup directory " + shown + ": " + os_error_text(errno)));
      }
    }
    current = current.parent_path();
  }
  return {};
}

// `blob` must be canonical, because it is compared for equality with resolved link targets. The
// search ends at the first match, and a tree deeper than the limit gives an error, not false.
std::expected<bool, ImportError> snapshot_references_blob(const fs::path& dir, const fs::path& blob, unsigned depth) {
  return walk_snapshot_links(dir, depth, kMaxWalkDepth,
                             [&](const fs::path&, const fs::path& target) { return target == blob; });
}

std::expected<bool, ImportError> snapshot_tree_holds_no_files(const fs::path& dir) {
  return tree_holds_no_files(dir, 0);
}

}  // namespace tlvn::import
