// The staging module: its status as the controller sees it in cmd:host_status,
// its dispatch, the inference pressure and the payload refusals through
// controller frames, and the engine runtime rule.
#include "modules/staging/staging_module.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <set>

#include "../cache/cache_link_support.hpp"
#include "cache/cache_inventory.hpp"
#include "cache/inventory_events.hpp"
#include "connection_harness.hpp"
#include "core/build_info.hpp"
#include "core/engine_runtime.hpp"
#include "engine/inference_traffic_gate.hpp"
#include "engine_launch/process_state.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "modules/module_table.hpp"
#include "support/log_capture.hpp"

namespace tlvn::modules {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The state the primary cache folder is given before the worker starts. Ready and Unreadable name
// the folder through TLVN_CACHE_HOST_PATH, Missing names it through a manifest alone. The switch
// in the status test turns a value into a folder, a mode or a file, so a new value needs a branch
// there as well as a row in the instantiation.
enum class Primary { Ready, Missing, Unreadable };

// One folder state and the detail text it must give. The prefix ends before the path, because the
// path lies in the harness's own folder and is known only once the test runs; the test appends it.
struct StatusCase {
  std::string name;
  Primary primary;
  std::string detail_prefix;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StatusCase. With it a failing case shows its name instead of a dump of the struct's bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StagingStatusThroughTheController : public ::testing::TestWithParam<StatusCase> {};

// cmd:host_status's entry of the staging module, through a real connection.
link::Json staging_entry(link::testkit::ConnectionHarness& h) {
  h.registry_factory = module_registry_factory();
  h.start({.connect_timeout = 5s, .keepalive = 10s});
  // The command is held back until two text frames have come from the worker, so the reply
  // searched for below belongs to a connection that is already up.
  EXPECT_TRUE(h.controller.wait_for_texts(2));
  h.controller.send_text(R"({"type":"cmd:host_status","requestId":"hs","payload":{},"timestamp":0})");
  link::Json entry;
  EXPECT_TRUE(h.controller.wait_until([&](const std::vector<testing::ReceivedFrame>& frames) {
    for (const auto& f : frames) {
      const auto j = f.json();
      // Other frames share this list, so the type is looked at first, and value() is called only
      // on an object.
      if (!j.is_object() || j.value("type", "") != "worker:command_response") continue;
      if (j["payload"].value("requestId", "") != "hs") continue;
      // If no module is named staging, entry stays null and the caller's comparison fails. The
      // search still ends on the reply, so a lost entry shows at once instead of as a timeout.
      for (const auto& m : j["payload"]["data"]["modules"])
        if (m["name"] == "staging") entry = m;
      return true;
    }
    return false;
  }));
  // The connection is closed and waited out before the entry is returned, so the caller may change
  // the folder's mode again without a running worker looking at it.
  h.controller.send_close(1000);
  (void)h.wait();
  return entry;
}

// All three states expect available to be true: the state of the folder shows in the detail text
// alone. The entry is compared as a whole object, so a field added to it fails here too.
TEST_P(StagingStatusThroughTheController, AvailableWithTheFoldersState) {
  const auto& c = GetParam();
  // Root lists any folder: the unreadable case runs again in a child without root.
  if (c.primary == Primary::Unreadable && ::geteuid() == 0) {
    // The link leads to the running test binary, which the child then starts again. The child's
    // user id is 65534, so it passes the root check above and runs the body instead of starting a
    // further child.
    const auto self = fs::read_symlink("/proc/self/exe");
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto r =
        testing::run_process({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", self.string(),
                              std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // A filter that matches nothing can also end with exit code 0, so the output must show that
    // exactly one test ran and passed.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return;
  }
  ASSERT_TRUE(build_info().has_value());
  link::testkit::ConnectionHarness h;
  fs::path primary = h.dir / "cache";
  switch (c.primary) {
    case Primary::Ready:
      // The test makes no folder in this case, yet expects the ready text, so naming the folder by
      // the variable must be enough for it to exist by the time the status is taken.
      h.env.set("TLVN_CACHE_HOST_PATH", primary.string());
      break;
    case Primary::Missing:
      // A writable cache disk of the manifest is never created by the node.
      testing::write_text(h.dir / "manifest.json",
                          R"({"image":"i","dataRoot":"/d","cacheDisks":[{"hostPath":")" + primary.string() + R"("}]})");
      break;
    case Primary::Unreadable:
      fs::create_directories(primary);
      // Mode 0 shuts out even the owner as long as that is not root. The step is asserted because
      // a folder left readable would give the ready text and fail the case for the wrong reason.
      ASSERT_EQ(::chmod(primary.c_str(), 0), 0);
      h.env.set("TLVN_CACHE_HOST_PATH", primary.string());
      break;
  }
  const auto entry = staging_entry(h);
  // The mode goes back only after the status was taken, and before the comparison, so a failed
  // expectation does not leave behind a folder that its owner cannot list or empty.
  if (c.primary == Primary::Unreadable) ::chmod(primary.c_str(), 0700);
  EXPECT_EQ(entry,
            (link::Json{{"name", "staging"}, {"available", true}, {"detail", c.detail_prefix + primary.string()}}));
}

// The last argument makes the case name the suffix of the test name, as in
// AvailableWithTheFoldersState/unreadable. GoogleTest wants such names unique and made of letters,
// digits and underscores, and the filter given to the child is built from them.
INSTANTIATE_TEST_SUITE_P(Details, StagingStatusThroughTheController,
                         ::testing::Values(StatusCase{"ready", Primary::Ready, "cache ready: "},
                                           StatusCase{"missing", Primary::Missing, "primary cache dir missing: "},
                                           StatusCase{"unreadable", Primary::Unreadable,
                                                      "primary cache dir not readable: "}),
                         [](const auto& info) { return info.param.name; });

// Runs one command straight through the module's handler, with no controller or connection. The
// coroutine starts only in io.run(), which returns when the loop has no work left; get() then
// hands over the result or rethrows what the handler threw. Without a payload argument the handler
// gets an empty object.
link::ModuleResult call(StagingModule& module, std::string kind, link::Json payload = link::Json::object()) {
  boost::asio::io_context io;
  auto [sender, receiver] = link::make_outbound_channel(io.get_executor());
  auto ctx = link::make_module_context(io.get_executor(), "node-1", WorkerSettings{}, nullptr, sender);
  auto result =
      boost::asio::co_spawn(io, module.handle(std::move(kind), std::move(payload), ctx), boost::asio::use_future);
  io.run();
  return result.get();
}

TEST(StagingDispatch, UnlistedKindsAreRefusedAndEmptyPayloadsRefusedOrAnswered) {
  StagingModule module;
  // The 19 commands are the 13 that refuse an empty payload, the 4 left out below and the 2
  // answered with an empty result. A command added to the module needs a place in one of these
  // groups.
  EXPECT_EQ(module.commands().size(), 19u);
  // One entry is checked by position, so a change in the order of the list is noticed as well as a
  // change in its length.
  EXPECT_EQ(module.commands()[4], "cmd:extend_stage_sources");
  // The trailing space is deliberate input: a kind has to match exactly, nothing is trimmed, and
  // the refusal repeats the text as it came.
  const auto unknown = call(module, "cmd:stage_resources ");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "capability unavailable: staging owns no command cmd:stage_resources ");
  // Commands whose payload reader must refuse an empty object, since it lacks something they
  // require.
  const std::set<std::string_view> reading = {
      "cmd:stage_resources",      "cmd:cancel_stage_resources",    "cmd:update_stage_limits",
      "cmd:extend_stage_sources", "cmd:update_inference_pressure", "cmd:launch_recipe",
      "cmd:describe_model_files", "cmd:pull_inventory",            "cmd:delete_unowned_model",
      "cmd:delete_cached_model",  "cmd:delete_cached_model_files", "cmd:delete_origin_model",
      "cmd:seed_model_to_origin"};
  // These read the node's own caches: their tests give them a cache of their own.
  const std::set<std::string_view> probing = {"cmd:refresh_cache_status", "cmd:probe_origin",
                                              "cmd:scan_model_caches", "cmd:list_unowned_models"};
  for (auto kind : module.commands()) {
    if (probing.contains(kind)) continue;
    const auto r = call(module, std::string(kind));
    // This one needs nothing from its payload, and a module on which no operation was started
    // answers with an empty list.
    if (kind == "cmd:list_stage_operations") {
      EXPECT_EQ(r, link::ModuleResult(link::Json::parse(R"({"operations":[]})")));
      continue;
    }
    // With nothing to evict the command still succeeds and reports zeros.
    if (kind == "cmd:evict_stale") {
      EXPECT_EQ(r, link::ModuleResult(link::Json::parse(R"({"removed":0,"freedBytes":0})")));
      continue;
    }
    // Asserted, not just expected, because the error is read below and a result that holds a value
    // has none. The set check after it catches a command that refuses but was never sorted into a
    // group.
    ASSERT_FALSE(r) << kind;
    EXPECT_TRUE(reading.contains(kind)) << kind;
    EXPECT_EQ(r.error().kind(), link::ModuleError::Kind::BadPayload) << kind;
  }
}

// Frames to a connection holding the whole module table, and their replies.
class StagingFrames {
 public:
  StagingFrames() {
    h.registry_factory = module_registry_factory();
    h.start({.connect_timeout = 5s, .keepalive = 10s});
    // An ASSERT cannot stand in a constructor, as it returns from the function, so a connection
    // that does not come up is recorded here and the test goes on.
    EXPECT_TRUE(h.controller.wait_for_texts(2));
  }
  // The reply's payload to one frame whose payload is given as text.
  link::Json send(const std::string& kind, const std::string& payload_text) {
    // Ids run s-1, s-2 and so on. The search below goes through earlier replies too, so a repeated
    // id would find the answer to an older frame.
    const std::string id = "s-" + std::to_string(++next_id_);
    // The payload is pasted in as text and never parsed on this side. That lets a duplicate field
    // reach the worker's reader; a Json object would have merged the two before sending.
    h.controller.send_text(R"({"type":")" + kind + R"(","requestId":")" + id + R"(","payload":)" + payload_text +
                           R"(,"timestamp":0})");
    link::Json reply;
    EXPECT_TRUE(h.controller.wait_until([&](const std::vector<testing::ReceivedFrame>& frames) {
      for (const auto& f : frames) {
        const auto j = f.json();
        if (j.is_object() && j.value("type", "") == "worker:command_response" &&
            j["payload"].value("requestId", "") == id) {
          reply = j["payload"];
          return true;
        }
      }
      return false;
    })) << kind
        << " " << payload_text;
    return reply;
  }
  // Folds a reply into one string that a table can hold: "ok: " and the data, or the error text
  // alone. The data is compared as dumped text, so the order of its fields counts too.
  static std::string outcome(const link::Json& reply) {
    if (reply.value("success", false)) return "ok: " + reply["data"].dump();
    return reply.value("error", std::string("no reply"));
  }
  // Returns once the connection is over, so a test may then look at what its end did to the shared
  // state.
  void end() {
    h.controller.send_close(1000);
    (void)h.wait();
  }

  link::testkit::ConnectionHarness h;

 private:
  int next_id_ = 0;
};

TEST(InferencePressureThroughTheController, RepliesAndTheSettingOutlivesOnlyTheControllerMark) {
  StagingFrames frames;
  // The reference is taken from the worker's shared state and is read again after the connection
  // has ended, so frames must stay alive until the last check.
  const auto& pressure = frames.h.state->part<engine::InferenceTrafficGate>().pressure();
  struct Step {
    std::string payload;
    std::string outcome;
  };
  // The mode is matched exactly: "Throttled" with a capital gives strict, and so does throttled
  // with a floor of 0, both with a null floor. An unknown field such as note is ignored, while a
  // missing or doubled active is refused. The order matters, because the checks after the loop
  // read what the last row left behind.
  const std::vector<Step> steps = {
      {R"({"active":true})", R"(ok: {"active":true,"mode":"strict","floorBytesPerSecond":null})"},
      {R"({"active":true,"mode":"Throttled","floorBytesPerSecond":1000000})",
       R"(ok: {"active":true,"mode":"strict","floorBytesPerSecond":null})"},
      {R"({"active":false,"mode":"throttled","floorBytesPerSecond":0})",
       R"(ok: {"active":false,"mode":"strict","floorBytesPerSecond":null})"},
      {R"({"mode":"throttled"})", "bad payload: missing field `active`"},
      {R"({"active":true,"active":false})", "bad payload: duplicate field `active`"},
      {R"({"active":true,"mode":"throttled","floorBytesPerSecond":2500000,"note":"x"})",
       R"(ok: {"active":true,"mode":"throttled","floorBytesPerSecond":2500000})"},
  };
  for (const auto& s : steps)
    EXPECT_EQ(StagingFrames::outcome(frames.send("cmd:update_inference_pressure", s.payload)), s.outcome) << s.payload;
  EXPECT_TRUE(pressure.pressure_pushed.load());
  EXPECT_TRUE(pressure.pressure_active.load());
  EXPECT_EQ(pressure.floor_bytes_per_second.load(), 2'500'000u);

  frames.end();
  // The end of the connection clears only the mark that a controller pushed the setting. The
  // pressure itself and its floor of 2,500,000 stay in force.
  EXPECT_FALSE(pressure.pressure_pushed.load());
  EXPECT_TRUE(pressure.pressure_active.load());
  EXPECT_EQ(pressure.floor_bytes_per_second.load(), 2'500'000u);
}

TEST(StagingPayloadsThroughTheController, RefusedWithTheReadersText) {
  StagingFrames frames;
  // A model that the reader accepts, so that a refused stage_resources row fails on the field the
  // row is about.
  const std::string model = R"({"hfRepo":"org/m","source":"hf","downloadable":true})";
  struct Case {
    std::string kind;
    std::string payload;
    std::string outcome;
  };
  // Unknown fields are treated by command: cancel_stage_resources passes over x,
  // describe_model_files refuses it. In the last row maxBytesPerSecond is null yet present, so the
  // missing field reported is maxConnections.
  const std::vector<Case> cases = {
      {"cmd:launch_recipe", "null", "bad payload: invalid type: null, expected struct LaunchRecipePayload"},
      {"cmd:launch_recipe",
       R"({"name":"r","gpuIds":[0],"engine":{"dockerImage":"i","failurePatterns":[{"id":"Bad","failure_class":"oom","pattern":"x"}]},"model":)" +
           model + "}",
       "bad payload: "},
      {"cmd:stage_resources", R"({"model":)" + model + R"(,"targetStorage":"Primary","operationId":"op"})",
       "bad payload: unknown variant `Primary`, expected `primary` or `shared`"},
      {"cmd:stage_resources",
       R"({"model":)" + model + R"(,"targetStorage":"primary","operationId":"op","operationId":"op"})",
       "bad payload: duplicate field `operationId`"},
      {"cmd:cancel_stage_resources", R"({"operationId":"op","targetStorage":"primary","x":1})",
       R"(ok: {"acknowledged":true,"stopped":true,"found":false,"cleanup":"not_requested"})"},
      {"cmd:cancel_stage_resources", R"({"operationId":"op","targetStorage":"primary","purge":true})",
       "bad payload: repoId is required when purge is true"},
      {"cmd:describe_model_files", R"({"hfRepo":"o/m","revision":"r","x":1})",
       "bad payload: unknown field `x`, expected `hfRepo` or `revision`"},
      {"cmd:describe_model_files", R"({"hfRepo":"o/m/x","revision":"r"})",
       "bad payload: hfRepo must be a complete safe repository id"},
      {"cmd:update_stage_limits", R"({"operationId":"op","maxBytesPerSecond":0,"maxConnections":0})",
       "bad payload: maxBytesPerSecond must be a positive integer or null, and maxConnections must be positive"},
      {"cmd:update_stage_limits", R"({"operationId":"op","maxBytesPerSecond":null})",
       "bad payload: missing field `maxConnections`"},
  };
  for (const auto& c : cases) {
    const auto got = StagingFrames::outcome(frames.send(c.kind, c.payload));
    // A row holding just the prefix leaves the rest of the text open; the other rows are compared
    // in full.
    if (c.outcome == "bad payload: ")
      EXPECT_TRUE(got.starts_with(c.outcome)) << got;
    else
      EXPECT_EQ(got, c.outcome) << c.kind << " " << c.payload;
  }
  frames.end();
}

// In the process runtime the reap of an earlier worker's engines ends before
// the first inventory and the watch; both tasks then run until aborted.
TEST(StagingStart, TheReapComesBeforeTheFirstInventoryAndTheWatchAndTheStatusPassPublishesAtOnce) {
  link::testkit::EnvGuard env;
  // Set before the module starts, since the reap is part of the process runtime.
  env.set("TLVN_ENGINE_RUNTIME", "process");
  testing::TempDir dir;
  const fs::path primary = dir.path() / "primary";
  // The single repository here is the one entry expected in the inventory at the end.
  testing::HubFixture(primary).add_repo("org/m", testing::kRevisionA, {{"config.json", "{}"}});
  testing::CacheLink link(testing::write_cache_manifest(dir.path(), primary));
  link.ctx->runtime_dir = dir.path() / "run";
  // A state file left by another worker: its token differs from this worker's own, which is how
  // the rewrite can be seen later.
  engine::PersistedProcessState earlier;
  earlier.supervisor_pid = 77;
  earlier.supervisor_instance_token = "77:1";
  testing::write_file(engine::process_state_file_name(link.ctx->runtime_dir), engine::encode_process_state(earlier));
  testing::LogCapture logs(true);

  StagingModule module;
  auto tasks = module.start(link.ctx);
  ASSERT_EQ(tasks.size(), 2u);
  // The status report is there before the manual clock has moved, so the status pass does not wait
  // for the reap.
  EXPECT_TRUE(link.run_until([&] { return cache::cache_report_snapshot(*link.ctx->state).has_value(); }));
  // The reap waits out its grace period on the clock: nothing else has happened yet.
  link.run_until([] { return false; }, 200ms);
  EXPECT_EQ(cache::build_cache_inventory_snapshot(*link.ctx->state).digest, "");
  EXPECT_EQ(logs.count("watching primary model hub"), 0u);
  // This step ends the grace period of the reap; only then may the watcher log its line and the
  // inventory be filled.
  link.clock->advance(500ms);
  ASSERT_TRUE(link.run_until([&] { return logs.count("watching primary model hub") > 0; })) << logs.all();
  EXPECT_EQ(cache::build_cache_inventory_snapshot(*link.ctx->state).entries.size(), 1u);
  const auto state = engine::parse_process_state(testing::read_text(engine::process_state_file_name(link.ctx->runtime_dir)));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->supervisor_instance_token, engine::worker_instance_token()) << "the reap rewrote the state";

  EXPECT_FALSE(tasks[0].finished()) << "the watcher runs on";
  EXPECT_FALSE(tasks[1].finished()) << "the status pass sleeps until its next round";
  // abort() is followed by more turns of the loop, because a task counts as finished only after
  // its coroutine has wound down there.
  for (const auto& t : tasks) t.abort();
  EXPECT_TRUE(link.run_until([&] { return tasks[0].finished() && tasks[1].finished(); }));
}

// The value is compared as a whole and without regard to case. A leading space, a part of the
// word, an empty or unset variable and a byte that is not valid UTF-8 all give docker.
TEST(EngineRuntime, ProcessOnlyForThatWordInAnyCase) {
  link::testkit::EnvGuard env;
  const std::vector<std::pair<std::optional<std::string>, std::string_view>> cases = {
      {"PROCESS", "process"}, {"process", "process"},   {"Process", "process"},
      {" process", "docker"}, {"proc", "docker"},       {"docker", "docker"},
      {"", "docker"},         {std::nullopt, "docker"}, {"\xff", "docker"}};
  for (const auto& [value, runtime] : cases) {
    env.set("TLVN_ENGINE_RUNTIME", value);
    EXPECT_EQ(selected_engine_runtime(), runtime) << value.value_or("<unset>");
  }
}

// The class travels beside the text and never shows in it. Two errors with the same text differ
// when just one has a class, so comparing texts alone would miss the difference.
TEST(ModuleErrorKinds, AFailureWithAClassShowsItsTextAlone) {
  const auto e = link::ModuleError::other_with_class("weights verification failed", 3);
  EXPECT_EQ(e.display(), "weights verification failed");
  EXPECT_EQ(e.failure_class(), 3);
  EXPECT_EQ(e.kind(), link::ModuleError::Kind::OtherWithClass);
  EXPECT_FALSE(link::ModuleError::other("x").failure_class());
  EXPECT_NE(e, link::ModuleError::other("weights verification failed"));
}

}  // namespace
}  // namespace tlvn::modules
