#include "staging/seed_payload.hpp"

namespace tlvn::staging {

namespace {

constexpr util::JsonField kSeedModelPayloadFields[] = {{"hfRepo", true}, {"revision"}, {"manifest"}};
constexpr util::JsonRecord kSeedModelPayloadRecord{"struct SeedModelPayload", kSeedModelPayloadFields,
                                                   util::UnknownKeys::Skip};

}  // namespace

util::JsonResult<void> read_json(util::JsonReader& r, SeedModelPayload& p) {
  return util::read_record(r, kSeedModelPayloadRecord, p.hf_repo, p.revision, p.manifest);
}

util::JsonResult<SeedModelPayload> read_seed_model_payload(const nlohmann::ordered_json& payload) {
  return util::read_json_value<SeedModelPayload>(payload);
}

}  // namespace tlvn::staging
