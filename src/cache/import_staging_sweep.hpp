#pragma once
// The owner of the import staging folders (ROOT/hub/.REPO.tlvn-import-TAG)
// that imports leave behind. An import that fails or is killed keeps its
// staging folder so that the same import, run again, resumes from it; one
// that never runs again would hold its bytes for ever. So, as the partial
// stagings of stages are (plan_staging_sweep.hpp), a staging folder that no
// import has used for the partial staging age is removed, and within that
// age it stays for the resume.
//
// An import holds its staging folder while it runs: a shared flock on the
// folder's descriptor, taken when it makes or opens the folder, which also
// stamps the folder's time (hold_import_staging). The sweep removes a folder
// only under an exclusive flock that it takes without waiting, so a folder
// of a live import (of this process or of the other process of a handover)
// is never touched.
//
// A name in a hub proves nothing: only a folder that the cache's rule for
// the names the node clears proves the node's own (its identity file beside
// it, the node's, bound to that very folder; look_at_leftover) is looked at,
// and it is removed through that rule (clear_own_leftover), by its identity.
// A folder whose identity says it holds a repository that a move import
// brought in is the only copy of the operator's folder: it stays, whatever
// its age, for the move to be run again.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/confined_dir.hpp"
#include "util/io_error.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::cache {

// The tag of an import staging folder's identity while the folder holds the
// repository folder a move import renamed into it.
inline constexpr std::string_view kImportMovedRepositoryTag = "moved-repository-v1";

// Whether `name` of a hub is an import staging folder's: "." REPO
// ".tlvn-import-" TAG (its identity file is not).
[[nodiscard]] bool is_import_staging_name(std::string_view name);

// Holds the import staging folder open at `folder` for an import: a shared
// lock on a descriptor of its own (returned; the hold ends when it closes),
// the folder's time set to now. EWOULDBLOCK while a sweep is removing it.
[[nodiscard]] std::expected<util::UniqueFd, util::IoError> hold_import_staging(const util::DirFd& folder);
// The same hold taken on `folder` itself, a descriptor the import keeps open
// from the folder's making (or proof) to its publication: it ends when that
// descriptor closes.
[[nodiscard]] std::expected<void, util::IoError> hold_import_staging_open(const util::DirFd& folder);

struct ImportStagingSweep {
  std::vector<std::string> removed;  // the names of the staging folders removed
  std::uint64_t bytes = 0;           // the bytes their files held
};

// One pass over ROOT/hub: removes every import staging folder that the
// node proves its own, that nobody holds and whose newest time (of the
// folder and of everything in it) lies `max_age` or more before
// `now_unix_millis`, with its identity file. Blocking; never fails (what
// cannot be read or removed stays).
[[nodiscard]] ImportStagingSweep sweep_stale_import_stagings(const std::filesystem::path& root,
                                                             std::int64_t now_unix_millis,
                                                             std::chrono::seconds max_age);

}  // namespace tlvn::cache
