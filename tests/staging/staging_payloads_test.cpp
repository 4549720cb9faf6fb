// The payload records of the staging and launch commands: for each record a
// table of payload texts and the exact message of their read (or "ok"), then
// the named checks and the pressure normalisation.
#include "staging/staging_payloads.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "cache/hub_layout.hpp"
#include "staging/launch_payload.hpp"

namespace tlvn::staging {
namespace {

// One row of a read table. The message is compared in full, so a change of wording in the reader
// shows up as a failure here.
struct ReadCase {
  std::string payload;
  std::string outcome;  // "ok" or the read's message
};

// T appears only in the body, not in the parameter, so callers must name the record type
// explicitly.
template <class T>
std::string read_outcome(const std::string& text) {
  const auto r = util::read_json_text<T>(text);
  return r ? "ok" : r.error().message;
}

// Uses EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
template <class T>
void expect_reads(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(read_outcome<T>(c.payload), c.outcome) << c.payload;
}

// A model with just its three required fields. It is built into the stage, plan and launch
// payloads below, so a change here reaches their tables too.
const std::string kModel = R"({"hfRepo":"org/m","source":"hf","downloadable":true})";
// Left without the outer braces so that a row can append more fields before closing the object. It
// is built from kModel at start-up and must stay below it, since globals in one file are
// initialised in order.
const std::string kStage = R"("model":)" + kModel + R"(,"targetStorage":"primary","operationId":"op-1")";

TEST(StageResourcesPayloadRead, Table) {
  // Optional fields differ in how they take null: maxConnections, hfToken, engine and sourcePlan
  // accept it, while directDownload may be left out but not be null. Zero limits read as "ok"
  // because reading checks type and width, not usefulness. The port rows sit on the u16 edge:
  // 65535 passes and 65536 is refused.
  expect_reads<StageResourcesPayload>({
      {"{" + kStage + "}", "ok"},
      {"{" + kStage + R"(,"unknownKey":[1,{"x":2}]})", "ok"},
      {"{" + kStage + R"(,"directDownload":null})", "invalid type: null, expected a boolean"},
      {"{" + kStage + R"(,"maxBytesPerSecond":0,"maxConnections":0})", "ok"},
      {"{" + kStage + R"(,"maxConnections":null,"hfToken":null,"engine":null,"sourcePlan":null})", "ok"},
      {"{" + kStage + R"(,"maxConnections":-1})", "invalid value: integer `-1`, expected u64"},
      {"{" + kStage + R"(,"maxBytesPerSecond":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"model":)" + kModel + R"(,"targetStorage":"Primary","operationId":"op"})",
       "unknown variant `Primary`, expected `primary` or `shared`"},
      {R"({"model":)" + kModel + R"(,"targetStorage":1,"operationId":"op"})",
       "invalid type: integer `1`, expected enum TargetStorage"},
      {R"({"model":)" + kModel + R"(,"operationId":"op"})", "missing field `targetStorage`"},
      {R"({"targetStorage":"shared"})", "missing field `model`"},
      // The key that stands first decides.
      {R"({"operationId":5,"targetStorage":"nope","model":)" + kModel + "}",
       "invalid type: integer `5`, expected a string"},
      {R"({"targetStorage":"nope","operationId":5,"model":)" + kModel + "}",
       "unknown variant `nope`, expected `primary` or `shared`"},
      {R"({"model":{"hfRepo":"org/m","source":"hf"},"targetStorage":"nope"})", "missing field `downloadable`"},
      {"{" + kStage + R"(,"engine":{"source":{"host":"h","port":5000,"grant":"g","servingNodeId":"n"}}})",
       "missing field `dockerImage`"},
      {"{" + kStage +
           R"(,"engine":{"dockerImage":"i","source":{"host":"h","port":65536,"grant":"g","servingNodeId":"n"}}})",
       "invalid value: integer `65536`, expected u16"},
      {"{" + kStage +
           R"(,"engine":{"dockerImage":"i","source":{"host":"h","port":"5000","grant":"g","servingNodeId":"n"}}})",
       "invalid type: string \"5000\", expected u16"},
      {"{" + kStage +
           R"(,"engine":{"dockerImage":"i","source":{"host":"h","port":65535,"grant":"g","servingNodeId":"n"}}})",
       "ok"},
      {"null", "invalid type: null, expected struct StageResourcesPayload"},
  });
  // The table only shows that the minimal payload reads; this looks at the values, among them that
  // an absent directDownload comes out as false.
  const auto read = util::read_json_text<StageResourcesPayload>("{" + kStage + "}");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->direct_download);
  EXPECT_EQ(read->target_storage, TargetStorage::Primary);
  EXPECT_EQ(read->model.hf_repo, "org/m");
}

// The digest is far shorter than a real SHA-256 and still reads, so rows that use it depend on the
// field being present, not on its length.
const std::string kSha = R"({"algorithm":"sha256","digest":"ab"})";

std::string plan_with_file(const std::string& file) { return R"({"files":[)" + file + "]}"; }
// Size is passed as text rather than as a number so that the exact spelling reaches the parser:
// 1.0, 1e3 and 18446744073709551615 would otherwise be reformatted or not fit. The defaults are
// valid, so a row has to spell out only the part it tests.
std::string plan_file(const std::string& size, const std::string& integrity = kSha,
                      const std::string& sources = R"([{"kind":"origin"}])") {
  return R"({"relPath":"a.bin","sizeBytes":)" + size + R"(,"integrity":)" + integrity + R"(,"sources":)" + sources +
         "}";
}

TEST(ModelRefAndSourcePlanRead, Table) {
  // The second row shows that empty strings satisfy the required fields and that null is accepted
  // for revision, ggufFile and manifest. A repeated key is an error, not a silent overwrite.
  expect_reads<ModelRef>({
      {kModel, "ok"},
      {R"({"hfRepo":"","source":"","downloadable":false,"revision":null,"ggufFile":null,"manifest":null})", "ok"},
      {R"({"hfRepo":"org/m","source":"hf"})", "missing field `downloadable`"},
      {R"({"hfRepo":1,"source":"hf","downloadable":true})", "invalid type: integer `1`, expected a string"},
      {R"({"hfRepo":"o/m","source":"hf","downloadable":true,"manifest":{"version":1,"files":[],"total_size":0}})",
       "missing field `root_sha256`"},
      {R"({"hfRepo":"o/m","source":"hf","downloadable":true,"hfRepo":"x"})", "duplicate field `hfRepo`"},
  });
  // Sizes must be written as integers: 1.0 and 1e3 are whole numbers but parse as floating point
  // and are refused, while 18446744073709551615, the largest u64, is accepted. The kind of a
  // source decides which fields it needs: none for origin, baseUrl and grant for peer, url for
  // upstream. Extra keys in a source are ignored.
  expect_reads<ModelSourcePlan>({
      {R"({"files":[]})", "ok"},
      {R"({"files":null})", "invalid type: null, expected a sequence"},
      {"{}", "missing field `files`"},
      {plan_with_file(plan_file("1")), "ok"},
      {plan_with_file(plan_file("18446744073709551615")), "ok"},
      {plan_with_file(plan_file("1.0")), "invalid type: floating point `1.0`, expected u64"},
      {plan_with_file(plan_file("1e3")), "invalid type: floating point `1000.0`, expected u64"},
      {plan_with_file(plan_file("-4")), "invalid value: integer `-4`, expected u64"},
      {plan_with_file(plan_file("1", R"({"algorithm":"sha256"})")), "missing field `digest`"},
      {plan_with_file(plan_file("1", R"({"algorithm":"md5","digest":"x"})")),
       "unknown variant `md5`, expected `sha256` or `git-blob-sha1`"},
      {plan_with_file(plan_file("1", R"({"digest":"x"})")), "missing field `algorithm`"},
      {plan_with_file(plan_file("1", R"({"algorithm":7,"digest":"x"})")),
       "invalid type: integer `7`, expected variant identifier"},
      {plan_with_file(plan_file("1", R"({"algorithm":"git-blob-sha1","digest":"x","extra":1})")), "ok"},
      {plan_with_file(plan_file("1", kSha, R"([{"kind":"origin","url":"http://x"}])")), "ok"},
      {plan_with_file(plan_file("1", kSha, R"([{"kind":"peer","baseUrl":"b","grant":"g"}])")), "ok"},
      {plan_with_file(plan_file("1", kSha, R"([{"kind":"peer","baseUrl":"b","grant":"g","source":null}])")), "ok"},
      {plan_with_file(plan_file("1", kSha, R"([{"baseUrl":"b","grant":"g"}])")), "missing field `kind`"},
      {plan_with_file(plan_file("1", kSha, R"([{"kind":"Peer","baseUrl":"b","grant":"g"}])")),
       "unknown variant `Peer`, expected one of `origin`, `peer`, `upstream`"},
      {plan_with_file(plan_file("1", kSha, R"([{"kind":"peer","baseUrl":"b"}])")), "missing field `grant`"},
      {plan_with_file(plan_file("1", kSha, R"([{"kind":"upstream"}])")), "missing field `url`"},
      {plan_with_file(plan_file("1", kSha, R"({"kind":"origin"})")), "invalid type: map, expected a sequence"},
      // The first failing element decides.
      {plan_with_file(plan_file("1", kSha, R"([{"kind":"upstream","url":1},{"kind":"x"}])")),
       "invalid type: integer `1`, expected a string"},
  });
  // Reads one plan holding the largest size and all three source kinds, to check the stored values
  // and not only that the read succeeds.
  const auto plan = util::read_json_text<ModelSourcePlan>(
      plan_with_file(plan_file("18446744073709551615", R"({"algorithm":"git-blob-sha1","digest":"d"})",
                               R"([{"kind":"origin"},{"kind":"peer","baseUrl":"b","grant":"g","source":"n2"},)"
                               R"({"kind":"upstream","url":"u"}])")));
  ASSERT_TRUE(plan);
  const auto& f = plan->files.at(0);
  // A size that passed through a double on the way would be rounded to 2^64 and could not compare
  // equal here.
  EXPECT_EQ(f.size_bytes, 18446744073709551615ull);
  EXPECT_EQ(f.integrity, (ModelFileIntegrity{ModelFileIntegrity::Algorithm::GitBlobSha1, "d"}));
  // Comparing the whole vector pins the order of the sources as well as their kinds and fields,
  // including the optional source "n2" of the peer.
  EXPECT_EQ(f.sources, (std::vector<ModelSourceRef>{OriginSource{}, PeerSource{"b", "g", "n2"}, UpstreamSource{"u"}}));
}

TEST(SmallStagingRecordsRead, Table) {
  expect_reads<StageControlCommand>({
      {R"({"operationId":"op","targetStorage":"shared"})", "ok"},
      {R"({"operationId":"op","targetStorage":"shared","purge":null})", "invalid type: null, expected a boolean"},
      {R"({"targetStorage":"shared"})", "missing field `operationId`"},
  });
  // The two limits treat null differently: maxBytesPerSecond accepts it, whereas maxConnections
  // must be present and hold a number.
  expect_reads<StageOperationLimits>({
      {R"({"operationId":"op","maxConnections":4,"maxBytesPerSecond":null})", "ok"},
      {R"({"operationId":"op"})", "missing field `maxConnections`"},
      {R"({"operationId":"op","maxConnections":null})", "invalid type: null, expected u64"},
  });
  // Only the types are settled at this stage. Which mode strings count, and when a floor is kept,
  // is decided by the normalisation tested further down.
  expect_reads<InferencePressure>({
      {R"({"active":true})", "ok"},
      {R"({"mode":"throttled"})", "missing field `active`"},
      {R"({"active":true,"mode":null})", "invalid type: null, expected a string"},
      {R"({"active":"yes"})", "invalid type: string \"yes\", expected a boolean"},
  });
  expect_reads<ExtendStageSourcesPayload>({
      {R"({"operationId":"op","sources":[{"kind":"origin"}]})", "ok"},
      {R"({"operationId":"op"})", "missing field `sources`"},
  });
  // This record refuses unknown keys, unlike StageResourcesPayload above, which skips them. Adding
  // a field to the payload therefore breaks readers that do not know it yet.
  expect_reads<DescribeModelFilesPayload>({
      {R"({"hfRepo":"o/m","revision":"r"})", "ok"},
      {R"({"hfRepo":"o/m","revision":"r","unknownKey":1})",
       "unknown field `unknownKey`, expected `hfRepo` or `revision`"},
      {R"({"revision":"r"})", "missing field `hfRepo`"},
  });
}

TEST(StagingChecks, LimitsPurgeRepositoryIdAndRevision) {
  // Varies only the two limits; the operation id stays fixed because these cases do not depend on
  // it.
  const auto limits = [](std::optional<std::uint64_t> rate, std::uint64_t conns) {
    return check_stage_limits({"op", rate, conns});
  };
  const std::string limits_text =
      "maxBytesPerSecond must be a positive integer or null, and maxConnections must be positive";
  // One message serves both limits, so the three failing pairs are needed to show that either zero
  // is enough for a refusal. A missing rate is allowed, a rate of 0 is not, and the smallest
  // accepted values are 1 and 1.
  EXPECT_EQ(limits(0, 0).error(), limits_text);
  EXPECT_EQ(limits(std::nullopt, 0).error(), limits_text);
  EXPECT_EQ(limits(0, 1).error(), limits_text);
  EXPECT_TRUE(limits(std::nullopt, 1));
  EXPECT_TRUE(limits(1, 8));
  // The repository id is demanded only together with purge: the same command without an id passes
  // when purge is false.
  EXPECT_EQ(check_purge_target({"op", TargetStorage::Primary, true, std::nullopt}).error(),
            "repoId is required when purge is true");
  EXPECT_TRUE(check_purge_target({"op", TargetStorage::Primary, true, "o/m"}));
  EXPECT_TRUE(check_purge_target({"op", TargetStorage::Primary, false, std::nullopt}));

  // Dots are fine inside a part, as in "a.b/c..d"; it is a part consisting solely of "." or ".."
  // that is refused below.
  for (std::string_view ok : {"owner/name", "Org-1/model_v2.5", "a/b", "a.b/c..d"})
    EXPECT_TRUE(cache::is_safe_repo_id(ok)) << ok;
  // The list covers a wrong number of slashes, empty parts, dot-only parts and characters outside
  // the accepted set. The last entry ends in a newline, which catches a pattern match whose end
  // anchor tolerates one.
  for (std::string_view bad : {"owner", "owner/", "/name", "a/b/c", "./x", "owner/..", "own er/name", "owner/na~me",
                               "a//b", "", "a\\b/c", "..", "o/m\n"})
    EXPECT_FALSE(cache::is_safe_repo_id(bad)) << bad;

  // Forty characters, 16 + 16 + 8, with capital letters, so the passing check below also shows
  // that upper-case hexadecimal is accepted.
  const std::string rev40 = "0123456789ABCDEF0123456789ABCDEF01234567";
  const std::string rev64(64, 'e');
  EXPECT_TRUE(check_describe_model_files({"o/m", rev40}));
  EXPECT_TRUE(check_describe_model_files({"o/m", rev64}));
  // The bad values lie just beside the good one: 39 characters, 41 characters, 40 characters with
  // a "g" in front, and the empty string. Length and alphabet are thus tested separately.
  for (const std::string& bad : {rev40.substr(1), rev40 + "0", "g" + rev40.substr(1), std::string()})
    EXPECT_EQ(check_describe_model_files({"o/m", bad}).error(),
              "revision must be an exact 40- or 64-character hexadecimal id")
        << bad;
  // The repository id is checked first.
  EXPECT_EQ(check_describe_model_files({"o/m/x", "nope"}).error(), "hfRepo must be a complete safe repository id");
  // The revision is the valid rev40, so the refusal can only come from the repository id, here for
  // its double hyphen.
  EXPECT_EQ(check_describe_model_files({"org/a--b", rev40}).error(), "hfRepo must be a complete safe repository id");
}

// Throttled survives only when the mode is spelled exactly "throttled" and the floor is above
// zero. In the other cases the reply is strict and the floor is dropped: "Throttled" with 1000000
// gives strict and null, while "throttled" with 1 is kept unchanged. The active flag passes
// through either way, so an inactive state can still carry a throttled mode.
TEST(InferencePressureNormalisation, ThrottledOnlyExactlyAndWithAFloor) {
  struct Case {
    std::string payload;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {R"({"active":true})", R"({"active":true,"mode":"strict","floorBytesPerSecond":null})"},
      {R"({"active":true,"mode":"Throttled","floorBytesPerSecond":1000000})",
       R"({"active":true,"mode":"strict","floorBytesPerSecond":null})"},
      {R"({"active":false,"mode":"throttled","floorBytesPerSecond":0})",
       R"({"active":false,"mode":"strict","floorBytesPerSecond":null})"},
      {R"({"active":true,"mode":"throttled","floorBytesPerSecond":null})",
       R"({"active":true,"mode":"strict","floorBytesPerSecond":null})"},
      {R"({"active":true,"mode":"throttled","floorBytesPerSecond":1})",
       R"({"active":true,"mode":"throttled","floorBytesPerSecond":1})"},
      {R"({"active":false,"mode":"throttled","floorBytesPerSecond":5000000})",
       R"({"active":false,"mode":"throttled","floorBytesPerSecond":5000000})"},
      {R"({"active":true,"mode":"anything","floorBytesPerSecond":7})",
       R"({"active":true,"mode":"strict","floorBytesPerSecond":null})"},
  };
  for (const auto& c : cases) {
    const auto p = util::read_json_text<InferencePressure>(c.payload);
    // An unreadable payload ends the whole test here, because the next line dereferences the
    // result.
    ASSERT_TRUE(p) << c.payload;
    // Comparing the dumped text rather than the JSON values also pins the order of the keys and
    // requires an absent floor to be written as null.
    EXPECT_EQ(inference_pressure_reply(normalise_inference_pressure(*p)).dump(), c.reply) << c.payload;
  }
}

const std::string kEngine = R"({"dockerImage":"vllm:1"})";
// Builds a complete launch payload around the part under test. A non-empty extra must begin with
// its own comma, because it is pasted directly after the model; engine replaces the whole engine
// object.
std::string launch(const std::string& extra, const std::string& engine = kEngine) {
  return R"({"name":"r","gpuIds":[0,1],"engine":)" + engine + R"(,"model":)" + kModel + extra + "}";
}
// Places one action in the list; the caller passes the complete object with its closing brace.
std::string with_action(const std::string& action) { return launch(R"(,"engineActions":[)" + action + "]"); }
// Ends without the closing brace so that a row can either close it as it is or add a further field
// first. Used on its own it is not valid JSON.
const std::string kAction = R"({"type":"cuda_device_order","value":"pci_bus_id","engine_families":["vllm"],)"
                            R"("runtimes":["docker","process"])";

TEST(LaunchRecipePayloadRead, Table) {
  // Absent and null are different for recipeParams, engineActions and failurePatterns: they may be
  // left out but not be null, while vram, fixedArgs, hfToken and sourcePlan accept null. GPU ids
  // are signed 64-bit, so -1 reads and 9223372036854775808, one above the maximum, does not.
  // argsMap and healthCheck are read as plain strings, so "not json {" passes here; their contents
  // are decoded by the functions in the last test.
  expect_reads<LaunchRecipePayload>({
      {"null", "invalid type: null, expected struct LaunchRecipePayload"},
      {launch(""), "ok"},
      {launch(R"(,"recipeParams":null)"), "invalid type: null, expected a map"},
      {launch(R"(,"recipeParams":[1])"), "invalid type: sequence, expected a map"},
      {launch(R"(,"engineActions":null)"), "invalid type: null, expected a sequence"},
      {launch(R"(,"engineActions":{})"), "invalid type: map, expected a sequence"},
      {R"({"name":"r","gpuIds":[-1],"engine":)" + kEngine + R"(,"model":)" + kModel + "}", "ok"},
      {R"({"name":"r","gpuIds":[1.0],"engine":)" + kEngine + R"(,"model":)" + kModel + "}",
       "invalid type: floating point `1.0`, expected i64"},
      {R"({"name":"r","gpuIds":[9223372036854775808],"engine":)" + kEngine + R"(,"model":)" + kModel + "}",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"model":)" + kModel + R"(,"engine":)" + kEngine + "}", "missing field `name`"},
      {R"({"name":"r","model":)" + kModel + "}", "missing field `gpuIds`"},
      {launch(R"(,"vram":{"physical_per_gpu_gb":80,"reserved_per_gpu_gb":2.5})"), "ok"},
      {launch(R"(,"vram":{"physical_per_gpu_gb":80})"), "missing field `reserved_per_gpu_gb`"},
      {launch(R"(,"vram":null,"fixedArgs":null,"hfToken":null,"sourcePlan":null)"), "ok"},
      {with_action(kAction + "}"), "ok"},
      {with_action(R"({"type":"cuda_device_order","value":"pci_bus_id","engine_families":[],"runtimes":[]})"), "ok"},
      {with_action(kAction + R"(,"note":1})"),
       "unknown field `note`, expected one of `value`, `engine_families`, `runtimes`"},
      {with_action(R"({"type":"cuda_device_order","value":"PCI_BUS_ID","engine_families":[],"runtimes":[]})"),
       "unknown variant `PCI_BUS_ID`, expected `pci_bus_id`"},
      {with_action(R"({"type":"cuda_device_order","value":"pci_bus_id","engine_families":[],"runtimes":["podman"]})"),
       "unknown variant `podman`, expected `docker` or `process`"},
      {with_action(R"({"type":"gpu_order"})"), "unknown variant `gpu_order`, expected `cuda_device_order`"},
      {with_action(R"({"value":"pci_bus_id"})"), "missing field `type`"},
      {with_action(R"({"type":"cuda_device_order","value":"pci_bus_id","engine_families":[]})"),
       "missing field `runtimes`"},
      {launch("", R"({"dockerImage":"i","failurePatterns":[{"id":"a","failure_class":"OOM","pattern":"x"}]})"),
       "unknown variant `OOM`, expected one of `oom`, `engine_arg`, `unsupported_quant`, `model_load`, `image_pull`, "
       "`driver_mismatch`, `boot_timeout`, `preflight`, `runtime_timeout`, `no_progress`, `unknown`"},
      {launch("", R"({"dockerImage":"i","failurePatterns":[{"id":"a","failure_class":"oom","pattern":"x"}]})"), "ok"},
      {launch("", R"({"dockerImage":"i","failurePatterns":null})"), "invalid type: null, expected a sequence"},
      {launch("", R"({"dockerImage":"i","argsMap":"not json {","healthCheck":"[]"})"), "ok"},
      {launch("", R"({"dockerImage":"i","argsMap":{"a":1}})"), "invalid type: map, expected a string"},
  });
  const auto p = util::read_json_text<LaunchRecipePayload>(
      launch(R"(,"vram":{"physical_per_gpu_gb":80,"reserved_per_gpu_gb":2.5},)"
             R"("recipeParams":{"b":1,"a":{"x":[1]}},"engineActions":[)" +
             kAction + "}]"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->vram, (engine::VramClass{80.0, 2.5}));
  // The key "b" stays ahead of "a", so the parameters keep the order of the payload; a container
  // that sorts its keys would fail this line.
  EXPECT_EQ(p->recipe_params.dump(), R"({"b":1,"a":{"x":[1]}})");
  EXPECT_EQ(p->gpu_ids, (std::vector<std::int64_t>{0, 1}));
  // The list fields are compared in order and the runtime names must have become enum values,
  // which the "ok" rows above do not show.
  EXPECT_EQ(p->engine_actions.at(0).cuda_device_order,
            (engine::CudaDeviceOrder{{"vllm"}, {engine::EngineRuntimeKind::Docker, engine::EngineRuntimeKind::Process}}));
  const auto bare = util::read_json_text<LaunchRecipePayload>(launch(""));
  ASSERT_TRUE(bare);
  // Left-out parameters become an empty object, not a JSON null, so code that uses them has an
  // object in both cases.
  EXPECT_EQ(bare->recipe_params, nlohmann::ordered_json::object());
  EXPECT_TRUE(bare->engine_actions.empty());
}

TEST(LaunchEngineTexts, ArgsMapHealthCheckAndFixedArgs) {
  // A source differing from a known one in letter case reads, and maps to nothing.
  const auto mappings = engine::decode_arg_mappings_text(
      R"({"port":{"flag":"--port","source":"Runtime.Port"},"tp":{"flag":"-tp","source":"gpu.count","value":null},)"
      R"("port":{"flag":"--port","source":"runtime.port"}})");
  ASSERT_TRUE(mappings);
  // Three entries go in and two come out because "port" is given twice. Unlike the payload
  // records, this decoder does not refuse a repeated key.
  ASSERT_EQ(mappings->size(), 2u);
  EXPECT_EQ(mappings->at(0).first, "port");  // first place, last value
  EXPECT_EQ(mappings->at(0).second.source, "runtime.port");
  // An explicit null for value reads as no value.
  EXPECT_FALSE(mappings->at(1).second.value);
  const auto catch_all = engine::decode_arg_mappings_text(R"({"p":{"flag":"--port","source":"Runtime.Port"}})");
  ASSERT_TRUE(catch_all);
  engine::EngineArgInputs inputs;
  inputs.mappings = *catch_all;
  // With a port supplied, the empty argument list below can only be due to the source name
  // "Runtime.Port" not being recognised. The mismatch drops the argument without an error.
  inputs.port = 8000;
  EXPECT_TRUE(engine::map_engine_args(inputs).args.empty());
  // A mapping without a source makes the whole decode fail, as do text that is not JSON and a
  // top-level array.
  EXPECT_FALSE(engine::decode_arg_mappings_text(R"({"p":{"flag":"--port"}})"));
  EXPECT_FALSE(engine::decode_arg_mappings_text("not json"));
  EXPECT_FALSE(engine::decode_arg_mappings_text("[]"));

  EXPECT_EQ(engine::read_health_check(R"({"path":"/health","port_source":"runtime.port","port":8000})"),
            (engine::HealthCheckConfig{"/health", "runtime.port", 8000}));
  // 70000 does not fit a 16-bit port and costs the whole configuration, not just the port. Broken
  // JSON and absent text also give an empty result, so a caller cannot tell these cases apart from
  // the return value.
  EXPECT_FALSE(engine::read_health_check(R"({"path":"/health","port_source":"fixed","port":70000})"));
  EXPECT_FALSE(engine::read_health_check("{"));
  EXPECT_FALSE(engine::read_health_check(std::nullopt));

  // Arguments are split at whitespace as well as at line ends, so "--max-model-len 4096" becomes
  // two entries. The comment line, the blank line and the surrounding spaces leave nothing behind.
  EXPECT_EQ(engine::split_fixed_args("--max-model-len 4096\n# a comment\n\n   --enforce-eager   \n"),
            (std::vector<std::string>{"--max-model-len", "4096", "--enforce-eager"}));
}

}  // namespace
}  // namespace tlvn::staging
