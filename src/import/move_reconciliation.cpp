/*
 * Matches a move's source folder against the plan made before it and decides, repository by
 * repository, whether it is still to be moved or has already gone. The checks run from the outside
 * in: the source path and its owner first, then the names beside the planned repositories, then
 * each repository planned afresh and compared with its record. The first mismatch, failure or
 * cancellation ends the call with an error, so a caller gets either the full list or nothing.
 */
#include "import/move_reconciliation.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "cache/hub_layout.hpp"
#include "core/cache_roots.hpp"
#include "import/import_source.hpp"
#include "import/source_access.hpp"
#include "import/source_rules.hpp"
#include "util/text.hpp"

namespace tlvn::import {

namespace fs = std::filesystem;

namespace {

// The two overloads let each error path below wrap its cause the same way, whether it holds a
// plain text or a typed ImportError.
ModelImportError reconcile_error(std::string text) { return ModelImportError::message(std::move(text)); }
ModelImportError reconcile_error(const ImportError& e) { return ModelImportError::check_failed(e); }

// Compares whole path components, not just characters: with root /data/hub, /data/hub/x lies
// within it but /data/hub2 does not, because the character after the prefix must be a slash. A
// root that already ends in a slash, such as "/", needs no further one. Both paths must be
// resolved beforehand, since ".." and links are not interpreted here.
bool lies_within(const fs::path& root, const fs::path& path) {
  const std::string& r = root.native();
  const std::string& p = path.native();
  if (p == r) return true;
  if (!p.starts_with(r)) return false;
  return r.ends_with('/') || p[r.size()] == '/';
}

// The names of a directory, or the errno of the listing; ENOENT when it is gone.
std::expected<std::vector<std::string>, int> sorted_entry_names(const fs::path& dir) {
  auto names = names_without_links(dir);
  // Sorting makes the first unexpected name reported the same on every run, whatever order the
  // directory yields.
  if (names) std::ranges::sort(*names);
  return names;
}

}  // namespace

ImportResult<std::vector<ResidualRepository>> reconcile_move_source(const std::optional<Manifest>& manifest,
                                                                    const std::string& source_path,
                                                                    const ProbeModelFolderResponse& plan,
                                                                    const std::vector<std::string>& selected_unit_ids,
                                                                    const ModelImportOperation& operation) {
  // Holds the operation by reference, so the check must not be kept beyond this call.
  const CancelCheck cancel = [&operation] { return check_import_cancelled(operation); };
  if (auto rules = validate_user_path(source_path); !rules) return std::unexpected(reconcile_error(rules.error()));
  auto source = resolve_all_links(fs::path(source_path));
  if (!source) return std::unexpected(reconcile_error("cannot resolve move source: " + os_error_text(source.error())));
  // A link that was pointed elsewhere after the preflight resolves to another folder and is
  // refused here, even though the path the user gave is unchanged.
  if (!util::is_valid_utf8(source->native()) || source->native() != plan.canonical_path) {
    return std::unexpected(reconcile_error("move source no longer resolves to its preflight path"));
  }
  const CacheRoots roots = resolve_cache_roots(manifest, recorded_local_models_path(), false);
  auto primary = resolve_all_links(roots.primary.host_path);
  if (!primary) return std::unexpected(reconcile_error("cannot resolve primary cache folder: " + os_error_text(primary.error())));
  struct stat primary_st {};
  // The device number of the primary cache goes into each walk and each fresh plan below.
  if (stat_resolving_stepwise(*primary, &primary_st) != 0) {
    return std::unexpected(reconcile_error("cannot inspect primary cache: " + os_error_text(errno)));
  }
  const Ownership owner = classify_source_ownership(roots, *source, *primary);
  if (!owner.allowed) return std::unexpected(reconcile_error("move source is outside the fixed browse scope and cache roots"));
  const std::set<std::string> selected(selected_unit_ids.begin(), selected_unit_ids.end());

  // Groups the planned folder names by parent, so each parent is listed once. For a source
  // /data/hub and the relative path models--a--b, the entry is /data/hub with the name
  // models--a--b.
  std::map<fs::path, std::set<std::string>> expected_names;
  for (const auto& repository : plan.repositories) {
    // Here the source is itself the repository; its parent lies outside the source, so the
    // neighbours are not looked at.
    if (repository.source_relative_path == ".") continue;
    const fs::path path = *source / repository.source_relative_path;
    if (!path.has_parent_path()) return std::unexpected(reconcile_error("repository source has no parent"));
    // A relative path that ends in a slash has an empty last component and would put an empty name
    // in the set.
    if (!path.has_filename()) return std::unexpected(reconcile_error("repository source has no name"));
    expected_names[path.parent_path()].insert(path.filename().native());
  }

  // No repository the plan does not know may sit beside the planned ones:
  // the operator approved exactly these.
  for (const auto& [parent, names] : expected_names) {
    auto listed = sorted_entry_names(parent);
    if (!listed) {
      // A missing parent is not yet an error: the loop over the plan decides for each repository
      // whether it may be gone.
      if (listed.error() == ENOENT) continue;
      return std::unexpected(reconcile_error("cannot inspect residual move source: " + os_error_text(listed.error())));
    }
    for (const auto& name : *listed) {
      if (auto c = cancel(); !c) return std::unexpected(reconcile_error(c.error()));
      // Only names that read as a hub repository folder count; other files and folders beside the
      // repositories do not stop the move.
      if (!util::is_valid_utf8(name) || !cache::hf_cache_dir_to_repo_id(name)) continue;
      if (!names.contains(name)) return std::unexpected(reconcile_error("move source contains unexpected repository " + name));
    }
  }

  // Only repositories a probe of the source lists may move: the plan is the
  // controller's echo, and one naming a repository nested inside another
  // would take that folder out of the operator's tree.
  auto scan = locate_source_repositories(*source, cancel);
  if (!scan) return std::unexpected(reconcile_error(scan.error()));

  std::vector<ResidualRepository> out;
  for (const auto& repository : plan.repositories) {
    if (auto c = cancel(); !c) return std::unexpected(reconcile_error(c.error()));
    // One selected unit is enough to select its whole repository.
    const bool is_selected =
        std::ranges::any_of(repository.unit_ids, [&](const std::string& id) { return selected.contains(id); });
    const fs::path path =
        repository.source_relative_path == "." ? *source : *source / repository.source_relative_path;
    struct stat st {};
    if (lstat_without_links(path, &st) != 0) {
      // Saved at once, because building the message may call functions that change errno.
      const int err = errno;
      if (err != ENOENT) {
        return std::unexpected(
            reconcile_error("cannot inspect residual repository " + repository.hf_repo + ": " + os_error_text(err)));
      }
      // Only a selected repository can have been taken out by an earlier run of this move, so the
      // absence of an unselected one means the source changed in some other way.
      if (!is_selected) {
        return std::unexpected(
            reconcile_error("unselected repository " + repository.hf_repo + " is absent from the residual move source"));
      }
      out.emplace_back(MovedRepository{repository});
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      return std::unexpected(reconcile_error("residual repository " + repository.hf_repo + " is not a real directory"));
    }
    // Comes after the absence check, as a repository that has already left cannot appear in a scan
    // of the source.
    if (!probe_lists_repository(*scan, *source, repository.source_relative_path)) {
      return std::unexpected(reconcile_error("residual repository " + repository.hf_repo +
                                             " is not a repository the probe of its source lists"));
    }
    auto canonical = resolve_all_links(path);
    if (!canonical) {
      return std::unexpected(reconcile_error("cannot resolve residual repository " + repository.hf_repo + ": " +
                                  os_error_text(canonical.error())));
    }
    // Tested on the resolved path, since a relative path with ".." parts or a link on the way
    // could lead out of the source.
    if (!lies_within(*source, *canonical)) {
      return std::unexpected(reconcile_error("residual repository " + repository.hf_repo + " escaped the selected source"));
    }
    auto walked = walk_source_summary(*canonical, *source, primary_st.st_dev, false, cancel);
    if (!walked) return std::unexpected(reconcile_error(walked.error()));
    auto found = parse_hf_repository_dir(*canonical);
    if (!found) return std::unexpected(reconcile_error(found.error()));
    // Built from the folder's present state with the same inputs for each repository, so that a
    // difference from the record comes from the disk or the cache, not from the plan being
    // compared.
    auto fresh = plan_model_import({.hf_repo = found->hf_repo,
                                    .revision = found->revision,
                                    .repository_dir = *canonical,
                                    .source_dir = *source,
                                    .primary_device = primary_st.st_dev,
                                    .ownership = owner.ownership,
                                    .walked_size = walked->total_bytes,
                                    .walk_unsafe_symlink = walked->unsafe_symlink},
                                   cancel);
    if (!fresh) return std::unexpected(reconcile_error(fresh.error()));
    std::vector<ProbeImportUnit> planned_units;
    for (const auto& unit : plan.units) {
      // Raw weights have a null hf_repo and are left out; a unit of another repository is left out
      // by its name.
      if (const auto* hf = unit.hf_repo(); hf != nullptr && *hf == repository.hf_repo) planned_units.push_back(unit);
    }
    if (!probe_repository_eq(fresh->repository, repository) || !probe_units_eq(fresh->units, planned_units)) {
      return std::unexpected(reconcile_error("repository " + repository.hf_repo + " changed since the move preflight"));
    }
    // An unselected repository has passed the same comparison by now, so a change in it also stops
    // the move; it is merely not returned.
    if (is_selected) out.emplace_back(ResidualInSource{std::move(*fresh)});
  }
  return out;
}

}  // namespace tlvn::import
