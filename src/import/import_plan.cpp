/*
 * Turns one cached model repository into a plan of units that can be imported separately. The
 * active snapshot is walked and sorted, its files are classified into quant groups, shared files
 * and other weights, and the repository is checked for content a move would wrongly take along.
 * From this come the units, with the modes open to each, and the repository's summary. Groups and
 * units name files by index into the one sorted list, so that list must keep its order from
 * classification on; it moves into the plan as the last step.
 */
#include "import/import_plan.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "cache/hub_layout.hpp"
#include "core/cache_roots.hpp"
#include "import/source_access.hpp"
#include "util/digest.hpp"
#include "util/io_error.hpp"
#include "util/text.hpp"

namespace tlvn::import {

namespace fs = std::filesystem;

namespace {

// Opens the hash of every unit id. Another text here changes all ids, so ids computed before would
// match no unit.
constexpr std::string_view kUnitIdTag = "tolvane-model-import-unit-v1";
constexpr std::string_view kDifferentFilesystems = "source files and primary cache are on different filesystems";

ImportError plan_error(std::string text) { return ImportError::other(std::move(text)); }

std::string_view file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The size test has to come first: for a text shorter than the suffix the subtraction would wrap
// around and substr would throw.
bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && util::iequals_ascii(s.substr(s.size() - suffix.size()), suffix);
}

bool is_label_boundary(char c) { return c == '-' || c == '.' || c == '_'; }

// One quantisation's weight files. The indices in files ascend, because classify_files appends
// them while it runs through the sorted list, and add_quant_unit relies on that. The label stays
// empty until labelled_groups sets it.
struct QuantGroup {
  std::string key;
  std::string label;
  std::vector<std::size_t> files;
  std::uint64_t weight_bytes = 0;
};

// Names of a directory with errno on failure; only the structural checks
// need them, in listing order.
std::expected<std::vector<std::string>, int> names_in(const fs::path& dir) { return names_without_links(dir); }

// The first structural reason of the repository, or none; hard errors of a
// rule are met only when no earlier rule applied.
std::expected<std::optional<std::string>, ImportError> structural_reason(const fs::path& repo, bool has_groups,
                                                                         bool has_other_weights,
                                                                         const SnapshotWalkState& state,
                                                                         const CancelCheck& cancel) {
  using Reason = std::optional<std::string>;
  // The rules run in a fixed order and the first that applies gives the reason. A reason only
  // closes the move mode later on, while an error ends the whole plan.
  auto snapshots = names_in(repo / "snapshots");
  if (!snapshots)
    return std::unexpected(plan_error("cannot read repository snapshots: " + os_error_text(snapshots.error())));
  std::size_t revisions = 0;
  // Only entries that resolve to a directory count as revisions. One whose stat fails is passed
  // over and does not end the plan.
  for (const auto& name : *snapshots) {
    struct stat st {};
    if (stat_resolving_stepwise((repo / "snapshots" / name), &st) == 0 && S_ISDIR(st.st_mode)) ++revisions;
  }
  if (revisions != 1) return Reason("repository contains another snapshot revision that is not listed");
  if (has_groups && has_other_weights)
    return Reason("repository contains weights in another format that are not listed");

  // The set of referenced blobs was gathered by the snapshot walk, so this check means something
  // only after that walk has finished.
  auto unreferenced = find_unreferenced_blobs(repo / "blobs", state.referenced_blobs, 0, cancel);
  if (!unreferenced) return std::unexpected(std::move(unreferenced).error());
  if (*unreferenced)
    return Reason("repository contains cached model blobs that are not referenced by the listed snapshot");

  const Reason unrepresented("repository contains cache content that is not represented by the listed revision");
  // Every entry of `dir` passes `fits`; an unreadable one is a hard error.
  auto listing_fits = [&](const fs::path& dir, std::string_view what, auto&& fits) -> std::expected<bool, ImportError> {
    auto names = names_in(dir);
    if (!names) {
      return std::unexpected(
          plan_error("cannot read repository " + std::string(what) + ": " + os_error_text(names.error())));
    }
    // Stops at the first entry that does not fit, so an entry after it that could not be inspected
    // raises no error.
    for (const auto& name : *names) {
      if (auto c = cancel(); !c) return std::unexpected(std::move(c).error());
      struct stat st {};
      if (lstat_without_links((dir / name), &st) != 0) {
        return std::unexpected(
            plan_error("cannot inspect repository " + std::string(what) + ": " + os_error_text(errno)));
      }
      if (!fits(name, st)) return false;
    }
    return true;
  };
  // An extra file beside the three directories, say a README, is enough to fail: a rename of the
  // repository would carry it along unlisted.
  auto root = listing_fits(repo, "root", [](const std::string& name, const struct stat& st) {
    return S_ISDIR(st.st_mode) && (name == "blobs" || name == "refs" || name == "snapshots");
  });
  if (!root) return std::unexpected(std::move(root).error());
  if (!*root) return unrepresented;
  // A second ref beside main, or a directory such as refs/pr, fails here. An empty refs directory
  // passes.
  auto refs = listing_fits(repo / "refs", "refs", [](const std::string& name, const struct stat& st) {
    return S_ISREG(st.st_mode) && name == "main";
  });
  if (!refs) return std::unexpected(std::move(refs).error());
  if (!*refs) return unrepresented;

  if (state.links_outside_repository) return Reason("repository links to model content outside its own root");
  return Reason();
}

// One file on another filesystem gives false for the whole selection; an empty selection gives
// true.
bool all_on_primary(const std::vector<SnapshotFile>& files, const std::vector<std::size_t>& indices) {
  return std::ranges::all_of(indices, [&](std::size_t i) { return files[i].same_filesystem; });
}

}  // namespace

// Hashes the tag, a zero byte and then each field behind its length. The lengths keep field
// borders apart: without them "ab", "c" and "a", "bc" would both feed "abc" and share an id. The
// same four fields give the same id in every run.
std::string import_unit_id(std::string_view kind, std::string_view field2, std::string_view field3,
                           std::string_view field4) {
  util::Sha256 hash;
  hash.update(kUnitIdTag);
  // The length is spelled out because a string_view made from the literal alone would stop at the
  // zero byte and be empty.
  hash.update(std::string_view("\0", 1));
  for (const std::string_view field : {kind, field2, field3, field4}) {
    std::uint8_t length[8];
    std::uint64_t n = field.size();
    // Writes the length as eight bytes, highest first, whatever the machine's byte order: 300
    // becomes six zero bytes, then 1 and 44.
    for (int i = 7; i >= 0; --i, n >>= 8) length[i] = static_cast<std::uint8_t>(n & 0xff);
    hash.update(std::span<const std::uint8_t>(length));
    hash.update(field);
  }
  const auto digest = hash.finish();
  return util::to_hex(digest);
}

bool is_gguf_file(std::string_view path) { return ends_with_ascii_ci(file_name_of(path), ".gguf"); }

// Looks at the start of the file name only: "vision/mmproj-f16.gguf" counts, "model-mmproj.gguf"
// does not.
bool is_mmproj_file(std::string_view path) {
  const auto name = file_name_of(path);
  return name.size() >= 6 && util::iequals_ascii(name.substr(0, 6), "mmproj");
}

bool is_other_weights_file(std::string_view path) {
  const auto name = file_name_of(path);
  return ends_with_ascii_ci(name, ".safetensors") || ends_with_ascii_ci(name, ".bin") ||
         ends_with_ascii_ci(name, ".pt") || ends_with_ascii_ci(name, ".pth");
}

// The result is a view into the argument, which has to outlive it.
std::string_view strip_gguf_suffix(std::string_view text) {
  return ends_with_ascii_ci(text, ".gguf") ? text.substr(0, text.size() - 5) : text;
}

// Compiled once, on the first call. The inner groups do not capture, so the single capture holds
// the entire label, such as Q4_K_M, IQ2_XS, BF16 or mxfp4. The pattern does not check what follows
// the label; quant_label does that.
const re2::RE2& gguf_quant_pattern() {
  static const re2::RE2 pattern(R"((?i)^((?:[it]?q\d(?:_[a-z0-9]+)*)|(?:bf|fp|f)(?:16|32)|mxfp4))");
  return pattern;
}

// Tries the pattern at the start of the name and after each boundary character, and keeps the last
// hit, since a model's own name may hold an earlier one. "Llama-F16-Q4_K_M.gguf" first gives F16
// and then Q4_K_M, which is returned. A name without a hit, like "tiny.gguf", gives its stem
// "tiny".
std::string quant_label(std::string_view file_name) {
  const std::string_view stem = strip_gguf_suffix(file_name);
  std::optional<std::string_view> label;
  for (std::size_t pos = 0; pos <= stem.size(); ++pos) {
    if (pos > 0 && !is_label_boundary(stem[pos - 1])) continue;
    re2::StringPiece token;
    if (!re2::RE2::PartialMatch(re2::StringPiece(stem.data() + pos, stem.size() - pos), gguf_quant_pattern(), &token)) {
      continue;
    }
    const std::size_t end = pos + token.size();
    // The label must end at a boundary or at the end of the stem. In "q10" the pattern takes "q1",
    // but the "0" behind it rejects the hit.
    if (end == stem.size() || is_label_boundary(stem[end])) label = std::string_view(token.data(), token.size());
  }
  return std::string(label.value_or(stem));
}

ModeAvailability mode_availability(bool open, std::string_view reason) {
  if (open) return {true, std::nullopt};
  return {false, std::string(reason)};
}

std::optional<std::string> unit_hf_repo(const ProbeImportUnit& unit) {
  if (const auto* repo = unit.hf_repo()) return *repo;
  return std::nullopt;
}

// Unit ids are compared in order. A field added to ProbeRepository has to be added here as well,
// or a difference in it goes unnoticed.
bool probe_repository_eq(const ProbeRepository& a, const ProbeRepository& b) {
  return a.size_bytes == b.size_bytes && a.root_fully_listed == b.root_fully_listed &&
         a.source_relative_path == b.source_relative_path && a.hf_repo == b.hf_repo && a.revision == b.revision &&
         a.unit_ids == b.unit_ids && a.modes == b.modes;
}

bool probe_units_eq(std::span<const ProbeImportUnit> a, std::span<const ProbeImportUnit> b) {
  // The variant compares its kind first, then every field of that kind.
  return std::ranges::equal(a, b, [](const ProbeImportUnit& x, const ProbeImportUnit& y) { return x.value == y.value; });
}

// The first match wins, so a repository split into several quant units yields just the first of
// them. The unit is copied and does not depend on the span afterwards.
std::optional<ProbeImportUnit> find_repository_unit(std::span<const ProbeImportUnit> units, std::string_view hf_repo) {
  for (const auto& unit : units) {
    if (const auto* repo = unit.hf_repo(); repo != nullptr && *repo == hf_repo) return unit;
  }
  return std::nullopt;
}

namespace {

// The active snapshot's files, walked and sorted by relative path.
std::expected<SnapshotWalkState, ImportError> walk_active_snapshot(const PlanRequest& request,
                                                                   const CancelCheck& cancel) {
  const fs::path& repo = request.repository_dir;
  const fs::path snapshot = repo / "snapshots" / request.revision;
  struct stat snap_st {};
  if (lstat_without_links(snapshot, &snap_st) != 0) {
    return std::unexpected(
        plan_error("cannot inspect active snapshot " + display_path(snapshot) + ": " + os_error_text(errno)));
  }
  if (!S_ISDIR(snap_st.st_mode)) {
    return std::unexpected(plan_error("active snapshot " + display_path(snapshot) + " is not a real directory"));
  }

  SnapshotWalkState state;
  if (auto walked =
          walk_import_snapshot(snapshot, snapshot, repo, request.source_dir, request.primary_device, 0, state, cancel);
      !walked) {
    return std::unexpected(std::move(walked).error());
  }
  // Directory order is arbitrary, so the sort comes before any index is taken. It also makes the
  // first index of a group its first file by path, from which the label is drawn.
  std::ranges::stable_sort(state.files, {}, &SnapshotFile::relative_path);
  if (state.files.empty()) {
    return std::unexpected(plan_error("repository " + request.hf_repo + " active snapshot contains no regular files"));
  }
  return state;
}

// The snapshot's files by kind: quant groups (smallest first), the files
// every group shares, and whether weights of another format are there.
struct ClassifiedFiles {
  std::vector<QuantGroup> groups;
  // Indices into the sorted list, ascending like those of a group. Weights of another format are
  // in neither list.
  std::vector<std::size_t> shared;
  std::uint64_t shared_bytes = 0;
  bool other_weights = false;
};

// Labels each group by its quantisation, or by its file name where two
// groups share a label, and orders the groups smallest first.
std::vector<QuantGroup> labelled_groups(std::map<std::string, QuantGroup> by_key,
                                        const std::vector<SnapshotFile>& files) {
  std::vector<QuantGroup> groups;
  groups.reserve(by_key.size());
  std::map<std::string, std::size_t> label_count;
  for (auto& [key, group] : by_key) {
    // A group is created together with its first file, so front() is valid. The label is set and
    // counted before the move below empties the map's group.
    group.label = quant_label(file_name_of(files[group.files.front()].relative_path));
    ++label_count[group.label];
    groups.push_back(std::move(group));
  }
  // A second pass, because a clash shows only once all labels are counted. "a-Q4_0.gguf" and
  // "b-Q4_0.gguf" both start as Q4_0, count 2, and become "a-Q4_0" and "b-Q4_0". The relative path
  // is used, so equal file names in different directories stay apart.
  for (auto& group : groups) {
    if (label_count[group.label] > 1) {
      group.label = std::string(strip_gguf_suffix(files[group.files.front()].relative_path));
    }
  }
  // Equal sizes fall back to the label. The order matters beyond display, as probe_units_eq
  // compares units position by position.
  std::ranges::stable_sort(groups, [](const QuantGroup& a, const QuantGroup& b) {
    return a.weight_bytes != b.weight_bytes ? a.weight_bytes < b.weight_bytes : a.label < b.label;
  });
  return groups;
}

// Classifies the files: quant groups by shard key, shared files, other weights.
std::expected<ClassifiedFiles, ImportError> classify_files(const std::vector<SnapshotFile>& files) {
  ClassifiedFiles classified;
  std::map<std::string, QuantGroup> by_key;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    // An mmproj .gguf fails this test and the next one, so it lands among the shared files and
    // goes with every quant unit, as a config file does.
    if (is_gguf_file(f.relative_path) && !is_mmproj_file(f.relative_path)) {
      // Files that yield the same key join one group, wherever they stand in the list.
      const std::string key = cache::parse_gguf_shard_name(f.relative_path);
      auto& group = by_key[key];
      group.key = key;
      group.files.push_back(i);
      auto w = add_source_size(group.weight_bytes, f.size_bytes);
      if (!w) return std::unexpected(std::move(w).error());
      group.weight_bytes = *w;
    } else if (is_other_weights_file(f.relative_path)) {
      // Only noted here. Beside quant groups such a file belongs to no unit; without any group,
      // add_repository_unit takes it with all the rest.
      classified.other_weights = true;
    } else {
      classified.shared.push_back(i);
      auto s = add_source_size(classified.shared_bytes, f.size_bytes);
      if (!s) return std::unexpected(std::move(s).error());
      classified.shared_bytes = *s;
    }
  }
  classified.groups = labelled_groups(std::move(by_key), files);
  return classified;
}

// Whether the repository may be moved into the cache rather than copied.
ModeAvailability move_availability(const PlanRequest& request, const std::optional<std::string>& reason,
                                   const SnapshotWalkState& state, bool repo_readable, dev_t repo_device) {
  // The first test that fails supplies the reported reason, so a referenced source is called
  // read-only even when it also lies on another filesystem.
  if (request.ownership == SourceOwnership::Referenced) return {false, "referenced cache sources are read-only"};
  if (reason) return {false, *reason};
  if (request.walk_unsafe_symlink || state.absolute_symlink)
    return {false, "source cannot be renamed safely because it contains an absolute symlink"};
  // Readability is tested first, because after a failed stat the device number says nothing.
  if (!repo_readable || repo_device != request.primary_device)
    return {false, "source repository and primary cache are on different filesystems"};
  return {true, std::nullopt};
}

// Builds the plan's units: the whole repository when it holds no quant
// group, otherwise one per group with the shared files.
class UnitPlanner {
 public:
  UnitPlanner(RepositoryPlan& plan, const PlanRequest& request, const std::vector<SnapshotFile>& files,
              const ModeAvailability& move)
      : plan_(plan), request_(request), files_(files), move_(move) {}

  std::expected<void, ImportError> add_repository_unit() {
    PlannedUnit planned;
    std::uint64_t size = 0;
    // Takes each file of the snapshot, weights of other formats included, so a repository of
    // .safetensors files becomes one unit.
    for (std::size_t i = 0; i < files_.size(); ++i) {
      planned.files.push_back(i);
      auto s = add_source_size(size, files_[i].size_bytes);
      if (!s) return std::unexpected(std::move(s).error());
      size = *s;
    }
    planned.own_files = planned.files;
    std::string id = import_unit_id("repository", request_.hf_repo, request_.revision, "");
    // The planned unit gets a copy, as the id itself is moved into the probe unit below. Both must
    // carry the same id to be matched.
    planned.unit_id = id;
    add(std::move(planned), ProbeRepositoryUnit{.id = std::move(id),
                                                .label = request_.hf_repo,
                                                .size_bytes = size,
                                                .hf_repo = request_.hf_repo,
                                                .revision = request_.revision});
    return {};
  }

  // Each quant unit counts the shared files in full, so that it can be imported alone. With groups
  // of 400 and 600 bytes and 50 shared, the units report 450 and 650, though the files take 1050
  // together.
  std::expected<void, ImportError> add_quant_unit(const QuantGroup& group, const ClassifiedFiles& classified) {
    PlannedUnit planned;
    // set_union needs both inputs sorted, which the ascending indices ensure. Group files 2 and 3
    // with shared files 0 and 4 give 0, 2, 3, 4.
    std::ranges::set_union(group.files, classified.shared, std::back_inserter(planned.files));
    // Leaves out the shared files, which other units of the repository use too.
    planned.own_files = group.files;
    std::uint64_t size = 0;
    // Each part was summed separately, but their total can still pass the limit. A total equal to
    // the limit is refused as well.
    if (__builtin_add_overflow(group.weight_bytes, classified.shared_bytes, &size) || size >= kSafeIntegerLimit) {
      return std::unexpected(plan_error("import unit size overflow"));
    }
    std::string id = import_unit_id("gguf_quant", request_.hf_repo, request_.revision, group.key);
    planned.unit_id = id;
    add(std::move(planned), ProbeGgufQuantUnit{.id = std::move(id),
                                               .label = group.label,
                                               .size_bytes = size,
                                               .hf_repo = request_.hf_repo,
                                               .revision = request_.revision,
                                               .group_key = group.key,
                                               .weight_bytes = group.weight_bytes,
                                               .shared_bytes = classified.shared_bytes,
                                               .shard_count = group.files.size()});
    return {};
  }

 private:
  void add(PlannedUnit planned, auto unit) {
    // Reads planned.files, so it has to run before planned is moved away. The third mode is open
    // for every unit.
    unit.modes = {
        mode_availability(all_on_primary(files_, planned.files), kDifferentFilesystems), move_, {true, std::nullopt}};
    // Both lists grow together, so the same position in each means the same unit.
    plan_.planned_units.push_back(std::move(planned));
    plan_.units.push_back(ProbeImportUnit{std::move(unit)});
  }

  // The planner owns none of these. They must outlive it, and the file list must stay in place
  // until the last unit is added.
  RepositoryPlan& plan_;
  const PlanRequest& request_;
  const std::vector<SnapshotFile>& files_;
  const ModeAvailability& move_;
};

// The repository's path as reported: relative to the selected source folder.
std::expected<std::string, ImportError> reported_relative_path(const PlanRequest& request) {
  const fs::path& repo = request.repository_dir;
  if (repo == request.source_dir) return ".";
  // Without this check lexically_relative could give a path that climbs out through "..". For
  // /src/models under /src the result is "models".
  if (!path_components_within(repo, request.source_dir)) {
    return std::unexpected(plan_error("repository escaped the selected source folder"));
  }
  std::string relative = repo.lexically_relative(request.source_dir).native();
  if (!util::is_valid_utf8(relative)) return std::unexpected(plan_error("repository path is not valid UTF-8"));
  return relative;
}

}  // namespace

std::expected<RepositoryPlan, ImportError> plan_model_import(const PlanRequest& request, const CancelCheck& cancel) {
  const fs::path& repo = request.repository_dir;
  auto walked = walk_active_snapshot(request, cancel);
  if (!walked) return std::unexpected(std::move(walked).error());
  SnapshotWalkState& state = *walked;
  auto classified = classify_files(state.files);
  if (!classified) return std::unexpected(std::move(classified).error());
  const auto& groups = classified->groups;

  // A reason found here does not stop the plan: the units are still built, with the move mode
  // closed.
  auto reason = structural_reason(repo, !groups.empty(), classified->other_weights, state, cancel);
  if (!reason) return std::unexpected(std::move(reason).error());

  struct stat repo_st {};
  // A failed stat is no error either. It closes the move mode and leaves the plan's
  // repository_identity at its default.
  const bool repo_readable = stat_resolving_stepwise(repo, &repo_st) == 0;
  const ModeAvailability move = move_availability(request, *reason, state, repo_readable, repo_st.st_dev);

  RepositoryPlan plan;
  plan.repository_dir = repo;
  if (repo_readable) plan.repository_identity = {repo_st.st_dev, repo_st.st_ino};
  if (groups.size() > kMaxRepositoryUnits) {
    return std::unexpected(plan_error("repository " + request.hf_repo + " contains more than " +
                                      std::to_string(kMaxRepositoryUnits) + " importable units"));
  }
  UnitPlanner units(plan, request, state.files, move);
  // With quant groups present this is skipped and the loop below adds the units; without them the
  // loop has nothing to do.
  if (groups.empty()) {
    if (auto added = units.add_repository_unit(); !added) return std::unexpected(std::move(added).error());
  }
  for (const auto& group : groups) {
    if (auto added = units.add_quant_unit(group, *classified); !added) return std::unexpected(std::move(added).error());
  }

  auto relative = reported_relative_path(request);
  if (!relative) return std::unexpected(std::move(relative).error());
  // Shared files appear here once per quant unit, which does not change the outcome of the
  // filesystem test. Files that belong to no unit are left out and have no say in it.
  std::vector<std::size_t> unit_files;
  for (const auto& planned : plan.planned_units)
    unit_files.insert(unit_files.end(), planned.files.begin(), planned.files.end());
  auto& r = plan.repository;
  r.hf_repo = request.hf_repo;
  r.revision = request.revision;
  // Taken from the request and not summed over the units, which would count shared files several
  // times.
  r.size_bytes = request.walked_size;
  r.source_relative_path = std::move(*relative);
  for (const auto& planned : plan.planned_units) r.unit_ids.push_back(planned.unit_id);
  r.root_fully_listed = !*reason;
  r.modes = {
      mode_availability(all_on_primary(state.files, unit_files), kDifferentFilesystems), move, {true, std::nullopt}};
  // Comes last because the planner and the filesystem test above read the list in place. The order
  // is kept, so the indices in planned_units now refer to plan.files.
  plan.files = std::move(state.files);
  return plan;
}

}  // namespace tlvn::import
