#pragma once
// The owner of the per-plan staging folders (ROOT/hub/.staging-tmp/REPO/REV)
// that stages leave behind. A stage that fails, is cancelled or is killed
// keeps its partial files there so that the next staging of the revision
// resumes from them; one that is never staged again would hold its bytes for
// ever. So a staging folder that no stage has touched for the partial
// staging age (a setting, a week by default) is removed, and within that age
// it stays for the resume.
//
// A stage holds its folder while it runs: a shared flock on the folder's
// descriptor, taken when it opens the folder, which also stamps the folder's
// time (hold_plan_staging). The sweep removes a folder only under an
// exclusive flock that it takes without waiting, so a folder of a live stage
// (of this process or of the other process of a handover) is never touched.
// Under that lock the folder is renamed to REPO/.tlvn-removing-HEX and only
// then removed, so the lock is held for a rename, not for the removal of
// gigabytes; a removal cut short leaves a name the next sweep removes.
//
// Only what the node proves its own is looked at: ".staging-tmp", REPO and
// REV each a folder (no link followed) that belongs to the node's uid and
// that nobody else may write, as the staging makes them (0700); REPO a
// repository folder name, REV a revision. Anything else in the tree,
// whoever put it there, stays.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/confined_dir.hpp"
#include "util/io_error.hpp"

namespace tlvn::cache {

// The staging folder `revision` of `parent` (ROOT/hub/.staging-tmp/REPO,
// opened as the staging opens it), created when missing, held for a stage:
// shared-locked, its time set to `now_unix_millis` (the stage's clock).
// EWOULDBLOCK while a sweep is taking the folder away (try again: the sweep
// renames it at once); ESTALE when the folder opened is no longer the one at
// the name (a sweep took it).
[[nodiscard]] std::expected<util::DirFd, util::IoError> hold_plan_staging(const util::DirFd& parent,
                                                                          std::string_view revision,
                                                                          std::int64_t now_unix_millis);

// The newest modification time of `folder` and of every entry below it
// (links themselves, never followed), in milliseconds since 1970: when a
// staging was last used.
[[nodiscard]] std::int64_t newest_staging_time_millis(const util::DirFd& folder);

struct PlanStagingSweep {
  std::vector<std::string> removed;  // "REPO/REV" of each staging folder removed
  std::uint64_t bytes = 0;           // the bytes their files held
};

// One pass over ROOT/hub/.staging-tmp: removes every staging folder that
// nobody holds and whose newest time (of the folder and of everything in it)
// lies `max_age` or more before `now_unix_millis`, what an earlier pass left
// half removed, and a REPO folder left empty for `max_age`. Blocking; never
// fails (what cannot be read or removed stays).
[[nodiscard]] PlanStagingSweep sweep_stale_plan_stagings(const std::filesystem::path& root,
                                                         std::int64_t now_unix_millis, std::chrono::seconds max_age);

}  // namespace tlvn::cache
