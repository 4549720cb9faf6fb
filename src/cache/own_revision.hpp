#pragma once
// Whether a cached revision is the node's own copy: the only kind it takes
// for a staged model, vouches for and hands to an engine. The repository
// folder, every folder the revision's files are reached through (snapshots/,
// the snapshot and the folders below it, blobs/), refs/ and refs/main (the
// revision engines load) and each file must belong to
// the node's uid and be writable by neither its group nor others: anyone
// else who may write one of them can change the bytes after the node checked
// them (a rewrite in place, a file swapped under the same name) without the
// node knowing. Another user's copy in a shared hub is a source to copy from,
// never the node's own.
#include <expected>
#include <filesystem>
#include <string>

namespace tlvn::cache {

// Nothing when the revision `revision` of the repository at `repo_dir` is the
// node's own; else the text naming the first entry that is not (its owner or
// its mode), or why the revision could not be walked.
[[nodiscard]] std::expected<void, std::string> check_own_revision(const std::filesystem::path& repo_dir,
                                                                  const std::string& revision);

}  // namespace tlvn::cache
