#pragma once
// The model reference, the cache it goes to and the controller's per-file
// source plan, as launch and stage payloads carry them. Reading checks JSON
// types and presence only: the contents (ids, paths, digests, URLs) are
// checked by whoever uses them.
//
//   ModelRef            {"hfRepo","source","manifest"?,"downloadable","revision"?,"ggufFile"?}
//   ModelSourcePlan     {"files":[ModelSourcePlanFile...]}
//   ModelSourcePlanFile {"relPath","sizeBytes","integrity","sources":[ModelSourceRef...]}
//   ModelFileIntegrity  {"algorithm":"sha256"|"git-blob-sha1","digest"}
//   ModelSourceRef      {"kind":"origin"} | {"kind":"peer","baseUrl","grant","source"?}
//                       | {"kind":"upstream","url"}
//   LanRegistrySource   {"host","port":u16,"grant","servingNodeId"}
// Unknown keys are ignored; optional keys may be absent or null.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cache/weights_manifest.hpp"
#include "util/strict_json.hpp"

namespace tlvn::staging {

// The cache a stage operation fills or a purge cleans: "primary" or "shared".
enum class TargetStorage : std::uint8_t { Primary, Shared };
inline constexpr std::string_view kTargetStorageTexts[] = {"primary", "shared"};
[[nodiscard]] std::string_view target_storage_text(TargetStorage t);

struct ModelRef {
  std::string hf_repo;
  std::string source;
  std::optional<cache::WeightsManifest> manifest;
  bool downloadable = false;
  std::optional<std::string> revision;
  std::optional<std::string> gguf_file;
  bool operator==(const ModelRef&) const = default;
};

struct ModelFileIntegrity {
  enum class Algorithm : std::uint8_t { Sha256, GitBlobSha1 };
  Algorithm algorithm = Algorithm::Sha256;
  std::string digest;  // hexadecimal; a git blob id is SHA-1 over "blob <size>\0" and the bytes
  bool operator==(const ModelFileIntegrity&) const = default;
};

struct OriginSource {
  bool operator==(const OriginSource&) const = default;
};
struct PeerSource {
  std::string base_url;
  std::string grant;                  // a transfer grant token
  std::optional<std::string> source;  // the serving peer
  bool operator==(const PeerSource&) const = default;
};
struct UpstreamSource {
  std::string url;
  bool operator==(const UpstreamSource&) const = default;
};
// Where one planned file may be fetched: the node's shared origin, a peer's
// file service, or a direct download address.
using ModelSourceRef = std::variant<OriginSource, PeerSource, UpstreamSource>;

struct ModelSourcePlanFile {
  std::string rel_path;
  std::uint64_t size_bytes = 0;
  ModelFileIntegrity integrity;
  std::vector<ModelSourceRef> sources;  // in the controller's order
  bool operator==(const ModelSourcePlanFile&) const = default;
};

struct ModelSourcePlan {
  std::vector<ModelSourcePlanFile> files;
  bool operator==(const ModelSourcePlan&) const = default;
};

struct LanRegistrySource {
  std::string host;
  std::uint16_t port = 0;
  std::string grant;
  std::string serving_node_id;
  bool operator==(const LanRegistrySource&) const = default;
};

[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, ModelRef& m);
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, ModelFileIntegrity& i);
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, ModelSourceRef& s);
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, ModelSourcePlanFile& f);
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, ModelSourcePlan& p);
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, LanRegistrySource& s);

}  // namespace tlvn::staging
