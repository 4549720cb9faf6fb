#pragma once
// The content of a raw weights folder pinned down before a private import
// acts on it: every regular file found (a relative link counts as a file at
// its own path, read at its target), hashed with SHA-256 into a weights
// manifest whose root digest becomes the private repository's only revision,
// the architecture figures read from the folder's config.json, and the
// handle "tlvn/" + the request's slug.
//
// The folder is not locked. Each file is opened from "/" without following a
// link on the way and must still be the entry the walk found (device, inode,
// size); the figures compared before and after the read come from that open
// descriptor. The engine later copies, links or moves the same entries and
// checks device and inode again, so the digests vouch for what lands in the
// cache, and a swap is reported as "... probe the folder again".
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cache/private_model_metadata.hpp"
#include "import/import_operation.hpp"
#include "import/source_walk.hpp"
#include "stage_operation/activity.hpp"

namespace tlvn::import {

inline constexpr std::string_view kPrivateHashLabel = "hashing private model files";
inline constexpr std::string_view kPrivateFilePathLabel = "private model file path";
inline constexpr std::size_t kPrivateHashBufferBytes = 1 << 20;
// A config.json of this size is still read; one byte more is ignored.
inline constexpr std::uint64_t kPrivateConfigMaxBytes = 4'194'304;

struct PrivateSourceFile {
  std::string relative_path;          // canonical; a link's own path
  std::filesystem::path source_path;  // the file, or a link's target with every link resolved
  std::string sha256;                 // empty until hashed
  std::uint64_t size = 0;
  FileIdentity identity;  // what the walk found at source_path
  bool operator==(const PrivateSourceFile&) const = default;
};

struct PrivateContentProof {
  cache::PrivateModelMetadata metadata;
  std::filesystem::path source_root;
  std::vector<PrivateSourceFile> files;  // ascending byte order of relative_path
  // A link whose target text is absolute or unreadable: moving the folder
  // could change what it names, so the engine refuses the move.
  bool has_absolute_symlink = false;
  FileIdentity source_identity;  // the folder itself, for the move
};

// Appends every regular file below `dir` (depth 16 is still listed, 17
// fails), each directory read whole and visited in byte order of its names.
[[nodiscard]] ImportResult<void> walk_private_source(const std::filesystem::path& root,
                                                     const std::filesystem::path& dir, unsigned depth,
                                                     const ModelImportOperation& operation,
                                                     std::vector<PrivateSourceFile>& files, bool& has_absolute_symlink);

// Blocks its thread until done: run it on the blocking pool.
[[nodiscard]] ImportResult<PrivateContentProof> hash_private_model(const std::filesystem::path& source,
                                                                   const ModelImportOperation& operation,
                                                                   const staging::ActivityProgressHandle& activity);

// hash_private_model as one blocking-pool job; a job that ends without a
// result gives "private model hash task failed: ...".
[[nodiscard]] boost::asio::awaitable<ImportResult<PrivateContentProof>> run_private_hash_job(
    std::filesystem::path source, ModelImportOperationPtr operation, staging::ActivityProgressHandle activity);

// The figures of a config.json text; never fails (anything unreadable gives
// absent figures).
[[nodiscard]] cache::PrivateModelArchitecture private_architecture_from_config(std::string_view text);

}  // namespace tlvn::import
