/*
 * Reads model references, source plans and LAN registry sources from the controller's JSON into
 * their structs. Each record type has a constant field table, and read_record fills the members
 * passed to it in that table's order. For the two tagged types variant_tag first turns the tag
 * into an index, which then selects the record to read. Errors are returned to the caller as
 * results.
 */
#include "stage_operation/model_ref.hpp"

namespace tlvn::staging {

namespace {

using util::JsonField;
using util::JsonReader;
using util::JsonRecord;
using util::JsonResult;
using util::UnknownKeys;

// The order must match the arguments in read_json below. Swapping "hfRepo" and "source" in one
// place only would still compile, as both are strings, and exchange their values. True marks a key
// that must be present.
constexpr JsonField kModelRefFields[] = {{"hfRepo", true},       {"source", true}, {"manifest"},
                                         {"downloadable", true}, {"revision"},     {"ggufFile"}};
constexpr JsonRecord kModelRefRecord{"struct ModelRef", kModelRefFields, UnknownKeys::Skip};

constexpr JsonField kPlanFields[] = {{"files", true}};
constexpr JsonRecord kPlanRecord{"struct ModelSourcePlan", kPlanFields, UnknownKeys::Skip};

constexpr JsonField kPlanFileFields[] = {
    {"relPath", true}, {"sizeBytes", true}, {"integrity", true}, {"sources", true}};
constexpr JsonRecord kPlanFileRecord{"struct ModelSourcePlanFile", kPlanFileFields, UnknownKeys::Skip};

// The position is the meaning: index 0 is cast to Algorithm::Sha256 and 1 to GitBlobSha1, and the
// same index picks from kIntegrityRecords. All three must keep one order.
constexpr std::string_view kAlgorithms[] = {"sha256", "git-blob-sha1"};
constexpr util::JsonTaggedEnum kIntegrityEnum{"internally tagged enum ModelFileIntegrity", "algorithm", kAlgorithms};
constexpr JsonField kDigestFields[] = {{"digest", true}};
constexpr JsonRecord kIntegrityRecords[] = {
    {"struct variant ModelFileIntegrity::Sha256", kDigestFields, UnknownKeys::Skip, "algorithm"},
    {"struct variant ModelFileIntegrity::GitBlobSha1", kDigestFields, UnknownKeys::Skip, "algorithm"},
};

// The order fixes the case numbers in the ModelSourceRef reader: 0 origin, 1 peer, 2 upstream.
constexpr std::string_view kSourceKinds[] = {"origin", "peer", "upstream"};
constexpr util::JsonTaggedEnum kSourceEnum{"internally tagged enum ModelSourceRef", "kind", kSourceKinds};
constexpr JsonRecord kOriginRecord{"struct variant ModelSourceRef::Origin", {}, UnknownKeys::Skip, "kind"};
constexpr JsonField kPeerFields[] = {{"baseUrl", true}, {"grant", true}, {"source"}};
constexpr JsonRecord kPeerRecord{"struct variant ModelSourceRef::Peer", kPeerFields, UnknownKeys::Skip, "kind"};
constexpr JsonField kUpstreamFields[] = {{"url", true}};
constexpr JsonRecord kUpstreamRecord{"struct variant ModelSourceRef::Upstream", kUpstreamFields, UnknownKeys::Skip,
                                     "kind"};

constexpr JsonField kLanRegistryFields[] = {{"host", true}, {"port", true}, {"grant", true}, {"servingNodeId", true}};
constexpr JsonRecord kLanRegistryRecord{"struct LanRegistrySource", kLanRegistryFields, UnknownKeys::Skip};

}  // namespace

// The value indexes the text array directly, so it must be one of the two enumerators.
std::string_view target_storage_text(TargetStorage t) { return kTargetStorageTexts[static_cast<std::size_t>(t)]; }

JsonResult<void> read_json(JsonReader& r, ModelRef& m) {
  return util::read_record(r, kModelRefRecord, m.hf_repo, m.source, m.manifest, m.downloadable, m.revision,
                           m.gguf_file);
}

JsonResult<void> read_json(JsonReader& r, ModelFileIntegrity& i) {
  const auto variant = r.variant_tag(kIntegrityEnum);
  if (!variant) return std::unexpected(variant.error());
  // Set before the digest is read, so after a failed read i may be half filled and should be
  // discarded.
  i.algorithm = static_cast<ModelFileIntegrity::Algorithm>(*variant);
  return util::read_record(r, kIntegrityRecords[*variant], i.digest);
}

JsonResult<void> read_json(JsonReader& r, ModelSourceRef& s) {
  const auto variant = r.variant_tag(kSourceEnum);
  if (!variant) return std::unexpected(variant.error());
  switch (*variant) {
    case 0:
      s = OriginSource{};
      return util::read_record(r, kOriginRecord);
    case 1: {
      // Filled as a local and moved into s only on success, so a failed read leaves s as it was.
      PeerSource peer;
      TLVN_JSON_TRY(util::read_record(r, kPeerRecord, peer.base_url, peer.grant, peer.source));
      s = std::move(peer);
      return {};
    }
    // Index 2, upstream. A kind added to kSourceKinds needs its own case, or it would be read as
    // an upstream.
    default: {
      UpstreamSource upstream;
      TLVN_JSON_TRY(util::read_record(r, kUpstreamRecord, upstream.url));
      s = std::move(upstream);
      return {};
    }
  }
}

JsonResult<void> read_json(JsonReader& r, ModelSourcePlanFile& f) {
  return util::read_record(r, kPlanFileRecord, f.rel_path, f.size_bytes, f.integrity, f.sources);
}

JsonResult<void> read_json(JsonReader& r, ModelSourcePlan& p) { return util::read_record(r, kPlanRecord, p.files); }

JsonResult<void> read_json(JsonReader& r, LanRegistrySource& s) {
  return util::read_record(r, kLanRegistryRecord, s.host, s.port, s.grant, s.serving_node_id);
}

}  // namespace tlvn::staging
