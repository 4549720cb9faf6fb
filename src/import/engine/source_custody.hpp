#pragma once
// Who can change an import's source. A link publishes the source's own
// inodes and a move its own folders: the cache would then hold files whose
// owner (or anyone the mode lets write) can rewrite the weights later, even
// through a descriptor opened before the import. So the node links or moves
// only a source nobody but itself can write: every folder and file its own
// (the node's uid) and writable by neither group nor others (a POSIX ACL
// that grants anyone write shows in the group bits). Anything else is
// imported as node-owned copies, which the kernel makes (copy_file_range,
// sharing extents where the filesystem can). The link itself looks again
// at the inode it took: a user who may write the source folder can put a
// file of its own at a name after the look, on the very inode number the
// node's file freed.
//
// Every look goes through descriptors: folders opened without following a
// link, entries looked at with fstatat without following one, nothing but
// a folder opened, so a FIFO is never opened. A link inside a moved tree
// is left to the walk that planned the move (its target is in the tree).
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "import/engine/copy_import.hpp"
#include "import/import_operation.hpp"
#include "import/import_request.hpp"
#include "import/source_access.hpp"

namespace tlvn::import {

// How an import placed a source's files: as its mode asked, or as copies the
// node made because others can change the source.
enum class Placement : std::uint8_t { AsAsked, Copied };

// A folder or regular file only the node can change.
[[nodiscard]] bool kept_by_node_alone(const struct stat& st);

// Whether every one of `files` is still the walk's file (else the source
// changed since the preflight) and only the node can change it.
[[nodiscard]] ImportResult<bool> files_kept_by_node(const std::vector<CopySource>& files,
                                                    const ModelImportOperation& operation);

// Whether the folder at `folder` is still the walk's one and only the node
// can change it or anything below it (folders and files; any other entry
// but a link counts as another's). Stops below the walks' depth limit.
[[nodiscard]] ImportResult<bool> tree_kept_by_node(const std::filesystem::path& folder, const SourceIdentity& identity,
                                                   const ModelImportOperation& operation);

// The source of a move that was published as copies, removed as a move
// leaves none: only the folder `folder` the plan found, through its parent
// opened without links. The publication stands whatever this says: when the
// removal stops partway, what is left of the source (its regular files and
// their bytes, counted through descriptors without following a link) and why.
[[nodiscard]] std::optional<SourceLeft> remove_copied_move_source(const std::filesystem::path& source,
                                                                  const SourceIdentity& folder);

}  // namespace tlvn::import
