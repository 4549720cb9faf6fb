#include "cache/gguf_groups.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "cache/cache_scans.hpp"
#include "cache/hub_layout.hpp"

namespace tlvn::cache {

namespace {

namespace fs = std::filesystem;

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

nlohmann::ordered_json gguf_quant_group_json(const GgufQuantGroup& g) {
  nlohmann::ordered_json j;
  j["groupKey"] = g.group_key;
  j["label"] = g.label;
  j["files"] = g.files;
  j["weightBytes"] = g.weight_bytes;
  j["revision"] = g.revision;
  return j;
}

std::string gguf_quant_label(std::string_view relative_path) {
  std::string_view name =
      relative_path.substr(relative_path.rfind('/') == std::string_view::npos ? 0 : relative_path.rfind('/') + 1);
  if (name.ends_with(".gguf")) {
    name.remove_suffix(5);
  } else if (name.ends_with(".GGUF")) {
    name.remove_suffix(5);
  }
  // Matched against the whole name from a moving start, so "^" keeps meaning
  // the name's start and matches never overlap.
  const re2::RE2& re = gguf_quant_regex();
  const re2::StringPiece text(name.data(), name.size());
  std::optional<std::string> last;
  std::size_t pos = 0;
  re2::StringPiece groups[2];
  while (pos <= text.size() && re.Match(text, pos, text.size(), re2::RE2::UNANCHORED, groups, 2)) {
    last = std::string(groups[1].data(), groups[1].size());
    const auto end = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
    pos = end > pos ? end : pos + 1;
  }
  return last ? *last : std::string(name);
}

std::vector<GgufQuantGroup> list_gguf_quant_groups(const fs::path& repo_path) {
  // Everything below is reached through the repository folder opened here,
  // never through a link in its place.
  const auto repo = open_repo_dir(repo_path);
  if (!repo) return {};
  const fs::path repo_dir = repo->fd_path();
  const fs::path snapshots_dir = repo_dir / "snapshots";
  if (!repo->open_dir("snapshots")) return {};
  std::vector<Subdirectory> snapshots;
  auto listing = list_subdirectories(snapshots_dir);
  while (auto sub = listing.next()) snapshots.push_back(std::move(*sub));
  const auto current = read_repo_revision(repo_dir);
  std::stable_sort(snapshots.begin(), snapshots.end(), [&](const Subdirectory& a, const Subdirectory& b) {
    const bool a_current = current && a.name == *current;
    const bool b_current = current && b.name == *current;
    if (a_current != b_current) return a_current;
    return a.name < b.name;
  });
  std::vector<GgufQuantGroup> groups;
  for (const auto& snapshot : snapshots) {
    std::vector<std::string> files;
    scan_hf_cache_tree(snapshot.path, std::nullopt, files);
    // Each file's size from its own descriptor: a regular file, or a link to
    // one inside the repository; anything else counts 0.
    const std::string snapshot_in_repo = "snapshots/" + snapshot.name;
    const auto snapshot_dir = open_repo_snapshot(*repo, snapshot_in_repo);
    for (const auto& file : files) {
      const std::string key = parse_gguf_shard_name(file);
      std::uint64_t size = 0;
      if (snapshot_dir) {
        if (const auto fd =
                open_repo_snapshot_file(*repo, *snapshot_dir, snapshot_in_repo, file, O_RDONLY | O_NONBLOCK)) {
          struct stat st {};
          if (::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode)) size = static_cast<std::uint64_t>(st.st_size);
        }
      }
      auto it = std::find_if(groups.begin(), groups.end(), [&](const GgufQuantGroup& g) { return g.group_key == key; });
      if (it != groups.end()) {
        if (it->revision != snapshot.name) continue;
        if (std::find(it->files.begin(), it->files.end(), file) == it->files.end()) it->files.push_back(file);
        it->weight_bytes = saturating_sum(it->weight_bytes, size);
        continue;
      }
      groups.push_back({key, gguf_quant_label(file), {file}, size, snapshot.name});
    }
  }
  for (auto& g : groups) std::sort(g.files.begin(), g.files.end());
  std::stable_sort(groups.begin(), groups.end(), [](const GgufQuantGroup& a, const GgufQuantGroup& b) {
    if (a.weight_bytes != b.weight_bytes) return a.weight_bytes < b.weight_bytes;
    return a.label < b.label;
  });
  if (groups.size() > kMaxGgufGroups) groups.resize(kMaxGgufGroups);
  return groups;
}

}  // namespace tlvn::cache
