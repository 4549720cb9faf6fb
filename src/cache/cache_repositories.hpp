#pragma once
// The repositories of a hub folder as cache eviction sees them: each
// "models--" entry with its size and age, and the candidates offered to the
// controller (at most 512, in the caller's order of preference).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cache/repo_state.hpp"
#include "util/confined_dir.hpp"

namespace tlvn::cache {

inline constexpr std::size_t kMaxEvictionCandidates = 512;

struct CacheRepoEntry {
  std::string name;  // begins with "models--"; invalid UTF-8 replaced
  std::filesystem::path path;
  std::uint64_t size_bytes = 0;
  std::int64_t modified = 0;  // seconds since 1970, of the entry itself
  // The folder scanned: what an offer, a claim and a removal of the entry
  // plan on, whatever is renamed onto its name later.
  FolderIdentity identity;
  bool operator==(const CacheRepoEntry&) const = default;
};

// Sent to the controller under these names: hfRepo, revision, sizeGb,
// lastUsedAt, owned.
struct EvictionCandidate {
  std::string hf_repo;
  std::optional<std::string> revision;
  double size_gb = 0;
  std::int64_t last_used_at = 0;
  bool owned = false;
  bool operator==(const EvictionCandidate&) const = default;
};

// Every entry of `hub` whose name begins with "models--" and whose metadata
// can be read, in listing order; not only directories, but never a link
// (no repository of the cache: nothing below it is read). The hub is opened
// as open_hub_dir opens it; an unlistable hub gives none.
[[nodiscard]] std::vector<CacheRepoEntry> scan_cache_repositories(const std::filesystem::path& hub);
// The same for a hub the caller opened; each entry's path is `hub_path`/NAME.
[[nodiscard]] std::vector<CacheRepoEntry> scan_cache_repositories_at(const util::DirFd& hub,
                                                                     const std::filesystem::path& hub_path);

// Whether the repository directory is the node's own: its ownership marker
// is the node's and bound to the folder there (repo_state.hpp).
[[nodiscard]] bool repo_owned_by_node(const std::filesystem::path& repo_dir);
// The same for a scanned entry: the folder at its name is still the one
// scanned, and the node's.
[[nodiscard]] bool repo_owned_by_node(const CacheRepoEntry& entry);

// Removes an evicted repository's folder by identity (the folder scanned,
// remove_repository_at), then its ownership marker and its verification
// record, without following a link; the error text when the folder could not
// be removed or is no longer the one scanned (the markers then stay).
[[nodiscard]] std::optional<std::string> remove_evicted_repository(const CacheRepoEntry& victim);

// The candidates of the entries in the given order, skipping names that give
// no repository id, at most kMaxEvictionCandidates.
[[nodiscard]] std::vector<EvictionCandidate> collect_eviction_candidates(
    const std::vector<std::reference_wrapper<const CacheRepoEntry>>& entries);

}  // namespace tlvn::cache
