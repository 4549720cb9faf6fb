// The recipe launch with a scripted engine runtime: the request it builds,
// the port search and its retries, the registrations, the reply, the served
// model from the stand-in engine, the early failures, and the activity end
// record on every way out past the payload checks.
#include <gtest/gtest.h>
#include <atomic>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cache/cache_repositories.hpp"
#include "cache/eviction_advice.hpp"
#include "engine/engine_metrics.hpp"
#include "engine/inference_traffic_gate.hpp"
#include "engine_launch/process_runtime.hpp"
#include "engine_launch/recipe_launch.hpp"
#include "engine_launch/workload_census.hpp"
#include "fake_clock/fake_clock.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "launch_support.hpp"
#include "modules/staging/launch_command.hpp"

// Runs the recipe launch command to its end on a local io_context and checks the reply, the
// requests handed to the runtime and what is left in the command state. LaunchBench holds what a
// launch needs (cache folder, manifest, fake clock, state) and passes the command a factory that
// makes a ScriptedRuntime, so a test decides what each engine start returns. The requests land in
// the bench's `seen` list and the activity payloads are drained from the outbound channel once the
// loop has stopped. Tests needing overlapping launches, a real listening process or control over
// the reply's receipt build their own factory or command around the same recipe. The exact port
// numbers expected hold only where the host's ports from 8001 up are free.
extern char** environ;

namespace tlvn::engine {
namespace {

using namespace std::chrono_literals;
using link::Json;
using testing::ScopedEnv;

// Milliseconds: engine names end in this clock's reading, so a name can be checked to the last
// digit.
constexpr std::int64_t kStart = 1'700'000'000'000;

// A runtime named "process" (no Docker needed) whose answers the test scripts.
class ScriptedRuntime final : public EngineRuntime {
 public:
  using Script = std::function<LaunchOutcome(const LaunchRequest&, int attempt)>;
  // With `discarded`, the engines it is told to end are counted there.
  explicit ScriptedRuntime(Script script, std::vector<LaunchRequest>* seen, std::shared_ptr<std::atomic<int>> discarded = {})
      : script_(std::move(script)), seen_(seen), discarded_(std::move(discarded)) {}
  // An empty function means there is nothing to end. The returned coroutine reads `discarded` from
  // its closure, not from its own frame, so the closure has to live until the coroutine has
  // finished.
  [[nodiscard]] std::function<boost::asio::awaitable<void>()> discard(const std::string&) const override {
    if (!discarded_) return {};
    return [discarded = discarded_]() -> boost::asio::awaitable<void> {
      ++*discarded;
      co_return;
    };
  }
  [[nodiscard]] std::string_view name() const override { return "process"; }
  boost::asio::awaitable<LaunchOutcome> launch(LaunchRequest request,
                                               std::shared_ptr<const link::ModuleContext>) override {
    // The request is recorded before the script runs, so the first one gets attempt 0. The list
    // belongs to the bench, so the attempt number goes on counting over several launches of one
    // bench.
    seen_->push_back(request);
    co_return script_(request, static_cast<int>(seen_->size()) - 1);
  }

 private:
  Script script_;
  // Not owned: the list must outlive the runtime, which the launch creates and destroys by itself.
  std::vector<LaunchRequest>* seen_;
  std::shared_ptr<std::atomic<int>> discarded_;
};

struct LaunchBench {
  testing::TempDir dir;
  // Built from `dir`, so it has to stay declared after it.
  testing::HubFixture hub{dir / "cache"};
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>(kStart);
  // The image the node claims to run. It equals the recipe's dockerImage; a recipe asking for
  // another one is refused as an engine mismatch.
  ScopedEnv digest{"TLVN_ENGINE_IMAGE_DIGEST", "img:v0.26.0"};
  std::vector<LaunchRequest> seen;
  // The node's command state, shared by every launch of one bench: what the
  // launches leave behind, as one worker's would.
  CommandStatePtr state = std::make_shared<CommandState>();

  LaunchBench() {
    hub.add_repo("org/model", testing::kRevisionA, {{"config.json", "{}"}});
    hub.add_repo("org/gguf", testing::kRevisionA, {{"a-Q4_0.gguf", "a"}, {"b-Q8_0.gguf", "b"}});
    manifest(dir / "cache");
  }
  // Rewrites the manifest with one cache disk, seen as /models from inside a container. A test may
  // call it again before launching to point the node at another folder, even one that does not
  // exist.
  void manifest(const std::filesystem::path& cache) const {
    testing::write_text(dir / "manifest.json",
                        Json{{"image", "i"},
                             {"dataRoot", "/d"},
                             {"cacheDisks", {{{"hostPath", cache.string()}, {"containerPath", "/models"}}}}}
                            .dump());
  }
  // Each odd value feeds a check: 4294967296 is 2^32 and does not fit a 32-bit GPU index,
  // processCommand has stray blanks, fixedArgs ends in a comment line, and CUDA_DEVICE_ORDER is
  // set by argsMap but overridden by an engine action. healthCheck and argsMap are JSON kept as
  // text, so a test changing them must assign a string.
  static Json recipe() {
    return Json::parse(R"({
      "name": "recipe-llama", "gpuIds": [0, 1, 4294967296],
      "engine": {"name": "vllm", "dockerImage": "img:v0.26.0", "processCommand": " serve  --x ",
                 "healthCheck": "{\"path\":\"/ready\",\"port_source\":\"runtime.port\"}",
                 "argsMap": "{\"model\":{\"flag\":\"--model\",\"source\":\"model.hfRepo\"},\"port\":{\"flag\":\"--port\",\"source\":\"runtime.port\"},\"tp\":{\"flag\":\"--tensor-parallel-size\",\"source\":\"gpu.count\"},\"order\":{\"flag\":\"env:CUDA_DEVICE_ORDER\",\"source\":\"fixed\",\"value\":\"FASTEST_FIRST\"},\"v1\":{\"flag\":\"env:VLLM_USE_V1\",\"source\":\"fixed\",\"value\":0}}"},
      "model": {"hfRepo": "org/model", "source": "hf", "downloadable": true},
      "fixedArgs": "--enforce-eager\n# note\n",
      "engineActions": [{"type": "cuda_device_order", "value": "pci_bus_id", "engine_families": ["vllm"], "runtimes": ["process"]}],
      "vram": {"physical_per_gpu_gb": 80, "reserved_per_gpu_gb": 4}
    })");
  }

  struct Outcome {
    link::ModuleResult result;
    std::vector<Json> activity;  // worker:activity payloads, in order
  };
  // Without a script the runtime is the one the settings select.
  // A command's context on `io`, its frames going to `sender`.
  std::shared_ptr<link::ModuleContext> context(boost::asio::io_context& io, link::OutboundSender sender) const {
    auto ctx = std::make_shared<link::ModuleContext>();
    ctx->node_id = "node-1";
    ctx->manifest_path = dir / "manifest.json";
    ctx->runtime_dir = dir / "run";
    ctx->outbound = std::move(sender);
    ctx->executor = io.get_executor();
    ctx->clock = clock;
    // The state is shared, not made anew, so a second launch on the bench meets the ports, locks
    // and registrations the first one left.
    ctx->state = state;
    return ctx;
  }

  Outcome launch(Json payload, ScriptedRuntime::Script script) {
    boost::asio::io_context io;
    auto [sender, receiver] = link::make_outbound_channel(io.get_executor());
    const auto ctx = context(io, sender);
    auto* seen_ptr = &seen;
    EngineRuntimeFactory factory;
    // An empty script leaves the factory empty too, and the command then picks its runtime from
    // the environment.
    if (script)
      factory = [script = std::move(script), seen_ptr]() -> std::expected<std::unique_ptr<EngineRuntime>, std::string> {
        return std::make_unique<ScriptedRuntime>(script, seen_ptr);
      };
    auto done = boost::asio::co_spawn(
        io, modules::launch_recipe_command(link::CommandPayload(std::move(payload)), ctx, factory),
        boost::asio::use_future);
    // Returns only when no work is left, so the future is ready and the channel can be drained
    // afterwards without waiting.
    io.run();
    Outcome out{done.get(), {}};
    while (auto m = receiver.try_receive()) {
      if (m->type == "worker:activity") out.activity.push_back(m->payload);
    }
    return out;
  }
};

// Folds success and failure into one string, so a launch that succeeds by mistake shows its reply
// in the failed comparison.
std::string outcome_text(const link::ModuleResult& r) {
  return r ? "ok: " + link::compact_json(*r) : r.error().display();
}

TEST(RecipeLaunchPorts, ConflictMovesTheSearchOnAndTheRequestIsBuiltAfresh) {
  LaunchBench bench;
  // With the id cleared first, an entry for w-1 found below can only come from this launch.
  bench.state->part<engine::EngineMetricsRegistry>().forget("w-1");
  const auto out = bench.launch(LaunchBench::recipe(), [&](const LaunchRequest&, int attempt) -> LaunchOutcome {
    if (attempt == 0) {
      // Moving the clock between attempts shows that the name is made again for the retry: its
      // ending goes from 000 to 007. A request merely patched with a new port would keep the old
      // name.
      bench.clock->advance(7ms);
      return std::unexpected(EngineLaunchError::port_conflict());
    }
    return LaunchResult{"w-1", "127.0.0.1"};
  });
  ASSERT_TRUE(out.result) << out.result.error().display();
  ASSERT_EQ(bench.seen.size(), 2u);
  const auto& first = bench.seen[0];
  const auto& second = bench.seen[1];
  EXPECT_EQ(first.port, 8001);
  EXPECT_EQ(first.name, "recipe-llama-1700000000000");
  EXPECT_EQ(second.port, 8002);
  EXPECT_EQ(second.name, "recipe-llama-1700000000007");
  // Compared as text, so the order of the keys counts as well. The workload id doubles as the
  // container id, and servedModelName is null because the test puts no engine behind port 8002 to
  // ask.
  EXPECT_EQ(
      link::compact_json(*out.result),
      R"({"workloadId":"w-1","dockerContainerId":"w-1","apiPort":8002,"servedModelName":null,"engineHost":"127.0.0.1"})");

  const auto cache = (bench.dir / "cache").string();
  // The whole struct is compared, so a field not set here must still have its default value in the
  // request.
  LaunchRequest want;
  want.name = second.name;
  want.engine = "vllm";
  want.engine_image = "img:v0.26.0";
  want.image = "img:v0.26.0";
  want.gpu_ids = {0, 1, 4294967296};
  // The fixed FASTEST_FIRST is gone and the action's pci_bus_id appears in upper case. VLLM_USE_V1
  // shows a numeric 0 turned into text instead of being taken as unset.
  want.env = {"HF_HOME=/models", "HF_HUB_OFFLINE=1", "TRANSFORMERS_OFFLINE=1", "VLLM_USE_V1=0",
              "CUDA_DEVICE_ORDER=PCI_BUS_ID"};
  // All three gpuIds count towards the parallel size, the oversized one included. The port is the
  // retry's 8002, and the "# note" line of fixedArgs is dropped.
  want.args = {"--model", "org/model", "--port", "8002", "--tensor-parallel-size", "3", "--enforce-eager"};
  want.command = {"serve", "--x"};
  want.cache_bind = cache + ":/models";
  want.health_path = "/ready";
  want.health_timeout = 600s;
  want.port = 8002;
  EXPECT_EQ(second, want);

  EXPECT_EQ(bench.state->part<engine::InferenceTrafficGate>().lookup_engine_host(8002), "127.0.0.1");
  bool registered = false;
  for (const auto& t : bench.state->part<engine::EngineMetricsRegistry>().snapshot()) {
    if (t.workload_id != "w-1") continue;
    registered = true;
    // The registry takes 32-bit indices, so 4294967296 is left out here although the request keeps
    // it; it must not wrap round to a second 0.
    EXPECT_EQ(t.gpu_indices, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(t.port, 8002);
    EXPECT_EQ(t.profile, engine::EngineMetricsProfile::VllmV0_26);
  }
  EXPECT_TRUE(registered);
  // The model's check against its weights, then the "launching" record and
  // the end record, both without an activity.
  ASSERT_EQ(out.activity.size(), 3u);
  EXPECT_EQ(out.activity[0]["activity"]["detail"], "verifying weights") << out.activity[0].dump();
  for (std::size_t i = 1; i < out.activity.size(); ++i)
    EXPECT_EQ(out.activity[i].dump(), R"({"nodeId":"node-1","activity":null})");
}

// One first try and 20 retries, each a port further on: 8001 + 20 = 8021. After that the conflict
// itself becomes the launch's error.
TEST(RecipeLaunchPorts, TwentyOneConflictsEndTheLaunch) {
  LaunchBench bench;
  const auto out = bench.launch(LaunchBench::recipe(), [](const LaunchRequest&, int) -> LaunchOutcome {
    return std::unexpected(EngineLaunchError::port_conflict());
  });
  EXPECT_EQ(outcome_text(out.result), "host port conflict");
  ASSERT_EQ(bench.seen.size(), 21u);
  EXPECT_EQ(bench.seen.back().port, 8021);
  EXPECT_EQ(out.activity.size(), 3u);
}

TEST(RecipeLaunchPorts, NoFreePortAmongTheThousandSearched) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // The test holds 1000 listening sockets at once, more than a common soft limit of 1024 leaves
  // comfortable room for. The soft limit can be raised only up to the hard one, and the new value
  // stays for the rest of the process.
  if (limit.rlim_cur < 2048) {
    limit.rlim_cur = std::min<rlim_t>(4096, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  boost::asio::io_context io;
  // Keeps the acceptors open until the launch is over; a closed one would give its port back to
  // the search.
  std::vector<boost::asio::ip::tcp::acceptor> taken;
  // 8001 to 9000 inclusive is the full range of 1000 ports the search covers. One left free would
  // be enough for the launch to succeed.
  for (unsigned port = 8001; port <= 9000; ++port) {
    boost::asio::ip::tcp::acceptor a(io);
    boost::system::error_code ec;
    // Address reuse as the launch's probe has it, so connections of earlier
    // tests still in TIME_WAIT do not keep a port from being taken here.
    (void)a.open(boost::asio::ip::tcp::v4(), ec);
    if (!ec) (void)a.set_option(boost::asio::socket_base::reuse_address(true), ec);
    if (!ec) (void)a.bind({boost::asio::ip::address_v4::any(), static_cast<std::uint16_t>(port)}, ec);
    // On Linux two sockets with address reuse may both bind a port while neither listens, so it is
    // the listen that makes the port count as taken.
    if (!ec) (void)a.listen(1, ec);
    // Each step runs only if the one before it worked, so `ec` still holds the first error. A port
    // in use by another program, or a descriptor limit still too low, skips the test instead of
    // failing it.
    if (ec) GTEST_SKIP() << "port " << port << " is not free here: " << ec.message();
    taken.push_back(std::move(a));
  }
  LaunchBench bench;
  const auto out = bench.launch(LaunchBench::recipe(), [](const LaunchRequest&, int) -> LaunchOutcome {
    return LaunchResult{"never", "127.0.0.1"};
  });
  EXPECT_EQ(outcome_text(out.result), "no free host port available");
  // The search gave up before any request reached the runtime.
  EXPECT_TRUE(bench.seen.empty());
  EXPECT_EQ(out.activity.size(), 3u);
}

// A runtime whose launches all wait until `together` of them are in flight:
// each engine binds its port only after every launch has chosen one.
class TogetherRuntime final : public EngineRuntime {
 public:
  // At least `together` launches must reach the runtime over the same `ports` list, or those
  // already waiting never return and the io_context never runs dry.
  TogetherRuntime(std::shared_ptr<std::vector<std::uint16_t>> ports, std::size_t together)
      : ports_(std::move(ports)), together_(together) {}
  [[nodiscard]] std::string_view name() const override { return "process"; }
  boost::asio::awaitable<LaunchOutcome> launch(LaunchRequest request,
                                               std::shared_ptr<const link::ModuleContext>) override {
    ports_->push_back(request.port);
    // Waiting on a timer hands the thread back to the io_context, which lets the other launch run
    // up to this point. Both run on that one thread, so the shared list needs no lock.
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    while (ports_->size() < together_) {
      pause.expires_after(5ms);
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    // The id carries the port, so a reply or table entry paired with the wrong engine shows up at
    // once.
    co_return LaunchResult{"w-" + std::to_string(request.port), "127.0.0.1"};
  }

 private:
  std::shared_ptr<std::vector<std::uint16_t>> ports_;
  std::size_t together_;
};

TEST(RecipeLaunchPorts, LaunchesInFlightNeverShareAPortAndEachEndpointNamesItsOwnEngine) {
  LaunchBench bench;
  boost::asio::io_context io;
  auto [sender, receiver] = link::make_outbound_channel(io.get_executor());
  // Both commands get this same context, and with it the same port leases and endpoint table; with
  // separate states neither could see the other's choice.
  auto ctx = std::make_shared<link::ModuleContext>();
  ctx->node_id = "node-1";
  ctx->manifest_path = bench.dir / "manifest.json";
  ctx->runtime_dir = bench.dir / "run";
  ctx->outbound = sender;
  ctx->executor = io.get_executor();
  ctx->clock = bench.clock;
  auto ports = std::make_shared<std::vector<std::uint16_t>>();
  const EngineRuntimeFactory factory = [ports]() -> std::expected<std::unique_ptr<EngineRuntime>, std::string> {
    return std::make_unique<TogetherRuntime>(ports, 2);
  };
  auto first = boost::asio::co_spawn(
      io, modules::launch_recipe_command(link::CommandPayload(LaunchBench::recipe()), ctx, factory),
      boost::asio::use_future);
  auto second = boost::asio::co_spawn(
      io, modules::launch_recipe_command(link::CommandPayload(LaunchBench::recipe()), ctx, factory),
      boost::asio::use_future);
  io.run();
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(ports->size(), 2u);
  EXPECT_NE((*ports)[0], (*ports)[1]);
  for (const auto& reply : {*a, *b}) {
    const std::uint16_t port = reply["apiPort"];
    EXPECT_EQ(reply["workloadId"], "w-" + std::to_string(port));
    EXPECT_EQ(ctx->state->part<engine::InferenceTrafficGate>().endpoints_snapshot().at(port).container_id, reply["workloadId"]);
  }
  // Held ports come back when their launch ends; the table's stay taken.
  const auto next = lease_free_host_port(ctx->state->part<HostPortLeases>(), ctx->state->part<InferenceTrafficGate>(), 8001);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->port(), std::max((*ports)[0], (*ports)[1]) + 1);
  // `next` is still in scope and holds its port, so the same search now ends one higher, 8004 in
  // that example.
  const auto another = lease_free_host_port(ctx->state->part<HostPortLeases>(), ctx->state->part<InferenceTrafficGate>(), 8001);
  ASSERT_TRUE(another);
  EXPECT_EQ(another->port(), next->port() + 1);
}

TEST(RecipeLaunch, FailuresKeepTheirTextsAndEndTheActivityPastThePayloadChecks) {
  struct Case {
    std::string what;
    std::function<void(Json&, LaunchBench&)> change;
    std::string error;
    // Tells how far the launch got: 0 when the payload is refused, 1 when the args map or cache
    // folder is missing, 2 when the image differs, 3 when choosing the model file or starting the
    // engine fails.
    std::size_t activity;  // activity records sent
  };
  // A map that is an array, a plain string or absent altogether gives the same text.
  const std::string missing_args = "Engine \"vllm\" is missing args_map configuration.";
  const std::vector<Case> cases = {
      {"not a recipe", [](Json& p, LaunchBench&) { p.erase("name"); }, "bad payload: missing field `name`", 0},
      {"args map []", [](Json& p, LaunchBench&) { p["engine"]["argsMap"] = "[]"; }, missing_args, 1},
      {"args map text", [](Json& p, LaunchBench&) { p["engine"]["argsMap"] = "\"--model x\""; }, missing_args, 1},
      {"no args map", [](Json& p, LaunchBench&) { p["engine"].erase("argsMap"); }, missing_args, 1},
      {"no cache folder", [](Json&, LaunchBench& b) { b.manifest(b.dir / "nowhere"); },
       "Models cache \"" + std::string() + "\" does not exist. Configure a cache folder on the controller.", 1},
      {"baked image differs", [](Json& p, LaunchBench&) { p["engine"]["dockerImage"] = "img:v0.8.5"; },
       "engine mismatch: baked=img:v0.26.0, requested=img:v0.8.5", 2},
      {"two quantisations",
       [](Json& p, LaunchBench&) {
         // The repository holds two quantisations and model.localFile needs a single file, so
         // without a pin the launch has to refuse.
         p["model"]["hfRepo"] = "org/gguf";
         p["engine"]["argsMap"] = R"({"m":{"flag":"--model","source":"model.localFile"}})";
       },
       "model org/gguf stages 2 GGUF quantisations side by side (a-Q4_0.gguf, b-Q8_0.gguf); pin the file to launch "
       "on the recipe (gguf_file) or keep a single quantisation",
       3},
      {"runtime failure", [](Json&, LaunchBench&) {}, "engine exited (code 1)", 3},
  };
  for (const auto& c : cases) {
    // A fresh bench for each case, since a case may rewrite the manifest.
    LaunchBench bench;
    auto payload = LaunchBench::recipe();
    c.change(payload, bench);
    std::string error = c.error;
    // The folder's path exists only once this bench has made its temporary directory, so the
    // table's text is replaced here.
    if (c.what == "no cache folder")
      error = "Models cache \"" + (bench.dir / "nowhere").string() +
              "\" does not exist. Configure a cache folder on the controller.";
    // This script always fails, so a case meant to stop earlier would show the runtime's text if
    // it got through to the engine start.
    const auto out = bench.launch(payload, [](const LaunchRequest&, int) -> LaunchOutcome {
      return std::unexpected(EngineLaunchError::failed("engine exited (code 1)"));
    });
    EXPECT_EQ(outcome_text(out.result), error) << c.what;
    EXPECT_EQ(out.activity.size(), c.activity) << c.what;
  }
}

TEST(RecipeLaunch, PinnedGgufFileReachesTheEngineArguments) {
  LaunchBench bench;
  auto payload = LaunchBench::recipe();
  payload["model"] =
      Json{{"hfRepo", "org/gguf"}, {"source", "hf"}, {"downloadable", true}, {"ggufFile", "b-Q8_0.gguf"}};
  // Replaces the whole map, so no port or parallel size flag is expected among the arguments, only
  // the model file and the fixed argument.
  payload["engine"]["argsMap"] = R"({"m":{"flag":"--model","source":"model.localFile"}})";
  const auto out = bench.launch(payload, [](const LaunchRequest&, int) -> LaunchOutcome {
    return LaunchResult{"w-2", "127.0.0.1"};
  });
  ASSERT_TRUE(out.result) << out.result.error().display();
  ASSERT_EQ(bench.seen.size(), 1u);
  // The process runtime reads the file where the host sees it.
  EXPECT_EQ(bench.seen[0].args,
            (std::vector<std::string>{"--model",
                                      (bench.dir / "cache").string() + "/hub/models--org--gguf/snapshots/" +
                                          std::string(testing::kRevisionA) + "/b-Q8_0.gguf",
                                      "--enforce-eager"}));
}

TEST(RecipeLaunch, ProcessRuntimeNeedsItsCommandAndSpawnsIt) {
  LaunchBench bench;
  // Written with a capital on purpose: the setting selects the process runtime in this spelling
  // too.
  const ScopedEnv runtime("TLVN_ENGINE_RUNTIME", "Process");
  {
    // A command of blanks counts as missing. This is found one activity record earlier than the
    // failed spawn below, hence 2 records here and 3 there.
    const ScopedEnv command("TLVN_PROCESS_ENGINE_COMMAND", "  ");
    const auto out = bench.launch(LaunchBench::recipe(), nullptr);
    EXPECT_EQ(outcome_text(out.result), "TLVN_PROCESS_ENGINE_COMMAND is required for process runtime");
    EXPECT_EQ(out.activity.size(), 2u);
  }
  const ScopedEnv command("TLVN_PROCESS_ENGINE_COMMAND", "/nonexistent/vllm serve");
  const auto out = bench.launch(LaunchBench::recipe(), nullptr);
  EXPECT_EQ(outcome_text(out.result), "spawn engine process: No such file or directory (os error 2)");
  EXPECT_EQ(out.activity.size(), 3u);
}

// From its model's staging until its engine exists (the image staging and
// the engine's creation lie between), a launch's model counts as in use in
// the census an eviction consults; once the launch is over, whichever way it
// ended, it no longer does. The claim is the one both evictions make.
TEST(RecipeLaunch, TheModelIsInUseForEvictionUntilTheEngineExists) {
  LaunchBench bench;
  const ScopedEnv runtime("TLVN_ENGINE_RUNTIME", "process");
  bench.state->part<engine::EngineMetricsRegistry>().forget("w-census");
  const std::filesystem::path repo = bench.hub.repo_dir("org/model");
  // Does what an eviction does: takes the census, then tries to claim the repository. It is also
  // called from inside a running launch, so it uses an io_context of its own and finishes before
  // it returns. The claim is a local and is gone on return, ahead of the next launch.
  const auto claim_now = [&]() -> std::string {
    boost::asio::io_context io;
    auto ctx = std::make_shared<link::ModuleContext>();
    ctx->state = bench.state;
    auto taking = boost::asio::co_spawn(io, take_deletion_census(ctx), boost::asio::use_future);
    io.run();
    const auto census = taking.get();
    if (!census) return census.error().display();
    struct stat st {};
    if (::stat(repo.c_str(), &st) != 0) return "no repository";
    // The modification time and identity are read from the folder just before the claim, so the
    // entry describes the repository as it stands now.
    const cache::CacheRepoEntry victim{"models--org--model", repo, 0, static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                       cache::identity_of(st)};
    const auto claim = cache::claim_eviction_victim(bench.state->part<ModelTargetLockRegistry>(), victim, *census);
    return claim ? "claimed" : std::string(claim.error());
  };
  // Both rounds share one bench, so an in-use mark left by the successful launch would also show
  // in the failing one.
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failed launch" : "launched");
    std::string in_window;
    const auto out = bench.launch(LaunchBench::recipe(), [&](const LaunchRequest&, int) -> LaunchOutcome {
      // The script runs inside the runtime's launch, when the model is staged but no engine has
      // been reported yet, which is the window under test.
      in_window = claim_now();
      if (fails) return std::unexpected(EngineLaunchError::failed("engine exited"));
      return LaunchResult{"w-census", "127.0.0.1"};
    });
    EXPECT_EQ(in_window, "a running workload uses it");
    EXPECT_EQ(static_cast<bool>(out.result), !fails) << outcome_text(out.result);
    EXPECT_EQ(claim_now(), "claimed");
  }
  bench.state->part<engine::EngineMetricsRegistry>().forget("w-census");
}

// The stand-in engine on the host, on the port the launch chose.
class HostStandIn {
 public:
  HostStandIn(std::uint16_t port, const std::string& models) {
    std::vector<std::string> args = {TLVN_ENGINE_STAND_IN, "--port", std::to_string(port), "--models", models};
    std::vector<char*> argv;
    // Pointers are taken only once `args` is complete, as growing the vector could move the
    // strings. posix_spawn needs the closing null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // The spawn returns before the child listens, so this tries a new connection until one is
    // accepted, for up to 10 seconds.
    ready_ = testing::eventually(
        [&] {
          boost::asio::io_context io;
          boost::asio::ip::tcp::socket s(io);
          boost::system::error_code ec;
          (void)s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
          return !ec;
        },
        10s);
  }
  ~HostStandIn() {
    // This guard matters: kill with -1 would signal every process the user may signal, and with 0
    // the test's own process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  [[nodiscard]] bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST(RecipeLaunch, ServedModelNameFromTheEngineOrNull) {
  for (const std::string models : {"org/served-model", "404", "garbage"}) {
    LaunchBench bench;
    // Declared outside the script so that the engine is still alive when the launch asks it for
    // its model after the runtime has returned. It is started in the script because the port is
    // known only there.
    std::optional<HostStandIn> engine;
    const auto out = bench.launch(LaunchBench::recipe(), [&](const LaunchRequest& r, int) -> LaunchOutcome {
      engine.emplace(r.port, models);
      if (!engine->ready()) return std::unexpected(EngineLaunchError::failed("stand-in did not listen"));
      return LaunchResult{"w-3", "127.0.0.1"};
    });
    ASSERT_TRUE(out.result) << out.result.error().display();
    // An engine that gives no usable name does not fail the launch; the field is simply null.
    EXPECT_EQ((*out.result)["servedModelName"], models == "org/served-model" ? Json(models) : Json(nullptr)) << models;
  }
}

// The launched engine is in the launch's custody until the reply naming it is
// written: a reply written settles it; a reply dropped unwritten (the command
// cut short once the launch was done, the link gone) has the engine ended,
// since the controller never learns its id.
TEST(RecipeLaunch, TheEngineIsEndedWhenItsReplyIsNeverWritten) {
  for (const bool written : {true, false}) {
    SCOPED_TRACE(written ? "reply written" : "reply dropped");
    LaunchBench bench;
    const auto discarded = std::make_shared<std::atomic<int>>(0);
    boost::asio::io_context io;
    auto [sender, receiver] = link::make_outbound_channel(io.get_executor());
    const auto ctx = bench.context(io, sender);
    auto* seen = &bench.seen;
    EngineRuntimeFactory factory = [seen, discarded]() -> std::expected<std::unique_ptr<EngineRuntime>, std::string> {
      return std::make_unique<ScriptedRuntime>(
          [](const LaunchRequest&, int) -> LaunchOutcome { return LaunchResult{"w-9", "127.0.0.1"}; }, seen,
          discarded);
    };
    link::CommandPayload payload(LaunchBench::recipe());
    payload.receipt = std::make_shared<link::ReplyReceipt>();
    // A second handle on the receipt, as the payload is moved into the command before the receipt
    // is used.
    const auto receipt = payload.receipt;
    bool asked = false;
    // As the router and the writer do: the reply is built, then written (the
    // receipt rings) or dropped, and the receipt let go either way.
    const auto command = [&]() -> boost::asio::awaitable<link::ModuleResult> {
      auto launch = modules::launch_recipe_command(std::move(payload), ctx, factory);
      auto result = co_await std::move(launch);
      // The launch must have put its signal on the receipt by the time its result is ready;
      // otherwise it could not learn what became of the reply.
      asked = receipt->written != nullptr;
      if (written && receipt->written) receipt->written->notify();
      // Letting go without a notify is how a dropped reply looks to the launch, and it sets off
      // the engine's end.
      receipt->written.reset();
      co_return result;
    };
    auto done = boost::asio::co_spawn(io, command(), boost::asio::use_future);
    // Runs on past the command's result until the discard has finished too, so the counter read
    // below is final.
    io.run();
    const auto result = done.get();
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ((*result)["workloadId"], "w-9");
    EXPECT_TRUE(asked) << "the launch asks to hear of the reply's write";
    // A count of exactly 1 also rules out ending the engine twice.
    EXPECT_EQ(discarded->load(), written ? 0 : 1);
  }
}

}  // namespace
}  // namespace tlvn::engine
