// Engine argument mapping: sources, flag forms, value texts, fixed arguments,
// the GPU-memory adjustment and the warning about unmapped parameters.
#include "engine/arg_mapping.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace tlvn::engine {
namespace {

using Args = std::vector<std::string>;
using Env = std::vector<std::pair<std::string, std::string>>;

// One table row: the inputs of a mapping and the exact argument and environment lists it must
// give. Both are compared in order, so a row also pins the sequence.
struct MappingCase {
  const char* name;
  const char* args_map;
  const char* params;
  std::size_t gpus = 1;
  std::optional<std::string> fixed_args;
  // Left unset, a GPU-memory value passes through as written: 0.9 stays 0.9.
  std::optional<VramClass> vram;
  Args args;
  Env env;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MappingCase; a failure then shows the row's name, not a dump of its bytes.
void PrintTo(const MappingCase& c, std::ostream* os) { *os << c.name; }

class EngineArgMapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(EngineArgMapping, EmitsArgumentsAndEnvironment) {
  const auto& c = GetParam();
  auto mappings = decode_arg_mappings(Json::parse(c.args_map));
  // Stops the case here, since the next statement dereferences the optional.
  ASSERT_TRUE(mappings);
  // The model name and port 8001 are the same for every row, which is why rows expect org/model
  // and 8001 without setting them.
  EngineArgInputs in{
      std::move(*mappings), Json::parse(c.params), "org/model", std::nullopt, 8001, c.gpus, c.fixed_args, c.vram};
  const auto out = map_engine_args(in);
  EXPECT_EQ(out.args, c.args);
  EXPECT_EQ(out.env, c.env);
}

// A count of one emits nothing; two gives the flag and "2" as separate arguments.
constexpr const char* kTp = R"({"tensor_parallel":{"flag":"--tensor-parallel-size","source":"gpu.count"}})";
// With no negative flag, true emits the flag alone and false emits nothing.
constexpr const char* kEager = R"({"enforce_eager":{"flag":"--enforce-eager","source":"recipe.params"}})";
// Here false emits --no-eager, but null still emits nothing: it counts as not set, not as false.
constexpr const char* kEagerNeg =
    R"({"enforce_eager":{"flag":"--enforce-eager","source":"recipe.params","negative_flag":"--no-eager"}})";
constexpr const char* kUtil = R"({"util":{"flag":"--gpu-memory-utilization","source":"recipe.params"}})";
// Scales a utilization by 1 - 4/80 = 0.95, so 0.9 becomes 0.855, in mapped and fixed arguments
// alike and in both the "--flag=value" and "--flag value" forms. The 1.5 and the bare "=0.9" in
// the same row stay untouched.
constexpr VramClass k80Gb4{80, 4};

// Rows whose result is least obvious: a repeated key keeps its first position but takes its last
// definition, so --api-port comes out ahead of --model and --port is gone. A "default" source
// yields to a recipe parameter of the same key (9 replaces 7), and an unknown source emits nothing
// even with a value. Fixed arguments split on whitespace, without blank lines and lines whose
// first visible character is #. The lambda turns each name into part of the test name, so names
// must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Table, EngineArgMapping,
    ::testing::Values(
        MappingCase{"GpuCountOneSkips", kTp, "{}", 1, {}, {}, {}, {}},
        MappingCase{"GpuCountTwo", kTp, "{}", 2, {}, {}, {"--tensor-parallel-size", "2"}, {}},
        MappingCase{"TrueIsTheFlagAlone", kEager, R"({"enforce_eager":true})", 1, {}, {}, {"--enforce-eager"}, {}},
        MappingCase{"FalseWithoutNegativeFlag", kEager, R"({"enforce_eager":false})", 1, {}, {}, {}, {}},
        MappingCase{"FalseWithNegativeFlag", kEagerNeg, R"({"enforce_eager":false})", 1, {}, {}, {"--no-eager"}, {}},
        MappingCase{"NullWithNegativeFlag", kEagerNeg, R"({"enforce_eager":null})", 1, {}, {}, {}, {}},
        MappingCase{"EnvFixedZero",
                    R"({"v1":{"flag":"env:VLLM_USE_V1","source":"fixed","value":0}})",
                    "{}",
                    1,
                    {},
                    {},
                    {},
                    {{"VLLM_USE_V1", "0"}}},
        MappingCase{"ArrayValue",
                    R"({"a":{"flag":"--a","source":"fixed","value":[1,"a",true,2.5,null]}})",
                    "{}",
                    1,
                    {},
                    {},
                    {"--a", "1,a,true,2.5,null"},
                    {}},
        MappingCase{"ObjectValue",
                    R"({"o":{"flag":"--o","source":"fixed","value":{"k":1}}})",
                    "{}",
                    1,
                    {},
                    {},
                    {"--o", "[object Object]"},
                    {}},
        MappingCase{"FloatShortestForm",
                    R"({"t":{"flag":"--t","source":"recipe.params"}})",
                    R"({"t":0.1})",
                    1,
                    {},
                    {},
                    {"--t", "0.1"},
                    {}},
        MappingCase{"SourcesInTextOrderWithRepeatedKey",
                    R"({"p":{"flag":"--port","source":"runtime.port"},"m":{"flag":"--model","source":"model.hfRepo"},
                        "f":{"flag":"--file","source":"model.localFile"},"d":{"flag":"--d","source":"default","value":7},
                        "x":{"flag":"--x","source":"no.such.source","value":1},
                        "p":{"flag":"--api-port","source":"runtime.port"}})",
                    R"({"d":9})",
                    1,
                    {},
                    {},
                    {"--api-port", "8001", "--model", "org/model", "--d", "9"},
                    {}},
        MappingCase{"FixedArgsFourLines",
                    "{}",
                    "{}",
                    1,
                    std::string("--foo 1\n  # note\n\n--bar"),
                    {},
                    {"--foo", "1", "--bar"},
                    {}},
        MappingCase{"GpuMemoryBothForms",
                    kUtil,
                    R"({"util":0.9})",
                    1,
                    std::string("--mem-fraction-static=0.9 --gpu-memory-utilization 1.5 =0.9"),
                    k80Gb4,
                    {"--gpu-memory-utilization", "0.855", "--mem-fraction-static=0.855", "--gpu-memory-utilization",
                     "1.5", "=0.9"},
                    {}},
        MappingCase{"GpuMemoryWholeResult",
                    kUtil,
                    R"({"util":1})",
                    1,
                    {},
                    VramClass{80, 0.00001},
                    {"--gpu-memory-utilization", "1"},
                    {}},
        MappingCase{"GpuMemoryNothingReserved",
                    kUtil,
                    R"({"util":0.9})",
                    1,
                    {},
                    VramClass{80, 0},
                    {"--gpu-memory-utilization", "0.9"},
                    {}},
        MappingCase{
            "GpuMemoryWithoutVram", kUtil, R"({"util":0.9})", 1, {}, {}, {"--gpu-memory-utilization", "0.9"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EngineArgMapping, WarnsOnceAboutParametersNothingMaps) {
  tlvn::testing::LogCapture logs;
  auto mappings = decode_arg_mappings(Json::parse(kEager));
  ASSERT_TRUE(mappings);
  // The mappings are copied, not moved, and the inputs are kept in a variable because the second
  // half maps them again with other parameters.
  EngineArgInputs in{
      *mappings, Json::parse(R"({"zeta":1,"enforce_eager":true,"alpha":"x","gone":null})"), "r", {}, 8001, 1, {}, {}};
  EXPECT_EQ(map_engine_args(in).args, Args{"--enforce-eager"});
  const auto lines = logs.matching("recipe params without an args_map entry were not emitted");
  // Two parameters are unmapped, yet there is one line naming both, in the order of the recipe
  // text (zeta before alpha). The null "gone" is not listed.
  ASSERT_EQ(lines.size(), 1u) << logs.all();
  EXPECT_NE(lines[0].find(R"(params=["zeta", "alpha"])"), std::string::npos) << lines[0];

  tlvn::testing::LogCapture quiet;
  // Leaves one mapped parameter and one null, so there is nothing to warn about and the log must
  // stay silent.
  in.recipe_params = Json::parse(R"({"enforce_eager":true,"gone":null})");
  (void)map_engine_args(in);
  EXPECT_EQ(quiet.count("recipe params without"), 0u) << quiet.all();
}

TEST(EngineArgMapping, ArgsMapThatDoesNotDecode) {
  // Each text is valid JSON, so the refusal comes from decoding: a top level that is not an object
  // (even an empty array), an entry without a flag, a flag or negative_flag that is not a string,
  // and an entry that is a bare number.
  for (const char* text : {"[]", R"("vllm")", R"({"a":{"source":"fixed"}})", R"({"a":{"flag":1,"source":"fixed"}})",
                           R"({"a":{"flag":"--a","source":"fixed","negative_flag":3}})", R"({"a":1})"}) {
    EXPECT_FALSE(decode_arg_mappings(Json::parse(text))) << text;
  }
}

}  // namespace
}  // namespace tlvn::engine
