/*
 * Turns a host folder path into an ImportPlan without writing to the file system.
 * inspect_import_source resolves the path to a canonical directory, checks how it stands to the
 * primary cache, looks for repositories and then hands the plan to one of two planners, one for
 * repositories and one for raw weights. The first error ends the probe, and the partly filled plan
 * goes with it. The containment tests compare path components, so they depend on both sides having
 * been resolved first. The cancel check is passed down to the listings and walks, the steps whose
 * length depends on the source.
 */
#include "import/import_source.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "cache/cache_names.hpp"
#include "cache/folder_policy.hpp"
#include "cache/hub_layout.hpp"
#include "cache/origin/model_origin.hpp"
#include "import/source_access.hpp"
#include "import/source_rules.hpp"
#include "util/io_error.hpp"
#include "util/text.hpp"

namespace tlvn::import {

namespace fs = std::filesystem;

namespace {

ImportError probe_error(std::string text) { return ImportError::other(std::move(text)); }

// Visits the entry names of `dir` in listing order, the cancel check run
// before each, until `visit` says it has seen enough; a name that is not
// UTF-8 refuses the whole source.
template <typename Visit>
std::expected<void, ImportError> visit_hub_listing(const fs::path& dir, const CancelCheck& cancel, Visit&& visit) {
  DirStream d = open_dir_without_links(dir);
  if (!d) return std::unexpected(probe_error("cannot read " + display_path(dir) + ": " + os_error_text(errno)));
  for (;;) {
    // readdir returns null both at the end of the listing and on an error, and leaves errno alone
    // at the end. Without this reset an older errno would turn a normal end into a failure.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) {
        return std::unexpected(probe_error("cannot read entry in " + display_path(dir) + ": " + os_error_text(errno)));
      }
      return {};
    }
    // This view points into the directory stream's entry and holds only until the next readdir, so
    // a visitor that keeps the name must copy it.
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (auto c = cancel(); !c) return std::unexpected(std::move(c).error());
    if (!util::is_valid_utf8(name)) return std::unexpected(probe_error("source contains a non-UTF-8 path"));
    // Names after the stopping one are not read, so a non-UTF-8 name among them does not refuse
    // the source.
    if (visit(name)) return {};
  }
}

// Both planners put this in the third place of the modes, so nothing the probe finds closes that
// mode.
const ModeAvailability kOpen{true, std::nullopt};

}  // namespace

// The values are given by position, so their order must follow the fields of
// ProbeModelFolderResponse. They are copied, and the plan stays usable.
ProbeModelFolderResponse ImportPlan::response() const {
  return {kind, canonical_path, repo_count, total_bytes, ownership, suggested_slug, repositories, units, modes};
}

namespace {

// Order counts, and lists of different length are unequal even when one is the start of the other.
bool repositories_eq(std::span<const ProbeRepository> a, std::span<const ProbeRepository> b) {
  return std::ranges::equal(a, b, probe_repository_eq);
}

}  // namespace

// The fields are listed by hand: a new reported field must be added here, in the overload below
// and in response(), or a difference in it goes unnoticed.
bool import_plan_eq(const ImportPlan& a, const ImportPlan& b) {
  return a.canonical_path == b.canonical_path && a.kind == b.kind && a.ownership == b.ownership &&
         a.suggested_slug == b.suggested_slug && repositories_eq(a.repositories, b.repositories) &&
         probe_units_eq(a.units, b.units) && a.modes == b.modes && a.repo_count == b.repo_count &&
         a.total_bytes == b.total_bytes;
}

bool import_plan_eq(const ProbeModelFolderResponse& a, const ProbeModelFolderResponse& b) {
  return a.canonical_path == b.canonical_path && a.kind == b.kind && a.source_ownership == b.source_ownership &&
         a.suggested_slug == b.suggested_slug && repositories_eq(a.repositories, b.repositories) &&
         probe_units_eq(a.units, b.units) && a.modes == b.modes && a.repo_count == b.repo_count &&
         a.total_bytes == b.total_bytes;
}

// The read-only roots are tried before the primary cache, so the stricter answer wins where they
// overlap. With the primary at /data/cache and an extra root at /data/cache/shared, a source below
// the latter is Referenced, not Managed.
Ownership classify_source_ownership(const CacheRoots& roots, const fs::path& source, const fs::path& primary) {
  std::vector<std::string> read_only = roots.extra_roots;
  if (auto mounted = cache::shared_origin_mounted_path(roots.shared_origin)) read_only.push_back(mounted->string());
  for (const auto& root : read_only) {
    // The source is canonical, so each root must be resolved too before components can be
    // compared. A root that does not resolve is passed over and does not fail the probe.
    auto canonical_root = resolve_all_links(root);
    if (canonical_root && path_components_within(source, *canonical_root)) {
      return {SourceOwnership::Referenced, true};
    }
  }
  if (path_components_within(source, primary)) return {SourceOwnership::Managed, true};
  // The policy decides only whether the import is allowed; the ownership is External either way,
  // and place_source turns a refusal into an error.
  const auto verdict = cache::evaluate_cache_folder_policy(source.native());
  return {SourceOwnership::External, verdict.outcome == cache::CacheFolderPolicy::Allowed};
}

std::expected<bool, ImportError> detect_hub_cache_dir(const fs::path& dir, const CancelCheck& cancel) {
  struct stat st {};
  if (lstat_without_links(dir, &st) != 0) {
    // A missing folder is an ordinary answer: locate_source_repositories asks about a hub folder
    // below the source that need not exist.
    if (errno == ENOENT) return false;
    return std::unexpected(probe_error("cannot inspect " + display_path(dir) + ": " + os_error_text(errno)));
  }
  if (S_ISDIR(st.st_mode)) {
    // The first repository name settles it; later entries are not read.
    bool found = false;
    auto listed = visit_hub_listing(dir, cancel, [&](std::string_view name) {
      // A match stops the listing at once, so the last value written is the answer; an empty
      // folder leaves it false.
      found = name.starts_with(cache::kRepoDirPrefix);
      return found;
    });
    if (!listed) return std::unexpected(std::move(listed).error());
    return found;
  }
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    // The link is followed only to see whether it leads to a directory. Such a link is refused,
    // since answering false would let the source pass as something else, such as raw weights. A
    // dangling link or one to a file falls through to false.
    if (stat_resolving_stepwise(dir, &target) == 0 && S_ISDIR(target.st_mode)) {
      return std::unexpected(
          probe_error("symlinked directory " + display_path(dir) + " is not allowed in an import source"));
    }
  }
  return false;
}

// Completeness is not tested here; both callers check repo_snapshot_complete first. The id comes
// from the folder name alone, the revision from the folder's contents.
std::expected<SourceRepository, ImportError> parse_hf_repository_dir(const fs::path& dir) {
  const std::string name = dir.filename().native();
  if (!util::is_valid_utf8(name)) return std::unexpected(probe_error("repository path is not valid UTF-8"));
  auto repo_id = cache::hf_cache_dir_to_repo_id(name);
  if (!repo_id) return std::unexpected(probe_error("invalid Hugging Face repository directory"));
  auto revision = cache::read_repo_revision(dir);
  if (!revision) return std::unexpected(probe_error("repository " + *repo_id + " has no valid revision"));
  return SourceRepository{std::move(*repo_id), std::move(*revision), dir};
}

namespace {

// The complete repositories of a hub folder, sorted by id.
std::expected<std::vector<SourceRepository>, ImportError> scan_hub(const fs::path& hub, const CancelCheck& cancel) {
  std::vector<fs::path> candidates;
  // The visitor can only say stop, so its own error leaves through this variable and must be
  // checked after the listing's error.
  std::optional<ImportError> refused;
  auto listed = visit_hub_listing(hub, cancel, [&](std::string_view name) {
    // Another node's markers and staging directories are no repositories.
    if (!name.starts_with(cache::kRepoDirPrefix) || cache::repo_dir_of_node_name(name)) return false;
    fs::path path = hub / name;
    struct stat st {};
    if (lstat_without_links(path, &st) != 0) {
      refused = probe_error("cannot inspect " + display_path(path) + ": " + os_error_text(errno));
    } else if (S_ISLNK(st.st_mode)) {
      refused = probe_error("repository directory " + display_path(path) + " cannot be a symlink");
    } else {
      candidates.push_back(std::move(path));
    }
    return refused.has_value();
  });
  if (!listed) return std::unexpected(std::move(listed).error());
  if (refused) return std::unexpected(std::move(*refused));
  // Listing order is arbitrary. Sorting by path makes the first repository that fails to parse,
  // and so the reported error, the same on each run.
  std::ranges::sort(candidates);
  // Incomplete repositories still count here, which bounds the number of completeness checks
  // below: 512 candidates pass, 513 are refused even if few are complete.
  if (candidates.size() > kMaxSourceRepositories) {
    return std::unexpected(probe_error("source contains more than " + std::to_string(kMaxSourceRepositories) +
                                       " Hugging Face repositories"));
  }
  // In a cache an incomplete repository is left out silently; it is an error only when none
  // remains or when it was itself the selected source.
  std::erase_if(candidates, [](const fs::path& p) { return !cache::repo_snapshot_complete(p); });
  if (candidates.empty()) return std::unexpected(probe_error("Hugging Face cache contains no complete repositories"));
  std::vector<SourceRepository> repos;
  for (const auto& path : candidates) {
    auto repo = parse_hf_repository_dir(path);
    if (!repo) return std::unexpected(std::move(repo).error());
    repos.push_back(std::move(*repo));
  }
  // Path order is not id order: models--a--b sorts before models--a-c--d, but a-c/d sorts before
  // a/b.
  std::ranges::stable_sort(repos, {}, &SourceRepository::hf_repo);
  return repos;
}

}  // namespace

std::expected<RepositoryScan, ImportError> locate_source_repositories(const fs::path& source,
                                                                      const CancelCheck& cancel) {
  const std::string last = source.filename().native();
  if (util::is_valid_utf8(last) && last.starts_with(cache::kRepoDirPrefix))
    return RepositoryScan{ProbeSourceKind::HubRepository, source};
  // The hub folder is asked before the source itself, so it wins when both hold repository names:
  // with /x/hub/models--a--b and /x/models--c--d, only /x/hub is scanned. An error from the first
  // question is final and the second is not asked.
  auto in_hub = detect_hub_cache_dir(source / cache::kHubDir, cancel);
  if (!in_hub) return std::unexpected(std::move(in_hub).error());
  if (*in_hub) return RepositoryScan{ProbeSourceKind::HubCache, source / cache::kHubDir};
  auto here = detect_hub_cache_dir(source, cancel);
  if (!here) return std::unexpected(std::move(here).error());
  if (*here) return RepositoryScan{ProbeSourceKind::HubCache, source};
  return RepositoryScan{};
}

// Works on the path text alone and reads nothing from disk, so a true answer does not mean that
// the repository exists or is complete.
bool probe_lists_repository(const RepositoryScan& scan, const fs::path& source, std::string_view source_relative_path) {
  switch (scan.kind) {
    case ProbeSourceKind::HubRepository:
      return source_relative_path == ".";
    case ProbeSourceKind::HubCache: {
      if (source_relative_path == ".") return false;
      // Normalising removes dot segments before the parent is compared. For source /x and scanned
      // folder /x/hub, "hub/models--a--b" matches, while "hub/models--a--b/models--c--d" has
      // another parent and does not.
      const fs::path dir = (source / fs::path(source_relative_path)).lexically_normal();
      const std::string name = dir.filename().native();
      return dir.parent_path() == scan.folder.lexically_normal() && name.starts_with(cache::kRepoDirPrefix) &&
             !cache::repo_dir_of_node_name(name);
    }
    case ProbeSourceKind::RawWeights:
      break;
  }
  return false;
}

namespace {

// The source folder as the probe takes it: canonical, a directory, its path
// valid UTF-8.
struct ProbedSource {
  fs::path path;
  // Taken from the canonical path; plan_raw_weights compares its device with that of the primary
  // cache to decide on the move.
  struct stat st {};
};

std::expected<ProbedSource, ImportError> resolve_probed_source(std::string_view path, const CancelCheck& cancel) {
  // The rules judge the path as the user gave it, before the file system is touched.
  if (auto rules = validate_user_path(path); !rules) return std::unexpected(std::move(rules).error());
  if (auto c = cancel(); !c) return std::unexpected(std::move(c).error());

  auto source = resolve_all_links(fs::path(path));
  if (!source) return std::unexpected(probe_error("cannot resolve source folder: " + os_error_text(source.error())));
  ProbedSource out{std::move(*source), {}};
  if (stat_resolving_stepwise(out.path, &out.st) != 0 || !S_ISDIR(out.st.st_mode)) {
    return std::unexpected(probe_error("source path is not a directory"));
  }
  // Checked after resolving, because a link can lead to a folder whose name is not UTF-8, and this
  // path goes into the reply as text.
  if (!util::is_valid_utf8(out.path.native())) return std::unexpected(probe_error("source path is not valid UTF-8"));
  return out;
}

// How the source stands to the primary cache: neither may hold the other (nor
// the source lie in the managed hub), the node's relation to the source
// allows an import, and the device of the primary cache.
struct SourcePlacement {
  Ownership owner;
  // Hard links and renames cannot cross file systems, so the walks and the link and move modes are
  // judged against this device.
  dev_t primary_device = 0;
};

std::expected<SourcePlacement, ImportError> place_source(const std::optional<Manifest>& manifest,
                                                         const fs::path& source) {
  // The probe never writes: a synthesised primary folder is not created here.
  const CacheRoots roots = resolve_cache_roots(manifest, recorded_local_models_path(), false);
  const fs::path primary_text = roots.primary.host_path;
  auto primary = resolve_all_links(primary_text);
  if (!primary) {
    return std::unexpected(probe_error("cannot resolve primary cache folder " + display_path(primary_text) + ": " +
                                       os_error_text(primary.error())));
  }
  struct stat primary_st {};
  if (stat_resolving_stepwise(*primary, &primary_st) != 0 || !S_ISDIR(primary_st.st_mode)) {
    return std::unexpected(probe_error("primary cache path is not a directory"));
  }
  // With the primary at /data/cache, source /data is refused here and /data/cache/hub/models--a--b
  // by the next test. /data/cache/old passes both and is Managed, unless a read-only root covers
  // it.
  if (path_components_within(*primary, source)) {
    return std::unexpected(probe_error("source folder cannot be the primary cache or contain it"));
  }
  if (path_components_within(source, *primary / cache::kHubDir)) {
    return std::unexpected(probe_error("source folder is already inside the managed primary hub"));
  }
  const Ownership owner = classify_source_ownership(roots, source, *primary);
  if (!owner.allowed)
    return std::unexpected(probe_error("source folder is outside the fixed browse scope and cache roots"));
  if (stat_resolving_stepwise(*primary, &primary_st) != 0) {
    return std::unexpected(probe_error("cannot inspect primary cache: " + os_error_text(errno)));
  }
  return SourcePlacement{owner, primary_st.st_dev};
}

// The repositories a source holds and the kind of source they make it; raw
// weights hold none.
struct FoundRepositories {
  ProbeSourceKind kind = ProbeSourceKind::RawWeights;
  std::vector<SourceRepository> repos;
};

std::expected<FoundRepositories, ImportError> find_source_repositories(const fs::path& source,
                                                                       const CancelCheck& cancel) {
  auto scan = locate_source_repositories(source, cancel);
  if (!scan) return std::unexpected(std::move(scan).error());
  FoundRepositories found{scan->kind, {}};
  switch (scan->kind) {
    case ProbeSourceKind::HubRepository: {
      if (!cache::repo_snapshot_complete(source)) {
        return std::unexpected(probe_error("selected Hugging Face repository is incomplete"));
      }
      auto repo = parse_hf_repository_dir(source);
      if (!repo) return std::unexpected(std::move(repo).error());
      found.repos.push_back(std::move(*repo));
      break;
    }
    case ProbeSourceKind::HubCache: {
      // The scan takes the located folder, not the source, since the repositories may lie in the
      // hub folder below it.
      auto scanned = scan_hub(scan->folder, cancel);
      if (!scanned) return std::unexpected(std::move(scanned).error());
      found.repos = std::move(*scanned);
      break;
    }
    case ProbeSourceKind::RawWeights:
      break;
  }
  return found;
}

// Each repository walked and planned, in order; the probe's units, size and
// modes follow from the plans.
std::expected<void, ImportError> plan_source_repositories(ImportPlan& plan, const std::vector<SourceRepository>& repos,
                                                          const fs::path& source, const SourcePlacement& placed,
                                                          const CancelCheck& cancel) {
  for (const auto& repo : repos) {
    // The walk comes before the plan because its size and its unsafe symlink finding are inputs of
    // plan_model_import.
    auto walked = walk_source_summary(repo.path, source, placed.primary_device, false, cancel);
    if (!walked) return std::unexpected(std::move(walked).error());
    auto total = add_source_size(plan.total_bytes, walked->total_bytes);
    if (!total) return std::unexpected(std::move(total).error());
    plan.total_bytes = *total;
    auto planned = plan_model_import({.hf_repo = repo.hf_repo,
                                      .revision = repo.revision,
                                      .repository_dir = repo.path,
                                      .source_dir = source,
                                      .primary_device = placed.primary_device,
                                      .ownership = placed.owner.ownership,
                                      .walked_size = walked->total_bytes,
                                      .walk_unsafe_symlink = walked->unsafe_symlink},
                                     cancel);
    if (!planned) return std::unexpected(std::move(planned).error());
    // The reply parts are copied out first, because the whole repository plan is moved away two
    // statements later.
    plan.repositories.push_back(planned->repository);
    plan.units.insert(plan.units.end(), planned->units.begin(), planned->units.end());
    plan.repository_plans.push_back(std::move(*planned));
    // Checked after each repository, so a source over the limit ends before the next one is
    // walked. With 2040 units so far, 8 more pass and 9 more are refused.
    if (plan.units.size() > kMaxSourceUnits) {
      return std::unexpected(
          probe_error("source contains more than " + std::to_string(kMaxSourceUnits) + " importable units"));
    }
  }
  plan.repo_count = plan.repositories.size();
  // Link is asked of the units and move of the repositories. A single closed one closes the mode
  // for the source as a whole, while the others keep their own modes.
  const bool all_link = std::ranges::all_of(plan.units, [](const auto& u) { return u.modes().link.available; });
  const bool all_move = std::ranges::all_of(plan.repositories, [](const auto& r) { return r.modes.move.available; });
  plan.modes = {mode_availability(all_link, "at least one selected source file is on another filesystem"),
                mode_availability(all_move, "at least one repository cannot be moved safely"), kOpen};
  return {};
}

// A folder of raw weights: one unit, named by a slug of its path, whose
// modes follow from where its files lie.
std::expected<void, ImportError> plan_raw_weights(ImportPlan& plan, const ProbedSource& source,
                                                  const SourcePlacement& placed, const CancelCheck& cancel) {
  const dev_t device = placed.primary_device;
  auto walked = walk_source_summary(source.path, source.path, device, true, cancel);
  if (!walked) return std::unexpected(std::move(walked).error());
  if (walked->file_count == 0) return std::unexpected(probe_error("raw model folder contains no regular files"));
  // The slug and the unit id below both derive from the canonical path, so the same folder reached
  // through different links gets the same ones.
  const std::string slug = normalize_model_slug(plan.canonical_path);
  // This looks at the source folder itself, whereas same_filesystem, which decides the link mode,
  // comes from the walk of its files.
  const bool same_device = source.st.st_dev == device;
  plan.suggested_slug = slug;
  // Ownership is tested first so that a referenced source reports being read-only, whatever its
  // file system.
  plan.modes = {
      mode_availability(walked->same_filesystem, "source files and primary cache are on different filesystems"),
      placed.owner.ownership == SourceOwnership::Referenced
          ? mode_availability(false, "referenced cache sources are read-only")
          : mode_availability(same_device && !walked->unsafe_symlink,
                              "source cannot be renamed safely (different filesystem or absolute symlink)"),
      kOpen};
  plan.units.push_back(
      ProbeImportUnit{ProbeRawWeightsUnit{.id = import_unit_id("raw_weights", plan.canonical_path, "", ""),
                                          .label = slug,
                                          .size_bytes = walked->total_bytes,
                                          .modes = plan.modes}});
  // Raw weights count as one although the list of repositories stays empty, so repo_count is not
  // the length of that list here.
  plan.repo_count = 1;
  plan.total_bytes = walked->total_bytes;
  // The walk is moved last, after its flags and sizes have been read.
  plan.raw_walk = std::move(*walked);
  return {};
}

}  // namespace

std::expected<ImportPlan, ImportError> inspect_import_source(const std::optional<Manifest>& manifest,
                                                             std::string_view path, const CancelCheck& cancel) {
  auto source = resolve_probed_source(path, cancel);
  if (!source) return std::unexpected(std::move(source).error());
  // Placement is settled before the search for repositories, so a source that may not be imported
  // is refused before its entries are listed.
  auto placed = place_source(manifest, source->path);
  if (!placed) return std::unexpected(std::move(placed).error());

  ImportPlan plan;
  // Must be set before the planners run, as plan_raw_weights reads it for the slug and the unit
  // id.
  plan.canonical_path = source->path.native();
  plan.ownership = placed->owner.ownership;
  auto found = find_source_repositories(source->path, cancel);
  if (!found) return std::unexpected(std::move(found).error());
  plan.kind = found->kind;
  auto planned = plan.kind == ProbeSourceKind::RawWeights
                     ? plan_raw_weights(plan, *source, *placed, cancel)
                     : plan_source_repositories(plan, found->repos, source->path, *placed, cancel);
  if (!planned) return std::unexpected(std::move(planned).error());
  return plan;
}

}  // namespace tlvn::import
