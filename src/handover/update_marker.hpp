#pragma once
// The update marker: one file that follows a self-update from its install to
// its end (stable after the probation, or rolled back).
//
// workerd-update.json, two-space indented JSON, keys in this order:
//   {
//     "state": "fresh",                 "fresh" | "stable" | "rolled_back"
//     "version": "20260101120000-<40 hex>",   signed build id of the install
//     "updated_at_ms": 1767268800000,   when it was installed
//     "boots": [1767268801000],         start times while "fresh"
//     "rolled_back": false,
//     "rollback_reason": null           text once rolled back
//   }
// state, version and updated_at_ms are required on reading; the others have
// the defaults above; unknown keys are ignored. A file that cannot be read or
// parsed counts as no marker.
//
// .workerd-update.json.previous, beside it while an install can still be
// taken back: the marker as it was before the install (the very file, kept by
// a second link), or an empty file when there was none (self_update_install).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/io_error.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::handover {

inline constexpr std::string_view kUpdateMarkerFileName = "workerd-update.json";
// Where the worker keeps it; fixed, so every generation finds it.
inline constexpr std::string_view kUpdateMarkerDir = "/var/lib/tolvane";

inline constexpr std::string_view kMarkerFresh = "fresh";
inline constexpr std::string_view kMarkerStable = "stable";
inline constexpr std::string_view kMarkerRolledBack = "rolled_back";

struct UpdateMarker {
  std::string state;
  std::string version;
  std::int64_t updated_at_ms = 0;
  std::vector<std::int64_t> boots;
  bool rolled_back = false;
  std::optional<std::string> rollback_reason;

  bool operator==(const UpdateMarker&) const = default;
};

[[nodiscard]] std::filesystem::path update_marker_path(const std::filesystem::path& dir);

[[nodiscard]] std::string encode_update_marker(const UpdateMarker& marker);
[[nodiscard]] std::optional<UpdateMarker> decode_update_marker(std::string_view text);

[[nodiscard]] std::optional<UpdateMarker> read_update_marker(const std::filesystem::path& path);
// Atomic: ".workerd-update.json.<pid>.<n>.tmp" beside it (created new, 0600,
// never through a link, close-on-exec), flushed, renamed over, folder flushed.
// The folder is created first when missing.
[[nodiscard]] std::expected<void, util::IoError> write_update_marker(const std::filesystem::path& path,
                                                                     const UpdateMarker& marker);
// The marker before the install that can still be taken back, beside `path`.
[[nodiscard]] std::filesystem::path previous_update_marker_path(const std::filesystem::path& path);
// Removes the temporary files of marker writes that a killed process left in
// `dir`: those of processes that are gone, and those of this process's id
// (a process before it with the same id) when called before its first write.
void sweep_update_marker_temps(const std::filesystem::path& dir);
// Every change to the marker, to the marker kept beside it and to the builds
// they name is made under an exclusive flock on the marker's folder, with the
// reads it follows: the starts of `run` and `apply` count boots under it, and
// a daemon installs, takes back and settles its updates and ends a probation
// under it, so none writes back what another has changed meanwhile. Waits for
// the holder, and logs that it waits and for whom; held until the descriptor
// closes. With `create` the folder is made when missing; without, a missing
// folder is ENOENT (no marker there).
[[nodiscard]] std::expected<util::UniqueFd, util::IoError> lock_update_marker(const std::filesystem::path& path,
                                                                              bool create);
// One try at that lock, without waiting: the held descriptor, or else who
// holds the lock (a pid as /proc/locks names it, "?" when it names none, e.g.
// a holder outside this PID namespace). For a daemon's task, which waits on
// its clock between tries (await_update_marker_lock) rather than in flock.
struct UpdateMarkerLockTry {
  util::UniqueFd fd;
  std::string holder;
};
[[nodiscard]] std::expected<UpdateMarkerLockTry, util::IoError> try_lock_update_marker(
    const std::filesystem::path& path, bool create);
// Deletes the marker; errors are ignored (an update that never ran leaves
// nothing to watch).
void remove_update_marker(const std::filesystem::path& path);

}  // namespace tlvn::handover
