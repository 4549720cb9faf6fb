// Engine recognition, the metrics registry with its label rule, and the
// reading of exposition pages.
#include "engine/engine_metrics.hpp"

#include <gtest/gtest.h>

namespace tlvn::engine {
namespace {

using P = EngineMetricsProfile;

// Checks how a container's engine, image and labels become a scrape target, and how numbers are
// then read from the page such a target serves. An engine name and image tag select a profile, the
// profile names the metrics to look for, and the label rule joins profile, port and GPU list into
// a target for the registry. The later tests parse sample lines, search whole pages and turn the
// doubles found into counts. Unusable input mostly shows up as an empty optional, which the case
// tables write as nullopt.
TEST(EngineMetrics, RecognitionByNameAndExactTag) {
  struct Case {
    const char* engine;
    std::string image;
    std::optional<P> profile;
  };
  // In "registry:5000/example/vllm" the only colon belongs to the registry's port, so the image
  // has no tag and no profile. A digest after "@" does not hide the tag before it. The engine name
  // matches in either case, while the tag does not: "V0.8.5" is refused.
  const Case cases[] = {
      {"vLLM", "example/vllm:v0.8.5", P::VllmV0_8},
      {"vllm", "registry:5000/example/vllm", std::nullopt},
      {"vllm", "registry:5000/example/vllm:v0.26.0", P::VllmV0_26},
      {"vllm", "example/vllm:v0.26.0@sha256:" + std::string(64, 'a'), P::VllmV0_26},
      {"sglang", "example/sglang:v0.4.5-cu124", P::SglangV0_4},
      {"SGLang", "sglang:v0.5.17-cu129", P::SglangV0_5},
      {"sglang", "example/sglang:latest", std::nullopt},
      {"vllm", "example/vllm:V0.8.5", std::nullopt},
      {"vllm", "example/vllm", std::nullopt},
      {"ollama", "example/ollama:v0.8.5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(recognize_engine_version(c.engine, c.image), c.profile) << c.image;
}

TEST(EngineMetrics, ProfilesNameTheirMetrics) {
  // The two vLLM profiles use different names for the cache gauge, so the profile must fit the
  // engine's version for the value to be found.
  EXPECT_EQ(engine_metric_names(P::VllmV0_26).kv_cache, "vllm:kv_cache_usage_perc");
  EXPECT_EQ(engine_metric_names(P::VllmV0_8).kv_cache, "vllm:gpu_cache_usage_perc");
  EXPECT_EQ(engine_metric_names(P::VllmV0_8).waiting, "vllm:num_requests_waiting");
  EXPECT_EQ(engine_metric_names(P::SglangV0_4).running, "sglang:num_running_reqs");
  EXPECT_EQ(engine_metric_names(P::SglangV0_5).waiting, "sglang:num_queue_reqs");
}

TEST(EngineMetrics, TargetsFromLabels) {
  // The image is fixed at v0.26.0, which is why the targets below are expected with the VllmV0_26
  // profile.
  const auto labels = [](std::string port, std::string gpus, std::string engine = "vllm") {
    return std::map<std::string, std::string>{{std::string(kEngineMetricsEngineLabel), engine},
                                              {std::string(kEngineMetricsImageLabel), "example/vllm:v0.26.0"},
                                              {std::string(kEngineMetricsPortLabel), port},
                                              {std::string(kEngineMetricsGpuIdsLabel), gpus}};
  };
  struct Case {
    std::map<std::string, std::string> labels;
    std::optional<std::vector<std::uint32_t>> gpus;  // none: no target
  };
  auto missing_port = labels("8000", "0");
  missing_port.erase(std::string(kEngineMetricsPortLabel));
  // An empty GPU list still gives a target, one with no GPUs, and empty items are skipped: "0,,1"
  // reads as 0 and 1. An item that does not parse rejects the whole target instead of being
  // dropped. 4294967295 is the largest 32-bit value, so 4294967296 fails, as does port 80000,
  // which is above 65535.
  const Case cases[] = {
      {labels("8000", "0,1"), std::vector<std::uint32_t>{0, 1}},
      {labels("8000", ""), std::vector<std::uint32_t>{}},
      {labels("8000", "0,,1"), std::vector<std::uint32_t>{0, 1}},
      {labels("8000", "+3,4294967295"), std::vector<std::uint32_t>{3, 4294967295u}},
      {labels("8000", "0, 1"), std::nullopt},
      {labels("8000", "4294967296"), std::nullopt},
      {labels("8000", "-1"), std::nullopt},
      {labels("80000", "0"), std::nullopt},
      {labels("", "0"), std::nullopt},
      {labels("8000", "0", "ollama"), std::nullopt},
      {missing_port, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto target = engine_metrics_target_from_labels("w", "10.0.0.2", c.labels);
    // The lookup with at() cannot throw here: the one label a case removes is the port.
    ASSERT_EQ(target.has_value(), c.gpus.has_value()) << c.labels.at(std::string(kEngineMetricsGpuIdsLabel));
    if (!target) continue;
    EXPECT_EQ(*target, (EngineMetricsTarget{"w", "10.0.0.2", *c.gpus, 8000, P::VllmV0_26}));
  }
}

TEST(EngineMetrics, RegistryKeyedAndOrderedByWorkloadId) {
  EngineMetricsRegistry registry;
  registry.register_target({"b", "h", {1}, 2, P::VllmV0_8});
  registry.register_target({"a", "h", {0}, 1, P::VllmV0_26});
  // The second registration of "b" replaces the whole record, host, port and profile, so two
  // entries remain and not three.
  registry.register_target({"b", "h2", {1}, 3, P::SglangV0_4});
  ASSERT_EQ(registry.snapshot().size(), 2u);
  EXPECT_EQ(registry.snapshot()[0].workload_id, "a");
  EXPECT_EQ(registry.snapshot()[1], (EngineMetricsTarget{"b", "h2", {1}, 3, P::SglangV0_4}));
  registry.forget("a");
  registry.forget("unknown");
  EXPECT_EQ(registry.snapshot().size(), 1u);
  // Replacing drops "b" although the new list does not mention it, and the snapshot is sorted
  // whatever order the list had.
  registry.replace({{"z", "h", {}, 9, P::VllmV0_8}, {"c", "h", {}, 8, P::VllmV0_8}});
  ASSERT_EQ(registry.snapshot().size(), 2u);
  EXPECT_EQ(registry.snapshot()[0].workload_id, "c");
}

TEST(EngineMetrics, SampleLines) {
  struct Case {
    std::string line;
    std::optional<MetricSample> sample;
  };
  // A brace or an escaped quote inside a quoted label value does not end the label set. The value
  // may follow the closing brace directly, and a timestamp after it is ignored. NaN and infinities
  // parse as floating point in general but count as no sample here.
  const Case cases[] = {
      {R"(vllm:num_requests_running{model_name="m",engine="0"} 3)", MetricSample{"vllm:num_requests_running", 3}},
      {R"(x{a="}",b="\"}"} 1.5)", MetricSample{"x", 1.5}},
      {R"(x{a="v"}7)", MetricSample{"x", 7}},
      {"x 2.5 1700000000000", MetricSample{"x", 2.5}},
      {"  x\t-4e-1  ", MetricSample{"x", -0.4}},
      {"x +1", MetricSample{"x", 1}},
      {"# TYPE x gauge", std::nullopt},
      {"x", std::nullopt},
      {"x NaN", std::nullopt},
      {"x +Inf", std::nullopt},
      {R"(x{a="b" 1)", std::nullopt},
      {"x{} ", std::nullopt},
      {"x one", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_metrics_sample_line(c.line), c.sample) << c.line;
}

TEST(EngineMetrics, PageValues) {
  // The name must match whole, so x_total with 9 is not taken for x. Of the x samples 1, 4 and 2
  // the largest is returned. The page also mixes in a CRLF line and ends without a line break.
  const std::string page =
      "# HELP x a gauge\n# TYPE x gauge\nx{a=\"1\"} 1\r\nx_total 9\nx{a=\"2\"} 4\ny 8\nx{a=\"3\"} 2";
  EXPECT_EQ(read_metric_value(page, "x"), 4.0);
  EXPECT_EQ(read_metric_value(page, "y"), 8.0);
  EXPECT_EQ(read_metric_value(page, "z"), std::nullopt);
  EXPECT_EQ(read_metric_value("", "x"), std::nullopt);

  // The lines are a cursor that successive searches share and move forward. Finding y passes over
  // the x sample with 4, so the next search for x gives 2, and the one after that finds nothing
  // left.
  MetricLines lines(page);
  EXPECT_EQ(find_metric_sample(lines, "x"), 1.0);
  EXPECT_EQ(find_metric_sample(lines, "y"), 8.0);
  EXPECT_EQ(find_metric_sample(lines, "x"), 2.0);
  EXPECT_EQ(find_metric_sample(lines, "x"), std::nullopt);
}

TEST(EngineMetrics, Counts) {
  EXPECT_EQ(metric_count_value(3.0), 3u);
  EXPECT_EQ(metric_count_value(0.0), 0u);
  // This is 2^53 - 1. From 2^53 on, neighbouring integers can share one double, so a count read
  // there could not be told from the next one, and it is refused.
  EXPECT_EQ(metric_count_value(9007199254740991.0), 9007199254740991u);
  for (double v : {2.5, -1.0, 1e300, 9007199254740992.0}) EXPECT_EQ(metric_count_value(v), std::nullopt) << v;
  EXPECT_EQ(metric_count_value(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tlvn::engine
