/*
 * Judges what the primary cache already holds against what an import expects, and turns the
 * results of each repository into the report of the run. One check answers for a repository as a
 * whole, from its ownership, completeness, revision and size; the other goes through the planned
 * files and reads content only when cheaper evidence has not settled the matter. The first returns
 * a conflict as a state the caller can record and go on from, the second as an error. Nothing here
 * writes or keeps state between calls, so an answer lasts only as long as the target stays put:
 * the engine takes the repository's cache write before it asks for the state.
 */
#include "import/import_destination.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "cache/hub_layout.hpp"
#include "cache/cache_repositories.hpp"
#include "cache/private_model_metadata.hpp"
#include "cache/weights_manifest.hpp"
#include "cache/weights_verification.hpp"
#include "core/cache_roots.hpp"
#include "import/source_access.hpp"
#include "import/source_walk.hpp"

namespace tlvn::import {

namespace fs = std::filesystem;

namespace {

// Added only when a private model holds another revision. The revision of a private model is its
// content root, so this is what an operator meets when different weights are imported under a slug
// already in use.
constexpr std::string_view kPrivateConflictSuffix =
    ". Choose a new slug, or delete the existing model and import it again";

}  // namespace

// Adds up lstat sizes depth first. The depth is tested before the folder is opened, so `dir`
// itself is level 0 and level 16 is the last one read. An error anywhere below gives up the whole
// sum: a caller gets the full total or none, never a partial figure that might happen to equal the
// expected size.
std::expected<std::uint64_t, std::string> verify_destination_tree(const fs::path& dir, unsigned depth) {
  if (depth > kMaxDestinationDepth) return std::unexpected("destination tree is too deep to verify");
  DirStream listing = open_dir_without_links(dir);
  if (!listing) return std::unexpected("read import destination: " + os_error_text(errno));
  std::uint64_t total = 0;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on every round because the calls made for the previous entry may have left a value
    // in it.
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
    if (lstat_without_links(child, &st) != 0)
      return std::unexpected("inspect import destination: " + os_error_text(errno));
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
    // Unsigned addition wraps, so a sum smaller than what was there before means the total no
    // longer fits in 64 bits.
    if (total + add < total) return std::unexpected("destination size overflow");
    total += add;
  }
  return total;
}

// The checks run from cheap to costly and the first that fails names the conflict, so the size is
// looked at only for a complete repository of the node's at the right revision. A private target
// takes its size from its manifest; any other has its whole folder walked, and that total must
// equal the expected size exactly.
ImportResult<DestinationState> check_import_destination(const fs::path& target, const ProbeRepository& repository,
                                                        bool private_target) {
  struct stat st {};
  // Only ENOENT means absent. Any other failure to look goes on to the checks below, so a target
  // that cannot be inspected is not reported as free to write.
  if (lstat_without_links(target, &st) != 0 && errno == ENOENT) return DestinationAbsent{};
  const std::string& name = repository.hf_repo;
  if (!cache::repo_owned_by_node(target)) return DestinationConflict{name + " is not owned by Tolvane"};
  if (!cache::repo_snapshot_complete(target)) return DestinationConflict{name + " is present but incomplete"};
  // The word stands in for a revision that could not be read, and the comparison below then
  // reports it as a conflict.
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
    // The manifest's total replaces a walk of the files, so it counts only once the paths, the
    // manifest's own consistency and the verification marker have all passed.
    const auto& manifest = metadata->manifest;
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

namespace {

// Uppercase digits are refused. Digests are later compared as plain strings, so one spelling must
// be the only one accepted.
bool is_blob_digest(std::string_view name) {
  return name.size() == 64 &&
         std::ranges::all_of(name, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The SHA-256 a Hugging Face cache names a blob by, when `path` is one.
std::optional<std::string> blob_name_digest(const fs::path& path) {
  // Both the folder and the name must fit: "blobs/" followed by 64 hex digits yields a digest,
  // while a 40-digit blob name, as the Hugging Face cache gives small files, yields none and
  // leaves the file to other evidence.
  const std::string name = path.filename().native();
  if (path.parent_path().filename() != "blobs" || !is_blob_digest(name)) return std::nullopt;
  return name;
}

// Reads up to `want` bytes, fewer only at the end of the file.
std::expected<std::size_t, int> read_up_to(int fd, char* buffer, std::size_t want) {
  std::size_t got = 0;
  while (got < want) {
    // One read may return less than was asked before the end of the file. Looping until the buffer
    // is full keeps two files read in turn at the same offset, and lets a short count mean the
    // end.
    const ssize_t n = ::read(fd, buffer + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// A difference is an answer, not an error; errors are kept for files that could not be opened or
// read, and for cancellation.
enum class SourceComparison : std::uint8_t { Same, Differs };

// A file no digest vouches for (config.json, tokenizer files) is compared with
// its source byte for byte: its size alone would let a move delete the
// operator's only good copy for a destination file that merely has the same
// length. Both sides are opened without following a link, the source checked
// against what its walk recorded.
ImportResult<SourceComparison> compare_with_source(const fs::path& destination, const SnapshotFile& file,
                                                   const std::string& rel, const ModelImportOperation& operation) {
  auto failed = [&rel](const std::string& what, const std::string& why) {
    return std::unexpected(ModelImportError::message(what + " " + rel + ": " + why));
  };
  import::SourceIdentity identity{static_cast<std::uint64_t>(file.identity.device),
                                  static_cast<std::uint64_t>(file.identity.inode), file.size_bytes};
  auto source = import::open_source_file(file.path, identity, import::SourceOpen::Read);
  if (!source) {
    if (source.error().is_changed()) {
      return std::unexpected(ModelImportError::message(std::string(import::kSourceChangedText)));
    }
    return failed("open import source file", source.error().display());
  }
  auto held = import::open_without_links(AT_FDCWD, destination, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (!held) return failed("open selected destination file", os_error_text(held.error()));
  struct stat st {};
  if (::fstat(held->get(), &st) != 0) return failed("inspect selected destination file", os_error_text(errno));
  // Looked at again through the open descriptor, since the caller's check was made by name and the
  // entry may have changed in between.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != file.size_bytes) {
    return SourceComparison::Differs;
  }
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  const auto ours = std::make_unique<char[]>(kChunk);
  const auto theirs = std::make_unique<char[]>(kChunk);
  for (;;) {
    if (auto ok = check_operation_cancelled(operation); !ok) return std::unexpected(ok.error());
    auto a = read_up_to(held->get(), ours.get(), kChunk);
    if (!a) return failed("read selected destination file", os_error_text(a.error()));
    auto b = read_up_to(source->get(), theirs.get(), kChunk);
    if (!b) return failed("read import source file", os_error_text(b.error()));
    // The counts are compared first, so memcmp covers only bytes that both reads filled.
    if (*a != *b || std::memcmp(ours.get(), theirs.get(), *a) != 0) return SourceComparison::Differs;
    // A short chunk, equal on both sides, is the end of both files. With chunks of 1 MiB, a file
    // of 2.5 MiB ends on its third round with half a chunk, and one of exactly 2 MiB on a third
    // round that reads 0 bytes.
    if (*a < kChunk) return SourceComparison::Same;
  }
}

}  // namespace

// Each file passes through the same steps: find the entry, follow it to its blob if it is a link,
// compare sizes, then gather digests. With no digest the bytes are compared with the source; with
// some, they must agree with each other before any hashing. A missing file is noted and the loop
// goes on, while the first file that does not fit ends the comparison.
ImportResult<DestinationFiles> compare_destination_files(const fs::path& repo_dir, const std::string& hf_repo,
                                                         const std::string& revision,
                                                         std::span<const SnapshotFile> files,
                                                         const ModelImportOperation& operation) {
  const fs::path snapshot = repo_dir / "snapshots" / revision;
  auto conflict = [](std::string text) { return std::unexpected(ModelImportError::message(std::move(text))); };
  // Links may only lead into the repository's own blobs: one that leads
  // elsewhere (into the import's source, say) would not survive the source.
  const auto canonical_repo = resolve_all_links(repo_dir);
  // The marker's digests count only while it still vouches for every file of
  // this snapshot; a stale one (another revision) says nothing.
  std::map<std::string, std::string, std::less<>> vouched;
  if (auto marker = cache::read_verification_marker(repo_dir);
      marker && cache::weights_marker_matches(repo_dir, snapshot, marker->manifest)) {
    for (const auto& f : marker->manifest.files) vouched.emplace(f.path, f.sha256);
  }
  // Lets a long hash be stopped midway. The hash reports the stop as its own kind of error, which
  // is turned back into an import cancellation below.
  const cache::HashCheck check =
      [&operation](std::optional<std::uint64_t>) -> std::expected<void, cache::WeightsError> {
    if (import_cancelled(operation)) return std::unexpected(cache::WeightsError::cancelled());
    return {};
  };

  DestinationFiles out;
  for (std::size_t index = 0; index < files.size(); ++index) {
    const SnapshotFile& file = files[index];
    if (auto ok = check_operation_cancelled(operation); !ok) return std::unexpected(ok.error());
    const std::string& rel = file.relative_path;
    const fs::path entry = snapshot / rel;
    struct stat st {};
    if (lstat_without_links(entry, &st) != 0) {
      // ENOTDIR means a parent in the relative path is not a folder, so the file cannot be there
      // either.
      if (errno == ENOENT || errno == ENOTDIR) {
        // Must be tested before the flag is cleared, as it marks the first miss: with files 1 and
        // 3 missing, `absent` becomes {1, 3} and `first_absent` stays the path of file 1.
        if (out.complete) out.first_absent = rel;
        out.complete = false;
        out.absent.push_back(index);
        continue;
      }
      return conflict("inspect selected destination file " + rel + ": " + os_error_text(errno));
    }
    fs::path content = entry;
    std::optional<std::string> destination_digest;
    if (S_ISLNK(st.st_mode)) {
      auto target = resolve_all_links(entry);
      // The stat replaces the link's own data in `st` with the blob's, which the size check below
      // relies on. A link that resolves to nothing is a conflict, not an absent file.
      if (!target || !canonical_repo || !path_components_within(*target, *canonical_repo / "blobs") ||
          stat_resolving_stepwise(*target, &st) != 0 || !S_ISREG(st.st_mode)) {
        return conflict(hf_repo + " has a non-regular destination entry at " + rel);
      }
      content = std::move(*target);
      destination_digest = blob_name_digest(content);
    } else if (!S_ISREG(st.st_mode)) {
      return conflict(hf_repo + " has a non-regular destination entry at " + rel);
    }
    if (static_cast<std::uint64_t>(st.st_size) != file.size_bytes) {
      return conflict(hf_repo + " has " + std::to_string(st.st_size) + " bytes at " + rel + ", expected " +
                      std::to_string(file.size_bytes));
    }
    std::vector<std::string> digests;
    // Up to two digests come from blob names and a third from the marker. Any disagreement fails
    // at once, without reading the file.
    for (auto known : {blob_name_digest(file.path), destination_digest}) {
      if (known) digests.push_back(std::move(*known));
    }
    const auto marked = vouched.find(rel);
    if (marked != vouched.end()) digests.push_back(marked->second);
    if (digests.empty()) {
      // A linked entry's content is already its canonical blob; a plain
      // file is reached through the repository's canonical path, so that
      // opening it follows no link.
      if (!canonical_repo) {
        return conflict("resolve selected destination " + hf_repo + ": " + os_error_text(canonical_repo.error()));
      }
      const fs::path held = content != entry ? content : *canonical_repo / "snapshots" / revision / rel;
      auto compared = compare_with_source(held, file, rel, operation);
      if (!compared) return std::unexpected(compared.error());
      if (*compared == SourceComparison::Differs) {
        return conflict(hf_repo + " has content at " + rel + " that does not match its source");
      }
      continue;
    }
    const auto differs = std::ranges::find_if(digests, [&](const std::string& d) { return d != digests.front(); });
    const auto mismatch = [&](const std::string& digest) {
      return conflict(hf_repo + " has content at " + rel + " that does not match its sha256 " + digest);
    };
    if (differs != digests.end()) return mismatch(*differs);
    if (marked != vouched.end()) continue;  // hashed when the marker was written, unchanged since
    auto hashed = cache::hash_file_sha256(content, check);
    if (!hashed) {
      if (hashed.error().kind() == cache::WeightsError::Kind::Cancelled) {
        return std::unexpected(ModelImportError::cancelled());
      }
      return conflict("inspect selected destination file " + rel + ": " + hashed.error().display());
    }
    if (*hashed != digests.front()) return mismatch(digests.front());
  }
  return out;
}

ImportOutcome import_outcome(std::string operation_id, std::vector<ImportedRepository> imported,
                             std::vector<FailedRepository> failed) {
  ImportOutcome outcome;
  std::string summary;
  auto line = [&summary](const std::string& text) {
    if (!summary.empty()) summary += "; ";
    summary += text;
  };
  // A move that published its repository but left part of its source is
  // not what was asked: the run is partial, and the line says what is left.
  bool source_left = false;
  for (const auto& r : imported) {
    std::string text = r.hf_repo + "@" + r.revision + " \u2014 " + (r.already_present ? "already present" : "published");
    if (r.source_left) {
      source_left = true;
      text += fmt::format(" (the source was not wholly removed: {}; {} holds {} files of {} bytes)",
                          r.source_left->reason, r.source_left->path, r.source_left->files, r.source_left->bytes);
    }
    line(text);
  }
  for (const auto& f : failed) line(f.hf_repo + " \u2014 failed: " + f.reason);
  outcome.operation_id = std::move(operation_id);
  // Both lists are read here, before they are moved out below. Only an imported repository can set
  // `source_left`, so a run without failures that left part of a source always ends as partial,
  // not failed.
  outcome.status = failed.empty() && !source_left ? ImportStatus::Completed
                   : imported.empty()             ? ImportStatus::Failed
                                                  : ImportStatus::Partial;
  outcome.imported = std::move(imported);
  outcome.failed = std::move(failed);
  outcome.summary = std::move(summary);
  return outcome;
}

}  // namespace tlvn::import
