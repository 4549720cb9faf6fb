#pragma once
// The operator's audit of the node's model caches and the removals it may
// ask for: Hugging Face caches elsewhere on the host, repositories of the
// primary cache the node did not stage, and the removal of a whole repository,
// of one GGUF quantisation group, or of a repository of a mounted shared
// origin. Everything here is blocking filesystem work; the workload census
// is taken by the caller and handed in.
//
// scan reply:   {"caches":[{"path","repoCount","totalGb","writable","ownerUid"}]}
// unowned reply: {"models":[{"hfRepo","revision","path","sizeGb","lastModifiedAt","reason"}],"totalGb"}
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cache_roots.hpp"
#include "core/command_state.hpp"

#include "util/confined_dir.hpp"

namespace tlvn::cache {

inline constexpr std::size_t kMaxScannedCaches = 32;
inline constexpr std::size_t kMaxHomeCandidates = 64;

// True when a census text names the directory, or the repository id it
// names, as a whole name (a path component, a word, a value after "="): a
// workload of org/m-large does not hold org/m.
[[nodiscard]] bool repo_in_use_by_workloads(std::string_view dir_name, const std::vector<std::string>& census);

// A "tlvn/" repository whose revision or private metadata cannot be confirmed.
[[nodiscard]] bool private_identity_invalid(const std::filesystem::path& repo_dir, std::string_view repo_id);

// Modification time of the entry `name` of `dir` (a link not followed) in
// milliseconds since 1970; 0 when unreadable or earlier.
[[nodiscard]] std::int64_t modified_millis_at(const util::DirFd& dir, std::string_view name);

// The name of the snapshot of `repo` (REPO/snapshots/NAME, a folder or a link
// to a folder inside the repository, as open_repo_snapshot opens it) modified
// last; on equal times the later of the listing.
[[nodiscard]] std::optional<std::string> newest_snapshot_dir(const util::DirFd& repo);

// Some entry of the folder begins with "models--".
[[nodiscard]] bool dir_has_model_repos(const std::filesystem::path& folder);
[[nodiscard]] bool path_in_list(const std::filesystem::path& path, const std::vector<std::filesystem::path>& list);

// The candidate folders in the order they are tried: root's cache, the
// node's default cache, the first 64 home folders' caches in byte order, then
// HF_HOME and HF_HUB_CACHE. `home` is "/home" outside tests.
[[nodiscard]] std::vector<std::filesystem::path> model_cache_candidates(const std::filesystem::path& home);

[[nodiscard]] nlohmann::ordered_json scan_model_caches(const CacheRoots& roots,
                                                       const std::vector<std::filesystem::path>& candidates);
[[nodiscard]] nlohmann::ordered_json list_unowned_models(const std::filesystem::path& hub);

// What a removal freed: the path it names and the bytes.
struct RemovedModel {
  std::filesystem::path path;
  std::uint64_t freed_bytes = 0;
};

// The checks and removal of each command; errors are the coded texts
// ("unowned_...", "cached_...", "group_key_required: ..."). The cache watcher
// of `state` stays quiet about a repository while it goes.
[[nodiscard]] std::expected<RemovedModel, std::string> delete_unowned_model(CommandState& state,
                                                                            const std::filesystem::path& hub,
                                                                            std::string_view path,
                                                                            const std::vector<std::string>& census);
// delete_cached_model removes the node's own copy of the model too
// (own_copies.hpp), by the same checks; where the hub's repository is another
// user's, the own copy goes alone and the reply names it.
[[nodiscard]] std::expected<RemovedModel, std::string> delete_cached_model(CommandState& state,
                                                                           const std::filesystem::path& hub,
                                                                           std::string_view repo_id,
                                                                           const std::vector<std::string>& census);
// Removes the group's files from every snapshot, the blobs only they used,
// and folders left empty; then repairs refs/main. Everything is reached from
// the repository's descriptor without following a link: a snapshot entry's
// blob goes only when its link is the plain relative one into this
// repository's blobs folder.
[[nodiscard]] std::expected<RemovedModel, std::string> delete_cached_model_files(
    CommandState& state, const std::filesystem::path& hub, std::string_view repo_id, std::string_view group_key,
    const std::vector<std::string>& census);

// The repository and its marker in a mounted origin; whether it existed.
[[nodiscard]] std::expected<bool, std::string> delete_path_origin_model(const std::filesystem::path& origin,
                                                                        std::string_view repo_id);

}  // namespace tlvn::cache
