#pragma once
// Source clean-up: deleting chosen import units from a model folder on the
// host once the controller no longer needs them there. Nothing is removed
// until the folder is confirmed to be what the probe described (same
// canonical path and ownership, no new repository, no new content, the same
// units with the same figures); then each repository loses either its whole
// folder or exactly the files of the selected units, with the blobs no
// snapshot reaches any more and the directories this empties. A repository
// the probe of the folder would not list is refused, and a blob that a link
// elsewhere in the folder (another repository's snapshot) resolves to stays.
// A raw folder that is, holds or lies inside the node's own data (a cache
// root, the shared origin, the application's data root, the state, runtime
// or identity folders) is never removed.
//
// The two phases are separate so that what the check saw (canonical paths,
// device and inode of each folder and file) is what the removal compares:
// every removal goes through a parent opened from "/" without following a
// link, so a folder swapped for a link after the check stops the removal
// instead of sending it elsewhere on the host.
//
//   auto checked = check_cleanup_source(request, manifest, selected);
//   auto reply = checked->absent_reply ? *checked->absent_reply : remove_cleanup_units(checked->actions);
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/manifest.hpp"
#include "import/import_error.hpp"
#include "import/import_plan.hpp"
#include "import/import_request.hpp"

namespace tlvn::import {

using SelectedUnitIds = std::set<std::string, std::less<>>;

// Where the node keeps its state beside the files named by the environment.
inline constexpr std::string_view kNodeStateDir = "/var/lib/tolvane";
using CleanupResult = std::expected<CleanedUnits, ImportError>;

// One repository of the probe reply as the checking phase found it.
struct CleanupRepositoryAction {
  std::string repository_id;                            // its hfRepo, for messages
  std::optional<std::filesystem::path> repository_dir;  // canonical; none when already absent
  FileIdentity repository_identity;                     // of repository_dir as checked
  std::optional<RepositoryPlan> repository_plan;
  std::vector<std::string> delete_unit_ids;  // sorted
  std::vector<std::string> absent_unit_ids;  // sorted
  bool remove_whole = false;
  // Files of this repository (canonical) that a link elsewhere in the source
  // still resolves to, as another repository's snapshot may: they stay.
  std::set<std::filesystem::path> externally_linked;
};

struct CheckedCleanup {
  // The source is gone and every unit was selected: the whole answer.
  std::optional<CleanedUnits> absent_reply;
  std::vector<CleanupRepositoryAction> actions;  // one per repository, in the order of `expected`
};

// A raw weights folder as the checking phase found it.
struct CheckedRawCleanup {
  std::optional<CleanedUnits> absent_reply;
  std::string unit_id;
  std::filesystem::path canonical_path;
  FileIdentity identity;  // the folder's, taken before the re-probe
};

// Hugging Face kinds: both phases.
[[nodiscard]] CleanupResult cleanup_model_folder_source(const CleanupRequest& request,
                                                        const std::optional<Manifest>& manifest,
                                                        const SelectedUnitIds& selected);
// Reads the folder, changes nothing.
[[nodiscard]] std::expected<CheckedCleanup, ImportError> check_cleanup_source(const CleanupRequest& request,
                                                                              const std::optional<Manifest>& manifest,
                                                                              const SelectedUnitIds& selected);
// Carries the actions out in order; stops at the first failure, keeping what it removed.
[[nodiscard]] CleanupResult remove_cleanup_units(const std::vector<CleanupRepositoryAction>& actions);

// Raw weights: both phases, and each alone. Only an unselected unit is a bad payload.
[[nodiscard]] CleanupResult cleanup_raw_weights_source(const CleanupRequest& request,
                                                       const std::optional<Manifest>& manifest,
                                                       const SelectedUnitIds& selected);
[[nodiscard]] std::expected<CheckedRawCleanup, ImportError> check_raw_cleanup_source(
    const CleanupRequest& request, const std::optional<Manifest>& manifest, const SelectedUnitIds& selected);
[[nodiscard]] CleanupResult remove_raw_cleanup_source(const CheckedRawCleanup& checked);

// The raw or the Hugging Face clean-up by the kind of `expected`.
[[nodiscard]] CleanupResult run_source_cleanup(const CleanupRequest& request,
                                               const std::optional<Manifest>& manifest);

// A folder that no longer exists may be reported absent only while its
// probed path would still be authorised with the same ownership.
[[nodiscard]] std::expected<void, ImportError> check_absent_cleanup_source(const std::optional<Manifest>& manifest,
                                                                           const ProbeModelFolderResponse& expected);

// Removes empty directories from `start` upwards, never `stop` itself nor
// anything not below it.
[[nodiscard]] std::expected<void, ImportError> remove_empty_cleanup_dirs(const std::filesystem::path& start,
                                                                         const std::filesystem::path& stop);

// Whether a symbolic link below `dir` resolves to `blob`; fails below 16 levels.
[[nodiscard]] std::expected<bool, ImportError> snapshot_references_blob(const std::filesystem::path& dir,
                                                                        const std::filesystem::path& blob,
                                                                        unsigned depth);

// Levels below the scanned hub folder the search for links into a
// repository descends: a snapshot's own 16 below models--ORG--NAME/snapshots/REV.
inline constexpr unsigned kSourceLinkSearchDepth = kMaxWalkDepth + 3;

// Whether the tree holds nothing but directories. A tree deeper than 16
// levels counts as holding files, so nothing is removed on its account.
[[nodiscard]] std::expected<bool, ImportError> snapshot_tree_holds_no_files(const std::filesystem::path& dir);

}  // namespace tlvn::import
