#include "cache/cache_repositories.hpp"

#include <sys/stat.h>

#include "cache/directory_size.hpp"
#include "cache/hub_layout.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/weights_verification.hpp"
#include "util/confined_dir.hpp"
#include "util/dir_names.hpp"
#include "util/text.hpp"

namespace tlvn::cache {

namespace {

namespace fs = std::filesystem;
constexpr double kBytesPerGib = 1073741824.0;

}  // namespace

std::vector<CacheRepoEntry> scan_cache_repositories(const fs::path& hub) {
  // The hub and each entry are reached without following a link: an entry
  // that is a link is no repository of the cache, so neither its size nor
  // anything below it is read.
  std::vector<CacheRepoEntry> out;
  const auto opened = open_hub_dir(hub);
  if (!opened) return out;
  auto names = util::dir_names_at(opened->get());
  if (!names) return out;
  for (const auto& raw : *names) {
    std::string name = util::lossy_utf8(raw);
    if (!name.starts_with("models--")) continue;
    struct stat st {};
    if (::fstatat(opened->get(), raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) continue;
    std::uint64_t size = 0;
    if (S_ISDIR(st.st_mode))
      if (const auto entry = opened->open_dir(raw)) size = directory_size_bytes(entry->fd_path());
    out.push_back({std::move(name), hub / raw, size, static_cast<std::int64_t>(st.st_mtime)});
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
