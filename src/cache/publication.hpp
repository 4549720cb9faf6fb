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
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> publish_planned_files(
    std::vector<PlannedFile> files, std::filesystem::path staging_dir, std::filesystem::path repo_dir,
    std::string revision);

// Blocking: flushes the sources, renames them into place, flushes the
// directories, then writes, flushes and renames refs/main.
[[nodiscard]] std::expected<void, std::string> publish_revision_ref(const std::filesystem::path& repo_dir,
                                                                    const std::string& revision,
                                                                    const std::vector<PublishMove>& moves);

}  // namespace tlvn::cache
