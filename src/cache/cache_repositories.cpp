#include "cache/cache_repositories.hpp"

#include <sys/stat.h>

#include "cache/directory_size.hpp"
#include "cache/hub_layout.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/weights_verification.hpp"
#include "util/confined_dir.hpp"
#include "util/text.hpp"

namespace tlvn::cache {

namespace {

namespace fs = std::filesystem;
constexpr double kBytesPerGib = 1073741824.0;

}  // namespace

std::vector<CacheRepoEntry> scan_cache_repositories(const fs::path& hub) {
  std::vector<CacheRepoEntry> out;
  std::error_code ec;
  fs::directory_iterator it(hub, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = util::lossy_utf8(it->path().filename().native());
    if (!name.starts_with("models--")) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0) continue;
    out.push_back(
        {std::move(name), it->path(), directory_size_bytes(it->path()), static_cast<std::int64_t>(st.st_mtime)});
  }
  return out;
}

std::vector<EvictionCandidate> collect_eviction_candidates(
    const std::vector<std::reference_wrapper<const CacheRepoEntry>>& entries) {
  std::vector<EvictionCandidate> out;
  for (const CacheRepoEntry& entry : entries) {
    if (out.size() >= kMaxEvictionCandidates) break;
    auto repo = hf_cache_dir_to_repo_id(entry.name);
    if (!repo) continue;
    out.push_back({std::move(*repo), read_repo_revision(entry.path),
                   static_cast<double>(entry.size_bytes) / kBytesPerGib, entry.modified,
                   has_cache_lock_marker(entry.path)});
  }
  return out;
}

bool repo_owned_by_node(const fs::path& repo_dir) { return has_cache_lock_marker(repo_dir); }

std::optional<std::string> remove_evicted_repository(const fs::path& repo_dir) {
  if (auto removed = util::remove_entry_confined(repo_dir); !removed) return removed.error().code().message();
  remove_ownership_marker(repo_dir);
  (void)util::unlink_entry_confined(manifest_ok_marker_path(repo_dir));
  return std::nullopt;
}

}  // namespace tlvn::cache
