#pragma once
// The record of a private model (a folder of raw weights imported without a
// Hugging Face identity): REPO/.tlvn-private.json beside refs/ and snapshots/.
// Its repository is "tlvn/<slug>" and its only revision is the root digest of
// its weights manifest.
//
//   {"version":1,"handle":"tlvn/<slug>","manifest":<WeightsManifest>,
//    "architecture":{"numAttentionHeads":n|null,"numKeyValueHeads":..,
//                    "maxPositionEmbeddings":..,"hiddenSize":..,"numHiddenLayers":..}}
//
// Parsing is strict at the top level and in `architecture` (exactly these
// keys, none twice, null refused for `manifest` and `architecture`) and
// lenient inside the manifest (other keys skipped). Validity is a separate
// step: a parsed record may still not be a valid private model.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/weights_manifest.hpp"
#include "util/strict_json.hpp"

namespace tlvn::cache {

// Figures from the model's config.json; each may be absent.
struct PrivateModelArchitecture {
  std::optional<std::uint64_t> num_attention_heads;
  std::optional<std::uint64_t> num_key_value_heads;
  std::optional<std::uint64_t> max_position_embeddings;
  std::optional<std::uint64_t> hidden_size;
  std::optional<std::uint64_t> num_hidden_layers;
  bool operator==(const PrivateModelArchitecture&) const = default;
};

struct PrivateModelMetadata {
  std::uint32_t version = 1;
  std::string handle;
  WeightsManifest manifest;
  PrivateModelArchitecture architecture;
  bool operator==(const PrivateModelMetadata&) const = default;
};

inline constexpr std::uint64_t kPrivateMetadataMaxBytes = 64ull * 1024 * 1024;
inline constexpr std::size_t kPrivateManifestMaxFiles = 100'000;
// Byte counts travel in JSON as doubles elsewhere: kept exact below 2^53.
inline constexpr std::uint64_t kPrivateMaxBytes = (std::uint64_t{1} << 53) - 1;

[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, PrivateModelArchitecture& a);
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, PrivateModelMetadata& m);
// The same keys in the same order as the file, absent figures as null (the
// object inventories report under `privateMetadata`).
void to_json(nlohmann::ordered_json& j, const PrivateModelArchitecture& a);
void to_json(nlohmann::ordered_json& j, const PrivateModelMetadata& m);
[[nodiscard]] nlohmann::ordered_json serialize_private_model_metadata(const PrivateModelMetadata& m);

// The file's text: every member on its own line, two spaces of indentation
// per level, ": " between key and value, no line feed after the closing
// brace. The error is the JSON writer's own text.
//
//   {
//     "version": 1,
//     "handle": "tlvn/slug",
//     "manifest": {
//       "version": 1,
//       "files": [
//         {
//           "path": "a.bin",
//   ...
//     "architecture": {
//       "numAttentionHeads": 32,
//       "numKeyValueHeads": null,
//   ...
//   }
[[nodiscard]] std::expected<std::string, std::string> private_model_metadata_text(const PrivateModelMetadata& m);

// One JSON value; only white space may follow it.
[[nodiscard]] util::JsonResult<PrivateModelMetadata> deserialize_private_model_metadata(std::string_view text);

// "tlvn/" and a slug of 1 to 64 of a-z 0-9 . _ -, starting and ending with a
// letter or digit, holding neither "--" nor "..".
[[nodiscard]] bool is_private_model_handle(std::string_view handle);

// True when the record is a valid private model for that repository and
// revision: versions 1, the handle, 1 to 100,000 canonical paths (no component
// beginning with ".tlvn.", none twice), lower-case digests, sizes and total
// below 2^53 and adding up, the root digest recomputed and equal to the
// expected revision, architecture figures within 1..2^31-1.
[[nodiscard]] bool private_manifest_origin_path(const PrivateModelMetadata& m, std::string_view expected_handle,
                                                std::string_view expected_revision);

// The same, and the origin's listing of the snapshot, as (path, size) pairs
// (a later pair of a path counts), is not empty and holds every manifest file
// with exactly its size; files the manifest does not name are allowed.
[[nodiscard]] bool read_private_metadata_origin(const PrivateModelMetadata& m, std::string_view repo_id,
                                                std::string_view revision,
                                                const std::vector<std::pair<std::string, std::uint64_t>>& listing);

// The record of REPO when it is sound and every file it lists lies in
// REPO/snapshots/<root> (links may point into the repository's blobs, never
// out of it) as a regular file of the listed size. Never fails: anything
// amiss gives none.
[[nodiscard]] std::optional<PrivateModelMetadata> load_private_model_metadata(const std::filesystem::path& repo_dir,
                                                                              std::string_view expected_handle,
                                                                              std::string_view expected_revision);

}  // namespace tlvn::cache
