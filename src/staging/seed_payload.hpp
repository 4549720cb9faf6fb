#pragma once
// The payload of the command that seeds a cached model into the shared
// origin: which repository, the revision the controller expects (none: the
// one the cache holds) and the weights manifest of a private model.
//
// JSON form: {"hfRepo":"org/name","revision":"<hex>"|null,"manifest":{...}|null}
// or the array ["org/name", "<hex>"|null, {...}|null]. Other keys are skipped,
// a key given twice is refused, "revision" and "manifest" may be left out.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "cache/weights_manifest.hpp"
#include "util/strict_json.hpp"

namespace tlvn::staging {

struct SeedModelPayload {
  std::string hf_repo;
  std::optional<std::string> revision;
  std::optional<cache::WeightsManifest> manifest;
  bool operator==(const SeedModelPayload&) const = default;
};

[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, SeedModelPayload& p);
[[nodiscard]] util::JsonResult<SeedModelPayload> read_seed_model_payload(const nlohmann::ordered_json& payload);

}  // namespace tlvn::staging
