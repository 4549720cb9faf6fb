#pragma once
// Removal of what an interrupted staging of one repository left in a cache
// root: the per-file staging folder, every REPO.staging-tmp* directory, and
// the repository directory itself when it is not complete. A complete
// repository is never touched; files and links of those names are left alone.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <string>

#include "core/command_state.hpp"

namespace tlvn::cache {

struct PurgeResult {
  double freed_gb = 0;  // GiB, two decimals, halves away from zero
  bool staging_removed = false;
  bool repo_removed = false;
  bool operator==(const PurgeResult&) const = default;
};

// Runs on the calling thread. Errors: "purge_repo_required: a repo id is
// required" for a blank id, "purge_delete_failed: <system text>" for the first
// removal that fails (what was removed before stays removed). The cache
// watcher of `state` stays quiet about the repository meanwhile.
[[nodiscard]] std::expected<PurgeResult, std::string> purge_partial_state(CommandState& state,
                                                                          std::filesystem::path root,
                                                                          std::string repo_id);
// The same as one job on the blocking pool. The caller holds the repository's
// target lock.
[[nodiscard]] boost::asio::awaitable<std::expected<PurgeResult, std::string>> purge_partial_state_task(
    CommandStatePtr state, std::filesystem::path root, std::string repo_id);

// Bytes as GiB rounded to two decimals, halves away from zero.
[[nodiscard]] double bytes_to_gb_2dp(std::uint64_t bytes);

}  // namespace tlvn::cache
