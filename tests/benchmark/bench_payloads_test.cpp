// The benchmark command payloads as they arrive in controller frames.
#include "benchmark/bench_payloads.hpp"

#include <gtest/gtest.h>

#include "link/commands/command_payload.hpp"
#include "link/session/ws_message.hpp"

namespace tlvn::benchmark {
namespace {

// Wraps the payload text in a whole frame and parses that, so the reader meets the payload as a
// command would bring it and is given the frame too. The frame matters for the repeated-key cases:
// a parsed JSON object holds one value per key, so the repetition shows in the text alone.
template <class T>
std::expected<T, link::ModuleError> read_frame(const std::string& payload) {
  const std::string frame = R"({"type":"cmd:x","requestId":"r","payload":)" + payload + R"(,"timestamp":1})";
  auto message = link::parse_ws_message(frame);
  // Thrown, not returned: a slip in a test's own JSON must not pass for a refusal that the test
  // expects.
  if (!message) throw std::runtime_error("test frame is not an envelope: " + frame);
  return link::read_payload<T>(link::CommandPayload(message->payload, message->frame));
}

// The shortest engine, model and run that are accepted. `dockerImage` and `hfRepo` are required,
// as the cases that leave them out show.
const std::string kEngine = R"({"dockerImage":"vllm:1"})";
const std::string kModel = R"({"hfRepo":"org/m"})";
const std::string kRunText = R"({"benchmarkId":7,"resultId":70,"loadProfile":"chat"})";

// Splices `extra` in after the model, so it must be empty or start with a comma. It may repeat an
// earlier key: `,"recipeId":4` gives a payload with recipeId 3 and then 4. `run` and `engine` are
// put in as raw text, so a case can pass something that is no object, such as `5` or `null`.
std::string payload(const std::string& extra, const std::string& run = kRunText, const std::string& engine = kEngine) {
  return R"({"runs":[)" + run + R"(],"recipeId":3,"engine":)" + engine + R"(,"model":)" + kModel + extra + "}";
}

struct PayloadCase {
  std::string name;
  std::string text;
  std::optional<std::string> error;  // a part of the bad-payload text; none: accepted
  // Runs on accepted payloads; left empty when being accepted is all that the case asks.
  std::function<void(const RunBenchmarkPayload&)> check = {};
};

// Null has no single meaning here: for gpuIds, fixedArgs, vram, hfToken and the engine's name it
// reads as absent, while for maxParallelRequests, recipeParams, engine, failurePatterns and a
// run's corpus it is refused.
TEST(RunBenchmarkPayloadRead, FollowsTheFieldRules) {
  const std::vector<PayloadCase> cases = {
      {"defaults", payload(""), std::nullopt,
       [](const RunBenchmarkPayload& p) {
         // None of these keys is in the text. The missing recipeParams reads as an empty object,
         // not as null, and the missing gpuIds stays apart from an empty list.
         EXPECT_EQ(p.max_parallel_requests, 4u);
         EXPECT_FALSE(p.gpu_ids);
         EXPECT_EQ(p.recipe_params, nlohmann::ordered_json::object());
         EXPECT_TRUE(p.engine_actions.empty());
         EXPECT_TRUE(p.engine.failure_patterns.empty());
         // Ends this check before `runs[0]` is read from an empty vector.
         ASSERT_EQ(p.runs.size(), 1u);
         EXPECT_EQ(p.runs[0].benchmark_id, 7);
         EXPECT_EQ(p.runs[0].result_id, 70);
         EXPECT_FALSE(p.runs[0].corpus);
       }},
      {"max parallel -1", payload(R"(,"maxParallelRequests":-1)"), "invalid value: integer `-1`"},
      {"max parallel 2^32", payload(R"(,"maxParallelRequests":4294967296)"), "4294967296"},
      {"max parallel null", payload(R"(,"maxParallelRequests":null)"), "invalid type: null"},
      {"gpuIds null is absent", payload(R"(,"gpuIds":null)"), std::nullopt,
       [](const RunBenchmarkPayload& p) { EXPECT_FALSE(p.gpu_ids); }},
      {"gpuIds empty", payload(R"(,"gpuIds":[])"), std::nullopt,
       [](const RunBenchmarkPayload& p) {
         // An empty list is a given value, unlike null in the case above.
         ASSERT_TRUE(p.gpu_ids);
         EXPECT_TRUE(p.gpu_ids->empty());
       }},
      {"corpus null", payload("", R"({"benchmarkId":7,"resultId":70,"loadProfile":"chat","corpus":null})"),
       "expected struct CorpusSpec"},
      {"corpus given",
       payload("", R"({"benchmarkId":7,"resultId":70,"loadProfile":"chat","corpus":{"sha256":"ab","size":5}})"),
       std::nullopt,
       [](const RunBenchmarkPayload& p) {
         // The extra parentheses keep the comma inside the braces from splitting the macro's
         // arguments.
         EXPECT_EQ(p.runs[0].corpus, (CorpusSpec{"ab", 5}));
       }},
      {"recipeParams null", payload(R"(,"recipeParams":null)"), "invalid type: null"},
      {"recipeParams kept", payload(R"(,"recipeParams":{"b":1,"a":2})"), std::nullopt,
       [](const RunBenchmarkPayload& p) { EXPECT_EQ(p.recipe_params.dump(), R"({"b":1,"a":2})"); }},
      {"resultId 1.0", payload("", R"({"benchmarkId":7,"resultId":1.0,"loadProfile":"chat"})"),
       "invalid type: floating point `1.0`"},
      {"top-level benchmarkId ignored", payload(R"(,"benchmarkId":9)"), std::nullopt},
      {"optional nulls are absent", payload(R"(,"fixedArgs":null,"objective":null,"vram":null,"hfToken":null)"),
       std::nullopt,
       [](const RunBenchmarkPayload& p) {
         EXPECT_FALSE(p.fixed_args);
         EXPECT_FALSE(p.vram);
         EXPECT_FALSE(p.hf_token);
       }},
      {"repeated top-level key", payload(R"(,"recipeId":4)"), "duplicate field `recipeId`"},
      {"repeated key in a run", payload("", R"({"benchmarkId":7,"resultId":70,"resultId":71,"loadProfile":"c"})"),
       "duplicate field `resultId`"},
      {"repeated key in the model",
       R"({"runs":[],"recipeId":3,"engine":{"dockerImage":"i"},"model":{"hfRepo":"a","x":1,"x":2}})",
       "duplicate field `x`"},
      {"engine of the wrong type", payload("", kRunText, R"("vllm")"), "expected struct EnginePayload"},
      {"engine null", payload("", kRunText, "null"), "invalid type: null, expected struct EnginePayload"},
      {"model as an array", R"({"runs":[],"recipeId":3,"engine":{"dockerImage":"i"},"model":["org/m"]})",
       "expected struct ModelPayload"},
      {"payload of the wrong type", R"("run")", "expected struct RunBenchmarkPayload"},
      {"run of the wrong type", payload("", "5"), "expected struct BenchRun"},
      {"missing engine image", payload("", kRunText, "{}"), "missing field `dockerImage`"},
      {"engine nulls are absent, patterns read",
       payload(
           "", kRunText,
           R"({"name":null,"dockerImage":"i","argsMap":null,"source":null,"failurePatterns":[{"id":"oom-1","failure_class":"oom","pattern":"OOM"}]})"),
       std::nullopt,
       [](const RunBenchmarkPayload& p) {
         EXPECT_FALSE(p.engine.name);
         EXPECT_FALSE(p.engine.source);
         ASSERT_EQ(p.engine.failure_patterns.size(), 1u);
         EXPECT_EQ(p.engine.failure_patterns[0].failure_class, engine::FailureClass::Oom);
       }},
      {"failurePatterns null", payload("", kRunText, R"({"dockerImage":"i","failurePatterns":null})"),
       "invalid type: null"},
      {"array form",
       R"([[[7,70,"chat"],[0,71,"batch",{"rung":2},["cd",9]]],3,["vllm","img"],{"hfRepo":"org/m"},{},"--x",8,[1,2]])",
       std::nullopt,
       [](const RunBenchmarkPayload& p) {
         // Entries are read by position: runs, recipeId, engine, model, recipeParams, fixedArgs,
         // maxParallelRequests, gpuIds; the fields after those are left off. The records inside
         // may be arrays too: `[0,71,"batch",{"rung":2},["cd",9]]` is result 71 with pruning and
         // corpus, and `["vllm","img"]` is the engine's name and image. The model stays an object,
         // since its array form is refused above.
         ASSERT_EQ(p.runs.size(), 2u);
         EXPECT_EQ(p.runs[1].result_id, 71);
         EXPECT_EQ(p.runs[1].pruning->dump(), R"({"rung":2})");
         EXPECT_EQ(p.runs[1].corpus, (CorpusSpec{"cd", 9}));
         EXPECT_EQ(p.engine.docker_image, "img");
         EXPECT_EQ(p.fixed_args, "--x");
         EXPECT_EQ(p.max_parallel_requests, 8u);
         EXPECT_EQ(p.gpu_ids, (std::vector<std::int64_t>{1, 2}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_frame<RunBenchmarkPayload>(c.text);
    // The expected text is sought as a part of the message, so a case names just what matters to
    // it. The ASSERTs in this loop leave the whole test, so the cases after a failing one do not
    // run.
    if (c.error) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind(), link::ModuleError::Kind::BadPayload);
      EXPECT_NE(read.error().text().find(*c.error), std::string::npos) << read.error().text();
    } else {
      ASSERT_TRUE(read.has_value()) << read.error().text();
      if (c.check) c.check(*read);
    }
  }
}

// Here hfRepo arrives second. It goes to its own field, the others go to `extra` in their order,
// null included, and writing the model back puts hfRepo first: revision, hfRepo, ggufFile, n
// becomes hfRepo, revision, ggufFile, n. The dumps are compared as text because comparing them so
// makes the order count.
TEST(RunBenchmarkPayloadRead, ModelKeepsEveryOtherKeyInArrivalOrder) {
  const auto read = read_frame<RunBenchmarkPayload>(
      R"({"runs":[],"recipeId":3,"engine":{"dockerImage":"i"},"model":{"revision":"main","hfRepo":"org/m","ggufFile":"q4.gguf","n":null}})");
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->model.hf_repo, "org/m");
  EXPECT_EQ(read->model.extra.dump(), R"({"revision":"main","ggufFile":"q4.gguf","n":null})");
  EXPECT_EQ(model_payload_json(read->model).dump(),
            R"({"hfRepo":"org/m","revision":"main","ggufFile":"q4.gguf","n":null})");
  const auto missing = read_frame<RunBenchmarkPayload>(
      R"({"runs":[],"recipeId":3,"engine":{"dockerImage":"i"},"model":{"revision":"main"}})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text().find("missing field `hfRepo`"), std::string::npos) << missing.error().text();
}

// The ids are plain signed integers: zero and negative values are accepted. `[0,5]` is the array
// form, benchmark 0 and result 5. A bare number or boolean is neither form, and the error then
// names the record that was expected.
TEST(CancelPayloadRead, RecordNamesAndRanges) {
  EXPECT_EQ(read_frame<CancelBenchmarkPayload>(R"([0,5])")->result_id, 5);
  EXPECT_EQ(read_frame<CancelBenchmarkPayload>(R"({"benchmarkId":-3,"resultId":0})")->benchmark_id, -3);
  const auto wrong = read_frame<CancelBenchmarkPayload>("7");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().text().find("struct CancelBenchmarkPayload"), std::string::npos);
  const auto session = read_frame<CancelBenchmarkSessionPayload>("true");
  ASSERT_FALSE(session);
  EXPECT_NE(session.error().text().find("struct CancelBenchmarkSessionPayload"), std::string::npos);
  const auto twice = read_frame<CancelBenchmarkSessionPayload>(R"({"benchmarkId":1,"benchmarkId":2})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().text().find("duplicate field `benchmarkId`"), std::string::npos);
}

}  // namespace
}  // namespace tlvn::benchmark
