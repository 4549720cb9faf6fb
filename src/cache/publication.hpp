#pragma once
// Publication of a revision: planned files move from a staging directory into
// REPO/snapshots/REV, then refs/main names the revision. Every file and every
// directory entry is on stable storage before refs/main changes, and refs/main
// is replaced atomically, so a crash at any point leaves the previous refs in
// force and a second publication of the same plan finishes the job (files
// already in place are skipped).
//
//   REPO/refs/.main.tlvn-publish   the next refs/main, renamed over it
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "cache/repo_state.hpp"
#include "util/confined_dir.hpp"

namespace tlvn::cache {

struct PlannedFile {
  std::string rel_path;  // canonical relative path
  std::uint64_t size = 0;
};

struct PublishMove {
  std::string rel_path;
  std::filesystem::path source;
  std::filesystem::path destination;
};

// The two checking passes, the moves and the ref; the staging directory is
// removed on success and kept on failure. Errors are the operator's texts.
//
// The files move from the staging directory the caller holds open,
// `staging_dir` (the entry `staging_name` of `staging_parent`), so that what
// is published is exactly what the caller fetched, whatever was renamed on
// the way since; what is left of it goes only while the name still holds
// that folder. The cache root above the repository's hub is taken as
// configured; the hub, the repository, its snapshot and refs are reached
// without following a link, every file is moved and every ref written
// relative to those descriptors, an existing repository counts as the
// node's own only when its marker is the node's (ownership_marker.hpp), and
// the repository, its snapshots/ and refs/ and the snapshot must belong to
// the uid the staging directory shows (open_own_folder): another's is never
// written into, and the publication fails naming it. Answers the identity
// of the repository folder the files went into (held from its opening to
// the end), for the marker that is bound to it.
[[nodiscard]] boost::asio::awaitable<std::expected<FolderIdentity, std::string>> publish_planned_files(
    std::vector<PlannedFile> files, util::DirFd staging_parent, std::string staging_name, util::DirFd staging_dir,
    std::filesystem::path repo_dir, std::string revision);

// Blocking: flushes the sources, renames them into place, flushes the
// directories, then writes, flushes and renames refs/main.
[[nodiscard]] std::expected<void, std::string> publish_revision_ref(const std::filesystem::path& repo_dir,
                                                                    const std::string& revision,
                                                                    const std::vector<PublishMove>& moves);

}  // namespace tlvn::cache
