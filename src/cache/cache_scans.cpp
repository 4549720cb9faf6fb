/*
 * Lists GGUF weight files of a snapshot and repository names of a hub, and supplies the pattern
 * that finds a quantisation tag. The path-based scan opens the repository and hands over to the
 * descriptor-based one, which walks and filters. Failures to open or list end as empty results, so
 * callers cannot tell them from an empty folder.
 */
#include "cache/cache_scans.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>

#include "cache/cache_names.hpp"
#include "cache/hub_layout.hpp"
#include "cache/snapshot_walk.hpp"
#include "util/confined_dir.hpp"
#include "util/dir_names.hpp"
#include "util/text.hpp"

namespace tlvn::cache {

namespace fs = std::filesystem;

std::vector<SnapshotEntry> scan_hf_cache_tree(const util::DirFd& repo, const std::string& snapshot_in_repo) {
  const auto snapshot = open_snapshot_dir(repo, snapshot_in_repo);
  if (!snapshot) return {};
  auto entries = walk_snapshot(repo, *snapshot, snapshot_in_repo, SnapshotOddities::skip);
  if (!entries) return {};
  // Both tests look at the last component alone: "sub/MMPROJ-f16.gguf" is dropped, while
  // "mmproj/model.gguf" stays.
  std::erase_if(*entries, [](const SnapshotEntry& entry) {
    const auto slash = entry.relative_path.rfind('/');
    const std::string lower =
        util::to_lower_ascii(slash == std::string::npos ? entry.relative_path : entry.relative_path.substr(slash + 1));
    return !lower.ends_with(".gguf") || lower.starts_with("mmproj");
  });
  return std::move(*entries);
}

std::vector<std::string> scan_hf_cache_tree(const fs::path& repo_dir, std::string_view revision) {
  const auto repo = open_repo_dir(repo_dir);
  if (!repo) return {};
  std::vector<std::string> files;
  for (auto& entry : scan_hf_cache_tree(*repo, "snapshots/" + std::string(revision)))
    files.push_back(std::move(entry.relative_path));
  std::sort(files.begin(), files.end());
  return files;
}

HubRepoDirNames::HubRepoDirNames(const fs::path& hub) {
  const auto opened = open_hub_dir(hub);
  if (!opened) return;
  auto names = util::dir_names_at(opened->get());
  if (names) names_ = std::move(*names);
}

// The position moves on before the prefix test, so a skipped name is not looked at again; after
// the last name every call gives none.
std::optional<std::string> HubRepoDirNames::next() {
  while (next_ < names_.size()) {
    std::string name = util::lossy_utf8(names_[next_++]);
    if (name.starts_with(kRepoDirPrefix)) return name;
  }
  return std::nullopt;
}

const re2::RE2& gguf_quant_regex() {
  // Compiled once, on first use. "_" both continues a tag and ends it, and the match is greedy:
  // "model-Q4_K_M.gguf" gives "Q4_K_M", but "model-Q4_K_M_v2.gguf" gives "Q4_K_M_v2".
  static const re2::RE2 pattern(
      R"((?i)(?:^|[-_.])((?:[it]?q\d(?:_[a-z0-9]+)*)|(?:bf|fp|f)(?:16|32)|mxfp4)(?:[-_.]|$))");
  return pattern;
}

}  // namespace tlvn::cache
