#pragma once
// The private engine: a hashed raw weights folder turned into the private
// repository "tlvn/<slug>" of the primary cache. The repository is laid out
// in a staging directory beside the destination (the record
// ".tlvn-private.json", refs/main holding the root digest, one snapshot named
// by it), filled by copying (each file proved against its digest), hard
// linking or moving the whole folder, flushed, given its verification marker
// and published with one rename. Runs as one blocking job under the cache
// write that its caller holds.
//
//   hub/.models--tlvn--SLUG.tlvn-import-ROOT/
//       .tlvn-private.json   refs/main   snapshots/ROOT/...
//
// Every source entry is reached through import/source_access and must still
// be the one the hashing found (device and inode), so the digests vouch for
// what lands in the cache. A move marks its staging directory (identity
// "moved-repository-v1") before the folder is renamed in: until publication
// that directory holds the only copy, and no reset or failure path of another
// attempt removes it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/private_model_metadata.hpp"
#include "cache/write_transaction.hpp"
#include "core/disk_reservation.hpp"
#include "import/engine/private_hash.hpp"
#include "import/engine/source_custody.hpp"
#include "import/import_operation.hpp"
#include "stage_operation/activity.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::import {

inline constexpr std::string_view kPrivateCopyLabel = "copying private model files";
inline constexpr std::string_view kPrivateLinkLabel = "linking private model files";
inline constexpr std::string_view kPrivateMoveLabel = "moving private model folder";
inline constexpr std::string_view kPrivateMaterialiseLabel = "materialising private model files";
inline constexpr std::string_view kPrivateAbsoluteLinkMoveText =
    "raw model contains an absolute symlink and cannot be moved safely; choose Link or Copy";

struct PrivateImportTask {
  PrivateContentProof proof;
  std::filesystem::path staging;  // import_staging_path(destination, root digest)
  staging::ActivityProgressHandle activity;
  // The caller's write of "tlvn/" + slug, held while the job runs: the
  // destination, its verification record and its publication.
  const cache::CacheWriteTransaction* write = nullptr;
  std::string revision;  // the root digest
  ModelImportOperationPtr operation;
  ImportMode mode = ImportMode::Copy;
  DiskReservationRegistry reservations;  // where a copy claims its bytes
};

// On the blocking pool. A failed move puts the folder back where it was and
// removes the staging directory; link and copy leave theirs (a copy resumes
// from it while its identity file remains). No verification marker is left
// beside the destination after a failure. A link or a move of a folder that
// others than the node can change (source_custody) is made as a copy,
// proved against the digests; the move's folder is removed once the copy is
// published. Answers which of the two it was, and for such a move what is
// left of its source where its removal stopped.
struct PrivatePlacement {
  Placement placement = Placement::AsAsked;
  std::optional<SourceLeft> source_left;
};
[[nodiscard]] ImportResult<PrivatePlacement> run_private_import(PrivateImportTask task);

// The frame, in the staging folder the caller holds: the record (flushed
// before its rename), refs/main and snapshots/.
[[nodiscard]] ImportResult<void> stage_private_repository(const util::DirFd& staging,
                                                          const cache::PrivateModelMetadata& metadata);

enum class PrivateMaterialise : std::uint8_t { Copy, Link };

// Each file at its relative path below the snapshot folder the caller
// holds: a copy proved against the file's digest (needs the reservation), or
// a hard link to the entry the hashing found.
[[nodiscard]] ImportResult<void> materialise_private_files(const std::vector<PrivateSourceFile>& files,
                                                           const util::DirFd& snapshot, PrivateMaterialise how,
                                                           const ModelImportOperation& operation,
                                                           const staging::ActivityProgressHandle& activity,
                                                           std::uint64_t progress_total, DiskReservation* reservation);

[[nodiscard]] std::filesystem::path private_snapshot_dir(const std::filesystem::path& staging,
                                                         std::string_view revision);

}  // namespace tlvn::import
