// The staging and launch payload readers, the weights manifest reader and the
// private-model record reader on arbitrary bytes: each must accept or refuse
// without a fault, and what they accept must hold together (a manifest written
// back reads as the same manifest; the checks and digests run on it).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cache/private_model_metadata.hpp"
#include "cache/weights_manifest.hpp"
#include "staging/launch_payload.hpp"
#include "staging/staging_payloads.hpp"

namespace {

using namespace tlvn;

// Tries one parsed document as a T. Each call takes its own reader from the const document, so a
// refusal by one record type does not affect the next attempt.
template <class T>
util::JsonResult<T> read_from(const util::JsonDocument& doc) {
  util::JsonReader r = doc.reader();
  T out{};
  // On refusal the partly filled record is dropped and only the reader's error is passed on.
  if (auto read = r.read(out); !read) return std::unexpected(std::move(read).error());
  return out;
}

}  // namespace

// Parses the input once, then offers the document to each record type in turn. The attempts are
// independent, so one input may be accepted by several of them.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto doc = util::JsonDocument::parse(text);
  if (!doc) {
    (void)doc.error().display();
    // Leaving here also skips the two raw-text readers further down, so they only see input that
    // parsed as JSON.
    return 0;
  }
  if (auto p = read_from<staging::StageResourcesPayload>(*doc)) (void)staging::target_storage_text(p->target_storage);
  if (auto p = read_from<staging::StageControlCommand>(*doc)) (void)staging::check_purge_target(*p);
  if (auto p = read_from<staging::StageOperationLimits>(*doc)) (void)staging::check_stage_limits(*p);
  if (auto p = read_from<staging::InferencePressure>(*doc))
    (void)staging::inference_pressure_reply(staging::normalise_inference_pressure(*p)).dump();
  (void)read_from<staging::ExtendStageSourcesPayload>(*doc);
  if (auto p = read_from<staging::DescribeModelFilesPayload>(*doc)) (void)staging::check_describe_model_files(*p);
  // args_map and fixed_args are optional, so each is tested before it is dereferenced.
  if (auto p = read_from<staging::LaunchRecipePayload>(*doc)) {
    (void)engine::validate_failure_patterns(p->engine.failure_patterns);
    if (p->engine.args_map) (void)engine::decode_arg_mappings_text(*p->engine.args_map);
    (void)engine::read_health_check(p->engine.health_check);
    if (p->fixed_args) (void)engine::split_fixed_args(*p->fixed_args);
  }
  (void)engine::decode_arg_mappings_text(text);
  (void)engine::read_health_check(std::string(text));

  if (auto m = read_from<cache::WeightsManifest>(*doc)) {
    // The first read went through the shared document and this one goes through the text parser,
    // so both routes must agree on the manifest.
    const auto reread = cache::parse_weights_manifest(cache::weights_manifest_text(*m));
    if (!reread || !(*reread == *m)) __builtin_trap();
    (void)cache::validate_manifest_file_paths(m->files);
    (void)cache::weights_manifest_is_consistent(*m);
  }
  if (auto m = read_from<cache::PrivateModelMetadata>(*doc)) {
    const auto reread = cache::deserialize_private_model_metadata(nlohmann::ordered_json(*m).dump());
    // The test for a refused reread comes first, because only a successful result may be
    // dereferenced for the comparison.
    if (!reread || !(*reread == *m)) __builtin_trap();
    (void)cache::private_manifest_origin_path(*m, m->handle, m->manifest.root_sha256);
  }
  return 0;
}
