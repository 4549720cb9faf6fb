#pragma once
// The GGUF quantisations of a local repository: its GGUF weight files grouped
// so the shards of one split model form one group, each group with the tag an
// operator knows it by (Q4_K_M, F16, ...). Inventory entries report them.
//
// Wire form of one group (keys in this order):
//   {"groupKey":"dir/model-q4_k_m.gguf","label":"Q4_K_M","files":["..."],
//    "weightBytes":123,"revision":"<snapshot name>"}
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tlvn::cache {

inline constexpr std::size_t kMaxGgufGroups = 32;

struct GgufQuantGroup {
  std::string group_key;
  std::string label;
  std::vector<std::string> files;  // relative to the snapshot, byte order
  std::uint64_t weight_bytes = 0;
  std::string revision;
  bool operator==(const GgufQuantGroup&) const = default;
};
[[nodiscard]] nlohmann::ordered_json gguf_quant_group_json(const GgufQuantGroup& group);

// The quantisation tag of one file path: the last tag found in its file name
// without ".gguf" (or ".GGUF"); the stem itself when none is found.
[[nodiscard]] std::string gguf_quant_label(std::string_view relative_path);

// The groups of REPO/snapshots (the current revision's snapshot first, a key
// taken by the first snapshot that has it), lightest first (equal weights by
// label), at most 32. None when there is no snapshot folder.
[[nodiscard]] std::vector<GgufQuantGroup> list_gguf_quant_groups(const std::filesystem::path& repo_dir);

}  // namespace tlvn::cache
