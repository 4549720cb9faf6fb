#pragma once
// What already lies at a repository's target in the primary cache before an
// import writes there, the proof that a consumed repository arrived, and the
// outcome of a run, repository by repository.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "import/import_operation.hpp"
#include "import/probe_reply.hpp"
#include "import/source_walk.hpp"

namespace tlvn::import {

inline constexpr unsigned kMaxDestinationDepth = 16;

struct DestinationAbsent {
  bool operator==(const DestinationAbsent&) const = default;
};
// The node's own, complete repository at the expected revision and size.
struct DestinationPresent {
  std::uint64_t size = 0;
  bool operator==(const DestinationPresent&) const = default;
};
// Something else occupies the target; the message says what.
struct DestinationConflict {
  std::string message;
  bool operator==(const DestinationConflict&) const = default;
};
using DestinationState = std::variant<DestinationAbsent, DestinationPresent, DestinationConflict>;

// Reads only. A fatal error comes only from the tree walk of a target that
// is not private.
[[nodiscard]] ImportResult<DestinationState> check_import_destination(const std::filesystem::path& target,
                                                                      const ProbeRepository& repository,
                                                                      bool private_target);

// Bytes of the regular files of the tree (links, devices and sockets add
// nothing, so each blob counts once); a 17th level below `dir` fails.
[[nodiscard]] std::expected<std::uint64_t, std::string> verify_destination_tree(const std::filesystem::path& dir,
                                                                                unsigned depth = 0);

// What a destination holds of a repository's planned files.
struct DestinationFiles {
  bool complete = true;
  std::string first_absent;         // relative path of the first planned file not there
  std::vector<std::size_t> absent;  // indices into the planned files, ascending
};

// The destination's snapshot of `revision` compared with the planned files,
// one by one, without changing anything. A file is there when its entry is a
// regular file, or a link into the repository's own blobs (the layout the
// node's staging writes), of the planned size; and, where a digest is known,
// with that content. The digests come from a blob's name (64 hex digits, the
// SHA-256 of a Hugging Face blob) at the source or the destination, and from
// the verification marker when it still vouches for the snapshot (its files
// are then taken as hashed). Anything else there is a repository-level error
// naming the file; a cancelled operation stops the hashing. Blocking.
[[nodiscard]] ImportResult<DestinationFiles> compare_destination_files(const std::filesystem::path& repo_dir,
                                                                       const std::string& hf_repo,
                                                                       const std::string& revision,
                                                                       std::span<const SnapshotFile> files,
                                                                       const ModelImportOperation& operation);

// Completed without failures (also when nothing was imported), partial with
// both, failed with failures only. Summary: "org/x@REV — published" or
// "— already present" per import, then "org/y — failed: why", joined by "; ".
[[nodiscard]] ImportOutcome import_outcome(std::string operation_id, std::vector<ImportedRepository> imported,
                                           std::vector<FailedRepository> failed);

}  // namespace tlvn::import
