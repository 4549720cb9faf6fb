#include "cache/gguf_groups.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <optional>

#include "cache/cache_scans.hpp"
#include "cache/hub_layout.hpp"
#include "cache/snapshot_walk.hpp"
#include "util/dir_names.hpp"
#include "util/text.hpp"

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
  // The repository folder opened here (never a link in its place) and the
  // snapshot walk below it: a link in a snapshot counts only as a file
  // inside the repository, so nothing of another folder is ever named or
  // sized here, and a link to a large tree costs nothing.
  const auto repo = open_repo_dir(repo_path);
  if (!repo) return {};
  const auto snapshots_dir = repo->open_dir("snapshots");
  if (!snapshots_dir) return {};
  auto names = util::dir_names_at(snapshots_dir->get());
  if (!names) return {};
  std::vector<std::string> snapshots;
  for (auto& name : *names)
    if (util::is_valid_utf8(name)) snapshots.push_back(std::move(name));
  const auto current = read_repo_revision_at(*repo);
  std::sort(snapshots.begin(), snapshots.end(), [&](const std::string& a, const std::string& b) {
    const bool a_current = current && a == *current;
    const bool b_current = current && b == *current;
    if (a_current != b_current) return a_current;
    return a < b;
  });
  std::vector<GgufQuantGroup> groups;
  for (const auto& snapshot : snapshots) {
    for (const auto& entry : scan_hf_cache_tree(*repo, "snapshots/" + snapshot)) {
      const std::string& file = entry.relative_path;
      const std::string key = parse_gguf_shard_name(file);
      const std::uint64_t size = entry.size;
      auto it = std::find_if(groups.begin(), groups.end(), [&](const GgufQuantGroup& g) { return g.group_key == key; });
      if (it != groups.end()) {
        if (it->revision != snapshot) continue;
        if (std::find(it->files.begin(), it->files.end(), file) == it->files.end()) it->files.push_back(file);
        it->weight_bytes = saturating_sum(it->weight_bytes, size);
        continue;
      }
      groups.push_back({key, gguf_quant_label(file), {file}, size, snapshot});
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
