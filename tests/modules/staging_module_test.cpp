// The staging module: its status as the controller sees it in cmd:host_status,
// its dispatch, and the engine runtime rule.
#include "modules/staging/staging_module.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "connection_harness.hpp"
#include "core/build_info.hpp"
#include "core/engine_runtime.hpp"
#include "modules/common/unbuilt_module.hpp"
#include "modules/module_table.hpp"

namespace tlvn::modules {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How the primary cache folder is prepared for a case. The value decides which of two sources
// names the folder, the environment variable or the manifest, and whether the test itself creates
// it; the switch in the status test carries this out.
enum class Primary { Ready, Missing, Unreadable };

// One row of the status test. The expected detail is the prefix followed by the folder's path,
// which differs from run to run and so cannot be written in the table.
struct StatusCase {
  std::string name;
  Primary primary;
  std::string detail_prefix;
};

// Gives GoogleTest a readable form of the parameter. It is found through the namespace of
// StatusCase and has to stay beside it.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StagingStatusThroughTheController : public ::testing::TestWithParam<StatusCase> {};

// cmd:host_status's entry of the staging module, through a real connection.
link::Json staging_entry(link::testkit::ConnectionHarness& h) {
  h.registry_factory = module_registry_factory();
  h.start({.connect_timeout = 5s, .keepalive = 10s});
  EXPECT_TRUE(h.controller.wait_for_texts(2));
  h.controller.send_text(R"({"type":"cmd:host_status","requestId":"hs","payload":{},"timestamp":0})");
  link::Json entry;
  EXPECT_TRUE(h.controller.wait_until([&](const std::vector<testing::ReceivedFrame>& frames) {
    for (const auto& f : frames) {
      const auto j = f.json();
      // The type check skips frames that are not replies, and the object check before it keeps
      // value() from being called on anything else.
      if (!j.is_object() || j.value("type", "") != "worker:command_response") continue;
      if (j["payload"].value("requestId", "") != "hs") continue;
      // A reply without a staging entry leaves entry null, which fails the caller's comparison
      // instead of running into the wait's time limit.
      for (const auto& m : j["payload"]["data"]["modules"])
        if (m["name"] == "staging") entry = m;
      return true;
    }
    return false;
  }));
  h.controller.send_close(1000);
  (void)h.wait();
  return entry;
}

// The module counts as available in all three states, and only the detail tells them apart.
TEST_P(StagingStatusThroughTheController, AvailableWithTheFoldersState) {
  const auto& c = GetParam();
  // Root lists any folder: the unreadable case runs again in a child without root.
  if (c.primary == Primary::Unreadable && ::geteuid() == 0) {
    const auto self = fs::read_symlink("/proc/self/exe");
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The child runs this same binary, filtered down to this one case, under user id 65534. Not
    // being root, it goes past this branch and does the real check.
    const auto r =
        testing::run_process({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", self.string(),
                              std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // The exit code can be 0 with no test run at all, so the line counting one passed test is
    // needed as well.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return;
  }
  ASSERT_TRUE(build_info().has_value());
  link::testkit::ConnectionHarness h;
  fs::path primary = h.dir / "cache";
  switch (c.primary) {
    case Primary::Ready:
      h.env.set("TLVN_CACHE_HOST_PATH", primary.string());
      break;
    case Primary::Missing:
      // A writable cache disk of the manifest is never created by the node.
      testing::write_text(h.dir / "manifest.json",
                          R"({"image":"i","dataRoot":"/d","cacheDisks":[{"hostPath":")" + primary.string() + R"("}]})");
      break;
    case Primary::Unreadable:
      fs::create_directories(primary);
      // No permission bits are left, so a process without root cannot list the folder, even as its
      // owner.
      ASSERT_EQ(::chmod(primary.c_str(), 0), 0);
      h.env.set("TLVN_CACHE_HOST_PATH", primary.string());
      break;
  }
  const auto entry = staging_entry(h);
  // Permissions come back after the worker has ended, so that the folder can be listed and removed
  // again.
  if (c.primary == Primary::Unreadable) ::chmod(primary.c_str(), 0700);
  EXPECT_EQ(entry,
            (link::Json{{"name", "staging"}, {"available", true}, {"detail", c.detail_prefix + primary.string()}}));
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Details, StagingStatusThroughTheController,
                         ::testing::Values(StatusCase{"ready", Primary::Ready, "cache ready: "},
                                           StatusCase{"missing", Primary::Missing, "primary cache dir missing: "},
                                           StatusCase{"unreadable", Primary::Unreadable,
                                                      "primary cache dir not readable: "}),
                         [](const auto& info) { return info.param.name; });

// Drives one command through the handler on a loop of its own, always with an empty payload.
// Nothing runs before io.run(); after it the future holds the result, or the exception that get()
// rethrows.
link::ModuleResult call(StagingModule& module, std::string kind) {
  boost::asio::io_context io;
  auto [sender, receiver] = link::make_outbound_channel(io.get_executor());
  auto ctx = link::make_module_context(io.get_executor(), "node-1", WorkerSettings{}, nullptr, sender);
  auto result =
      boost::asio::co_spawn(io, module.handle(std::move(kind), link::Json::object(), ctx), boost::asio::use_future);
  io.run();
  return result.get();
}

// An unlisted kind and a listed one fail with different errors: the first names a command that
// staging does not own, the second carries the not-built text for its own kind. The trailing space
// shows that kinds are matched without trimming.
TEST(StagingDispatch, UnlistedKindsAreRefusedListedOnesAnsweredUntilBuilt) {
  StagingModule module;
  EXPECT_EQ(module.commands().size(), 19u);
  EXPECT_EQ(module.commands()[4], "cmd:extend_stage_sources");
  const auto unknown = call(module, "cmd:stage_resources ");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "capability unavailable: staging owns no command cmd:stage_resources ");
  for (auto kind : module.commands()) {
    const auto r = call(module, std::string(kind));
    // Asserted first, because the error may be read only from a result that has failed.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), link::ModuleError::other(not_built_yet_text(kind)));
  }
}

// Here io.run() comes back by itself, which it can do only when both tasks end without being
// aborted. A task that sleeps or watches without end would keep this test from returning.
TEST(StagingStart, SpawnsTheTwoConnectionTasks) {
  boost::asio::io_context io;
  auto [sender, receiver] = link::make_outbound_channel(io.get_executor());
  auto ctx = link::make_module_context(io.get_executor(), "node-1", WorkerSettings{}, nullptr, sender);
  StagingModule module;
  auto tasks = module.start(ctx);
  ASSERT_EQ(tasks.size(), 2u);
  io.run();
  for (const auto& t : tasks) EXPECT_TRUE(t.finished());
}

// Case is ignored, but the word must be the whole value: " process" and "proc" both fall back to
// docker, as do an empty and an unset variable.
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

// Equality takes in more than the display text: with the class left out, the same words make a
// different error.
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
