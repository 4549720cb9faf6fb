// The recipe launch's pure rules: engine families and actions, the Ollama
// overhead, the health path forms, the GGUF resolution on a temporary hub,
// and the engine address pick.
#include <gtest/gtest.h>

#include "docker/engine_host.hpp"
#include "engine_launch/docker_runtime.hpp"
#include "engine_launch/recipe_launch.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "support/test_support.hpp"

namespace tlvn::engine {
namespace {

// A family may match through the engine's name or through the image, and one of the two is enough.
// The image used here has a registry with a port, a tag and a digest, so each part that must not
// count as a name is present.
TEST(EngineFamilies, MatchNameImageAndSegmentsInLowerCase) {
  const std::string image = "registry:5000/org/vllm-openai:v1@sha256:" + std::string(64, 'a');
  struct Case {
    std::string family;
    std::string engine;
    std::string image;
    bool matches;
  };
  // The image is compared by its path segments and by its whole name without tag and digest.
  // "registry:5000" is one segment, so "5000" alone does not match, and neither do the tags "v1"
  // and "server". "VLLM" matches the name vllm because case is ignored. "sglang" matches by image
  // although the engine is named vllm.
  const Case cases[] = {
      {"*", "", "x", true},
      {"vllm-openai", "", image, true},
      {"org", "", image, true},
      {"5000", "", image, false},
      {"registry:5000", "", image, true},
      {"registry:5000/org/vllm-openai", "", image, true},
      {"VLLM", "vllm", "other:1", true},
      {"v1", "", image, false},
      {"llama.cpp", "", "ghcr.io/ggml-org/llama.cpp:server", true},
      {"server", "", "ghcr.io/ggml-org/llama.cpp:server", false},
      {"sglang", "vllm", "lmsysorg/sglang:v0.5", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(engine_family_matches(c.family, c.engine, c.image), c.matches) << c.family << " / " << c.image;
}

// Builds one device-order action; the families and runtimes say which launches it applies to, and
// both have to match.
EnginePolicyAction device_order(std::vector<std::string> families, std::vector<EngineRuntimeKind> runtimes) {
  return EnginePolicyAction{CudaDeviceOrder{std::move(families), std::move(runtimes)}};
}

TEST(EngineActions, ApplyByRuntimeAndFamilyAndReplaceAMappedOrder) {
  using K = EngineRuntimeKind;
  // The order variable sits in the middle and already has another value, so the cases can tell a
  // replaced entry from an added duplicate.
  const std::vector<std::string> base = {"HF_HOME=/m", "CUDA_DEVICE_ORDER=FASTEST_FIRST", "X=1"};
  struct Case {
    std::vector<EnginePolicyAction> actions;
    std::string runtime;
    std::vector<std::string> env;
  };
  // Where an action applies, the old CUDA_DEVICE_ORDER goes and the new one is appended at the
  // end, which is why X=1 moves up. A Docker-only action leaves a process launch as it was, and so
  // does a family that does not match. In the last case both actions match, yet one entry results.
  const Case cases[] = {
      {{device_order({"*"}, {K::Docker})}, "docker", {"HF_HOME=/m", "X=1", "CUDA_DEVICE_ORDER=PCI_BUS_ID"}},
      {{device_order({"*"}, {K::Docker})}, "process", base},
      {{device_order({"sglang"}, {K::Docker, K::Process})}, "process", base},
      {{device_order({"org"}, {K::Process}), device_order({"vllm"}, {K::Process})},
       "process",
       {"HF_HOME=/m", "X=1", "CUDA_DEVICE_ORDER=PCI_BUS_ID"}},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, because the actions edit the list in place.
    auto env = base;
    apply_engine_actions(env, c.actions, c.runtime, "vllm", "registry:5000/org/vllm-openai:v1");
    EXPECT_EQ(env, c.env) << c.runtime;
  }
}

TEST(OllamaOverhead, ReservedGigabytesAsBytesOnlyForOllama) {
  const engine::VramClass reserved{24, 1.5};
  // 1.5 GiB is 1.5 * 1073741824 = 1610612736 bytes. The first field of the class, 24, plays no
  // part in the result.
  EXPECT_EQ(ollama_overhead_entry("ollama-server", "ollama/ollama:0.5", reserved), "OLLAMA_GPU_OVERHEAD=1610612736");
  // With an empty engine name the image alone decides, and its upper-case segment still matches.
  EXPECT_EQ(ollama_overhead_entry("", "docker.io/OLLAMA/ollama:0.5", reserved), "OLLAMA_GPU_OVERHEAD=1610612736");
  EXPECT_EQ(ollama_overhead_entry("ollama-server", "ollama/ollama:0.5", std::nullopt), std::nullopt);
  // A reservation of zero gives no entry at all, the same as having no class, rather than an
  // overhead of 0.
  EXPECT_EQ(ollama_overhead_entry("ollama-server", "ollama/ollama:0.5", engine::VramClass{24, 0}), std::nullopt);
  EXPECT_EQ(ollama_overhead_entry("vllm", "vllm/vllm-openai:v0.8.5", reserved), std::nullopt);
  // A reservation whose bytes no 64-bit count holds is refused, never saturated.
  EXPECT_EQ(ollama_overhead_entry("ollama", "ollama/ollama:0.5", engine::VramClass{24, 17179869183.0}),
            "OLLAMA_GPU_OVERHEAD=18446744072635809792");
  // The limit comes from 64 bits: 17179869183 is 2^34 - 1, and times 2^30 bytes that is 2^64 -
  // 2^30, which still fits. One GiB more would be 2^64, one above the largest count. The error
  // names the field and the largest value accepted.
  EXPECT_EQ(ollama_overhead_entry("ollama", "ollama/ollama:0.5", engine::VramClass{24, 1e300}),
            std::unexpected(std::string("vram.reserved_per_gpu_gb 1e+300 is too large for OLLAMA_GPU_OVERHEAD: give at "
                                        "most 17179869183 GiB per GPU")));
}

// The function has no failure result: absent text, text that is not JSON, JSON that is not an
// object and an object without "path" all give /health. Other keys, such as port_source, do not
// change the path.
TEST(HealthPath, FromTheHealthCheckTextOrTheDefault) {
  EXPECT_EQ(engine_health_path(std::nullopt), "/health");
  EXPECT_EQ(engine_health_path(R"({"port": 9000})"), "/health");
  EXPECT_EQ(engine_health_path(R"({"path":"/ready","port_source":"runtime.port"})"), "/ready");
  EXPECT_EQ(engine_health_path("not json"), "/health");
  EXPECT_EQ(engine_health_path("[1]"), "/health");
}

TEST(GgufResolution, PicksTheOneQuantisationOrThePinnedOne) {
  testing::TempDir dir;
  testing::HubFixture hub(dir.path());
  const std::string rev(testing::kRevisionA);
  // Three model files but two quantisations: the two shards of Q4_K_M count as one, listed as
  // m-q4_k_m.gguf. The mmproj file is left out of the count and of the listing.
  hub.add_repo("org/split", rev,
               {{"m-Q4_K_M-00001-of-00002.gguf", "a"},
                {"m-Q4_K_M-00002-of-00002.gguf", "b"},
                {"m-Q8_0.gguf", "c"},
                {"mmproj-f16.gguf", "p"}});
  hub.add_repo("org/one", rev, {{"sub/x-Q4_0.gguf", "a"}, {"config.json", "{}"}});
  hub.add_repo("org/none", rev, {{"config.json", "{}"}});
  // Adds a snapshot without the ref that names it, so the lookup stops before it reaches any file.
  hub.add_snapshot("org/norefs", rev, {{"m.gguf", "a"}});
  hub.add_repo("org/gone", rev, {{"m.gguf", "a"}});
  // The opposite case: the ref stays, but the snapshot it points to is gone.
  std::filesystem::remove_all(hub.repo_dir("org/gone") / "snapshots" / rev);
  // A revision that climbs out of the repository finds a snapshot there.
  hub.add_repo("org/x", rev, {{"evil.gguf", "e"}});

  // Files are looked up under the temporary hub, while the result is written under the container's
  // path. The trailing slash of "/models/" does not show up doubled in the results.
  const auto query = [&](std::string repo, std::optional<std::string> revision, std::optional<std::string> pin) {
    return resolve_gguf_file(GgufQuery{dir.path(), "/models/", std::move(repo), std::move(revision), std::move(pin)});
  };
  const std::string split_dir = "/models/hub/models--org--split/snapshots/" + rev + "/";
  struct Case {
    std::string repo;
    std::optional<std::string> revision;
    std::optional<std::string> pin;
    std::expected<std::string, std::string> result;
  };
  // A pin is compared without regard to case, and pinning any shard yields the first one:
  // 00002-of-00002 gives 00001-of-00002. An empty, unknown or climbing revision falls back to the
  // snapshot the repository's own ref names. Without a pin, two quantisations are an error and one
  // is taken, even from a subdirectory.
  const Case cases[] = {
      {"org/split", std::nullopt, std::nullopt,
       std::unexpected("model org/split stages 2 GGUF quantisations side by side (m-q4_k_m.gguf, m-Q8_0.gguf); pin the "
                       "file to launch on the recipe (gguf_file) or keep a single quantisation")},
      {"org/split", std::nullopt, "m-Q8_0.gguf", split_dir + "m-Q8_0.gguf"},
      {"org/split", rev, "M-Q4_K_M-00002-of-00002.gguf", split_dir + "m-Q4_K_M-00001-of-00002.gguf"},
      {"org/split", std::nullopt, "q2.gguf",
       std::unexpected("model org/split does not stage the pinned GGUF file \"q2.gguf\"; staged: m-q4_k_m.gguf, "
                       "m-Q8_0.gguf")},
      {"org/one", "", std::nullopt, "/models/hub/models--org--one/snapshots/" + rev + "/sub/x-Q4_0.gguf"},
      {"org/none", std::nullopt, std::nullopt,
       std::unexpected(std::string("model org/none has no .gguf file in its staged snapshot — this engine loads a "
                                   "local GGUF file"))},
      {"org/none", std::nullopt, "a.gguf",
       std::unexpected(std::string("model org/none does not stage the pinned GGUF file \"a.gguf\"; staged: none"))},
      {"org/norefs", std::nullopt, std::nullopt,
       std::unexpected(std::string("model org/norefs is not staged (no revision ref)"))},
      {"org/gone", std::nullopt, std::nullopt,
       std::unexpected("model org/gone snapshot " + rev + " is missing from the cache")},
      {"org/one", "../../models--org--x/snapshots/" + rev, std::nullopt,
       "/models/hub/models--org--one/snapshots/" + rev + "/sub/x-Q4_0.gguf"},
      {"org/one", "no-such-revision", std::nullopt,
       "/models/hub/models--org--one/snapshots/" + rev + "/sub/x-Q4_0.gguf"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(query(c.repo, c.revision, c.pin), c.result) << c.repo << " " << c.revision.value_or("-");
}

TEST(EngineAddress, PickedFromTheNamedNetworkAnyNetworkOrTheDefault) {
  using Networks = std::map<std::string, std::string>;
  struct Case {
    std::optional<Networks> networks;
    std::optional<std::string> fallback;
    std::optional<std::string> name;
    std::optional<std::string> picked;
  };
  const Case cases[] = {
      {Networks{{"a", "10.0.0.1"}, {"backend", "10.0.1.2"}}, "172.17.0.2", "backend", "10.0.1.2"},
      {Networks{{"a", "10.0.0.1"}, {"backend", ""}}, "172.17.0.2", "backend", "10.0.0.1"},
      {Networks{{"backend", ""}}, "172.17.0.2", "backend", "172.17.0.2"},
      {Networks{{"only", "10.0.0.9"}}, std::nullopt, std::nullopt, "10.0.0.9"},
      {Networks{{"host", ""}}, "", std::nullopt, std::nullopt},
      {Networks{}, "172.17.0.3", "backend", "172.17.0.3"},
      {std::nullopt, "172.17.0.4", "backend", "172.17.0.4"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(docker::pick_network_address(c.networks, c.fallback, c.name), c.picked) << c.name.value_or("-");
}

TEST(EngineContainerBody, LeavesOutWhatTheRequestDoesNotGive) {
  // Engine name, arguments, environment and GPUs stay unset. The body then has no NetworkMode and
  // no DeviceRequests, while the labels are still written, with empty text for the engine and the
  // GPU ids.
  LaunchRequest request;
  request.name = "recipe-x-1";
  request.image = "img:1";
  request.engine_image = "img:1";
  request.cache_bind = "/h:/c";
  request.port = 8005;
  const auto body = engine_container_body(request, " 10.0.0.1", std::nullopt);
  // Compared as text, so the order of the keys is part of what is checked. The bind address goes
  // in unchanged, leading space included.
  EXPECT_EQ(
      body.dump(),
      R"({"Image":"img:1","Env":[],"ExposedPorts":{"8005/tcp":{}},"Labels":{"com.tolvane.engine-metrics.engine":"",)"
      R"("com.tolvane.engine-metrics.image":"img:1","com.tolvane.engine-metrics.gpu-ids":"",)"
      R"("com.tolvane.engine-metrics.port":"8005"},"Healthcheck":{"Test":["NONE"]},"HostConfig":{"IpcMode":"host",)"
      R"("PortBindings":{"8005/tcp":[{"HostIp":" 10.0.0.1","HostPort":"8005"}]},"Binds":["/h:/c"],)"
      R"("LogConfig":{"Type":"json-file","Config":{"max-size":"10m","max-file":"3"}}}})");
  // 4294967296 is 2^32, one more than 32 bits hold; a narrower type on the way would turn it into
  // 0. The ids become decimal strings in DeviceIDs and one comma-separated label.
  request.gpu_ids = {1, 4294967296};
  const auto with_gpus = engine_container_body(request, "127.0.0.1", "backend");
  EXPECT_EQ(with_gpus["HostConfig"]["NetworkMode"], "backend");
  EXPECT_EQ(with_gpus["HostConfig"]["DeviceRequests"].dump(),
            R"([{"Driver":"","Count":0,"DeviceIDs":["1","4294967296"],"Capabilities":[["gpu"]],"Options":{}}])");
  EXPECT_EQ(with_gpus["Labels"]["com.tolvane.engine-metrics.gpu-ids"], "1,4294967296");
}

}  // namespace
}  // namespace tlvn::engine
