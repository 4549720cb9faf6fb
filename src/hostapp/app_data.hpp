#pragma once
// The private data directories of companion application containers, below
// "apps/" of the node manifest's data root: made (for a launch) and removed
// (for a purge) from descriptors opened without following a final link, so a
// link swapped in after a check cannot send either elsewhere.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tlvn::hostapp {

struct AppDataError {
  std::string text;
  // The request itself is at fault (a directory whose bind source would hold ':').
  bool bad_request = false;
};

// True when `path` is a resolved root of `roots` or lies below it (whole
// components compared); roots that cannot be resolved are skipped. `path` is
// taken as given: pass a resolved path.
[[nodiscard]] bool path_within_roots(const std::filesystem::path& path,
                                     const std::vector<std::filesystem::path>& roots);

// Creates <data root>/<data_subdir> (a canonical path below "apps/", checked
// by the caller) and narrows it to 0700, changing nothing outside the apps
// data root. Yields the resolved directory, the container's bind source.
// Blocking.
[[nodiscard]] std::expected<std::string, AppDataError> prepare_app_data_dir(
    const std::filesystem::path& manifest_path, const std::string& data_subdir);

// Deletes <data root>/<data_subdir> and all below it; false when there was
// nothing to delete. Blocking.
[[nodiscard]] std::expected<bool, std::string> purge_app_data(const std::filesystem::path& manifest_path,
                                                              const std::string& data_subdir);

}  // namespace tlvn::hostapp
