/*
 * Judges whether an import's target already holds the wanted repository, and folds the results of
 * the repositories into one outcome. check_import_destination goes through existence, ownership,
 * completeness and revision before it compares sizes. The size comes from the manifest for a
 * private target and from the walk in verify_destination_tree for the others. A target that does
 * not fit is a DestinationConflict value, while a walk that fails is an error.
 */
#include "modules/model_import/import_destination.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "cache/hub_layout.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/private_model_metadata.hpp"
#include "cache/weights_manifest.hpp"
#include "cache/weights_verification.hpp"
#include "modules/model_import/source_walk.hpp"

namespace tlvn::modules::model_import {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrivateConflictSuffix =
    ". Choose a new slug, or delete the existing model and import it again";

// Lets the unique_ptr in the walk close the directory on every return, the early error returns
// included.
struct DestinationDirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

// Sums the sizes of the regular files below dir, the caller starting at depth 0. Going deeper than
// kMaxDestinationDepth is an error rather than a partial sum. Each level keeps its directory open
// while it recurses, so the limit also bounds the descriptors held at once.
std::expected<std::uint64_t, std::string> verify_destination_tree(const fs::path& dir, unsigned depth) {
  if (depth > kMaxDestinationDepth) return std::unexpected("destination tree is too deep to verify");
  std::unique_ptr<DIR, DestinationDirCloser> listing(::opendir(dir.c_str()));
  if (!listing) return std::unexpected("read import destination: " + os_error_text(errno));
  std::uint64_t total = 0;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected("read import destination: " + os_error_text(errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path child = dir / name;
    struct stat st {};
    // lstat does not follow links, so a symlink is neither a file nor a directory here and is
    // skipped below. A 100-byte file with a link to it in the same tree therefore adds 100, not
    // 200.
    if (::lstat(child.c_str(), &st) != 0) return std::unexpected("inspect import destination: " + os_error_text(errno));
    std::uint64_t add = 0;
    if (S_ISREG(st.st_mode)) {
      add = static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      auto sub = verify_destination_tree(child, depth + 1);
      if (!sub) return sub;
      add = *sub;
    } else {
      continue;
    }
    // Unsigned addition wraps, so a sum below the old total means overflow: a total of 2^64 - 1
    // plus 2 would give 1.
    if (total + add < total) return std::unexpected("destination size overflow");
    total += add;
  }
  return total;
}

ImportResult<DestinationState> check_import_destination(const fs::path& target, const ProbeRepository& repository,
                                                        bool private_target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 && errno == ENOENT) return DestinationAbsent{};
  const std::string& name = repository.hf_repo;
  if (!cache::has_cache_lock_marker(target)) return DestinationConflict{name + " is not owned by Tolvane"};
  if (!cache::repo_snapshot_complete(target)) return DestinationConflict{name + " is present but incomplete"};
  const std::string current = cache::read_repo_revision(target).value_or("unknown");
  if (current != repository.revision) {
    return DestinationConflict{name + " holds revision " + current + ", expected " + repository.revision +
                               (private_target ? std::string(kPrivateConflictSuffix) : std::string())};
  }
  std::uint64_t size = 0;
  if (private_target) {
    auto metadata = cache::load_private_model_metadata(target, name, repository.revision);
    if (!metadata) return DestinationConflict{name + " has absent or incoherent private metadata"};
    const fs::path snapshot = target / "snapshots" / repository.revision;
    const auto& manifest = metadata->manifest;
    // The private size is declared by the manifest, not measured, so the total is used only after
    // the file paths, the manifest's own consistency and the marker for this snapshot have all
    // passed.
    if (!cache::validate_manifest_file_paths(manifest.files) || !cache::weights_manifest_is_consistent(manifest) ||
        !cache::weights_marker_matches(target, snapshot, manifest)) {
      return DestinationConflict{name + " has no current manifest verification proof"};
    }
    size = manifest.total_size;
  } else {
    auto walked = verify_destination_tree(target, 0);
    if (!walked) return std::unexpected(ModelImportError::message(walked.error()));
    size = *walked;
  }
  if (size == repository.size_bytes) return DestinationPresent{size};
  return DestinationConflict{name + " has an unexpected volume: " + std::to_string(size) + " bytes, expected " +
                             std::to_string(repository.size_bytes)};
}

ImportOutcome import_outcome(std::string operation_id, std::vector<ImportedRepository> imported,
                             std::vector<FailedRepository> failed) {
  ImportOutcome outcome;
  std::string summary;
  auto line = [&summary](const std::string& text) {
    if (!summary.empty()) summary += "; ";
    summary += text;
  };
  for (const auto& r : imported) {
    line(r.hf_repo + "@" + r.revision + " \u2014 " + (r.already_present ? "already present" : "published"));
  }
  for (const auto& f : failed) line(f.hf_repo + " \u2014 failed: " + f.reason);
  outcome.operation_id = std::move(operation_id);
  // Chosen while both lists are still filled, as they are moved out just below. No failure gives
  // Completed, even with nothing imported; 0 imported and 1 failed gives Failed; 2 imported and 1
  // failed gives Partial.
  outcome.status = failed.empty()     ? ImportStatus::Completed
                   : imported.empty() ? ImportStatus::Failed
                                      : ImportStatus::Partial;
  outcome.imported = std::move(imported);
  outcome.failed = std::move(failed);
  outcome.summary = std::move(summary);
  return outcome;
}

}  // namespace tlvn::modules::model_import
