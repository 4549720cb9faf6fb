// The led module's dispatch and payload checks, its LED program fallback (a
// real shell script) and its refresh, with simulated boards behind it.
#include "modules/led/led_module.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <sstream>
#include <thread>
#include <fmt/format.h>

#include "core/build_info.hpp"
#include "fake_clock/manual_clock.hpp"
#include "fake_gpu_backend/recording_gpu_backend.hpp"
#include "link/commands/module_context.hpp"
#include "sim_i2c/chip_models.hpp"
#include "sim_i2c/sim_i2c.hpp"
#include "support/test_support.hpp"
#include "sysfs_fixture/sysfs_fixture.hpp"

namespace tlvn::modules {
namespace {

namespace asio = boost::asio;
using link::Json;

// GPUs 0 and 1 carry ENE chips on buses 60 and 61.
struct LedRig {
  // Declared first, so the folder is removed last, after the fixture and the module that work
  // inside it.
  testing::TempDir dir;
  testing::SysfsFixture fx{dir / "sys"};
  // The platform opens its buses through this object's opener, so transfers reach the simulated
  // chips and can be counted.
  std::shared_ptr<testing::SimI2c> sim = testing::SimI2c::create();
  std::shared_ptr<testing::RecordingGpuBackend> gpu = std::make_shared<testing::RecordingGpuBackend>();
  // Rooted at the same "sys" folder that the fixture fills. The module lives as long as the rig,
  // so a locate set by one command is still known to the next.
  LedModule module{rgb::LedState{rgb::RgbPlatform{dir / "sys", sim->opener()}}};

  LedRig() {
    // OpenSSL's first use (the state file's temporary name) on a pool thread
    // would leave per-thread memory behind: the daemon uses it on the main thread first.
    EXPECT_TRUE(build_info().has_value());
    std::vector<gpu::GpuInventoryEntry> inventory;
    // For n = 1 this gives the function 0000:61:00.0 below the bridge 0000:60:02.0, with I2C
    // adapter 61 under it and a chip at address 0x67. The module has to find its way from a GPU
    // index to that bus through these links.
    for (unsigned n = 0; n < 2; ++n) {
      const std::string bdf = fmt::format("0000:6{}:00.0", n);
      const std::string dev = fmt::format("pci0000:60/0000:60:0{}.0/{}", n + 1, bdf);
      fx.add_pci_function(dev, {"0x10de\n", "0x2684\n", "0x1043\n", "0x889c\n"});
      fx.add_adapter(60 + n, dev);
      sim->attach(60 + n, 0x67, std::make_shared<testing::EneChip>("AUMA0-E6K5-0104", 3));
      // The inventory spells the bus id with more leading zeros than sysfs does, so the two cannot
      // be matched as plain text.
      inventory.push_back({.index = n,
                           .name = "NVIDIA GeForce RTX 4090",
                           .pci_bus_id = "0000000" + bdf,
                           .gpu_uuid = fmt::format("GPU-{}", n),
                           .gpu_uuid_kind = "physical",
                           .vendor = "NVIDIA"});
    }
    // A GPU without a PCI address: known by its index, but with no board that could be found. It
    // serves the refusal in the payload table and the third entry in the refresh diagnostics.
    inventory.push_back({.index = 7, .name = "x", .pci_bus_id = std::nullopt, .vendor = "NVIDIA"});
    gpu->set_inventory(inventory);
  }

  // Each command gets its own io_context and module context, while the module and its LED state
  // are shared. Returns once the coroutine has ended.
  link::ModuleResult run(std::string kind, Json payload) {
    asio::io_context io;
    auto fut = asio::co_spawn(io, module.handle(std::move(kind), std::move(payload), context(io)), asio::use_future);
    io.run();
    return fut.get();
  }
  // Makes a context as the program would, then points it at the rig's manifest. The receiver is
  // dropped on return, as these tests look at replies and not at events.
  std::shared_ptr<const link::ModuleContext> context(asio::io_context& io) {
    auto [sender, receiver] = link::make_outbound_channel(io.get_executor());
    auto ctx = link::make_module_context(io.get_executor(), "node-1", WorkerSettings{}, gpu, sender);
    // The factory returns a pointer to const; the path and the clock are put in here, before any
    // command sees the context.
    auto mutable_ctx = std::const_pointer_cast<link::ModuleContext>(ctx);
    mutable_ctx->manifest_path = dir / "manifest.json";
    if (clock) mutable_ctx->clock = clock;
    return ctx;
  }
  // Empty unless a test sets it before the call; the context then keeps the clock it was made
  // with.
  ClockPtr clock;
  // Marks a success with "ok: ", so a payload that is accepted by mistake cannot match an expected
  // error.
  std::string error_of(const Json& payload) {
    auto r = run("cmd:host_led", payload);
    return r ? "ok: " + r->dump() : r.error().display();
  }
  // Overwrites the manifest. The module notices a change between two commands, so a test can
  // switch programs without a new rig.
  void manifest_with_led_binary(const std::string& program) {
    testing::write_text(dir / "manifest.json",
                        Json{{"image", ""}, {"dataRoot", "/data"}, {"ledBinary", program}}.dump());
  }
};

// The payload is kept as JSON text, so that number forms such as 1.0 and 4294967296 reach the
// module just as a parser would deliver them.
struct PayloadCase {
  std::string name;
  std::string payload;
  std::string error;
};
// GoogleTest finds this by the argument's type and prints the row's name in place of the raw bytes
// of the struct.
void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }

class LedPayloads : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(LedPayloads, AreRefusedWithTheirText) {
  LedRig rig;
  EXPECT_EQ(rig.error_of(Json::parse(GetParam().payload)), GetParam().error);
  // The rig is new for each row, so zero also covers the building of the module: nothing talks to
  // a chip before a command is accepted.
  EXPECT_EQ(rig.sim->transfer_count(), 0u) << "a refused payload touches no board";
}

// The message ends with what was found: None for an intent that is missing or not text,
// Some("Locate") for a text that is not known. Case matters.
const std::string kIntent = R"(bad payload: intent must be "locate", "clear" or "effect", got )";
// With n = 33 the indices run from 0 to 32, all different, so the row can fail on the count alone.
// Most of them are unknown to the rig, which shows that the count is checked before the GPUs are
// looked up.
std::string many_indices(int n) {
  Json a = Json::array();
  for (int i = 0; i < n; ++i) a.push_back(i);
  return Json{{"intent", "effect_batch"}, {"gpuIndices", a}, {"effect", "off"}}.dump();
}

// Some rows mark an exact border. 4294967296 does not fit in 32 bits and is invalid, while
// 4294967295 fits and is merely unknown. A color or restoreEffect of null counts as present. In
// the batch [0,5] GPU 0 exists, yet no board may be touched, so all indices are checked before the
// first write. The row names become test names and may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Module, LedPayloads,
    ::testing::Values(
        PayloadCase{"array", "[]", "bad payload: missing or invalid gpuIndex"},
        PayloadCase{"null", "null", "bad payload: missing or invalid gpuIndex"},
        PayloadCase{"text", R"("x")", "bad payload: missing or invalid gpuIndex"},
        PayloadCase{"too_large", R"({"intent":"clear","gpuIndex":4294967296})",
                    "bad payload: missing or invalid gpuIndex"},
        PayloadCase{"negative", R"({"intent":"clear","gpuIndex":-1})", "bad payload: missing or invalid gpuIndex"},
        PayloadCase{"fraction", R"({"intent":"clear","gpuIndex":1.0})", "bad payload: missing or invalid gpuIndex"},
        PayloadCase{"no_intent", R"({"gpuIndex":0})", kIntent + "None"},
        PayloadCase{"intent_case", R"({"gpuIndex":0,"intent":"Locate"})", kIntent + "Some(\"Locate\")"},
        PayloadCase{"intent_not_text", R"({"gpuIndex":0,"intent":3})", kIntent + "None"},
        PayloadCase{"largest_index_unknown", R"({"gpuIndex":4294967295,"intent":"locate"})",
                    "bad payload: unknown GPU index 4294967295"},
        PayloadCase{"clear_with_color", R"({"gpuIndex":0,"intent":"clear","color":null})",
                    "bad payload: locate color is fixed to static 80%-white"},
        PayloadCase{"restore_null", R"({"gpuIndex":0,"intent":"locate","restoreEffect":null})",
                    "bad payload: missing or invalid effect"},
        PayloadCase{"restore_on_effect", R"({"gpuIndex":0,"intent":"effect","effect":"off","restoreEffect":{}})",
                    "bad payload: restoreEffect is only valid for locate"},
        PayloadCase{"no_pci_address", R"({"gpuIndex":7,"intent":"effect","effect":"off"})",
                    "GPU 7 has no usable PCI bus id"},
        PayloadCase{"batch_missing", R"({"intent":"effect_batch","gpuIndex":0})",
                    "bad payload: missing or invalid gpuIndices"},
        PayloadCase{"batch_empty", R"({"intent":"effect_batch","gpuIndices":[]})",
                    "bad payload: gpuIndices must contain between 1 and 32 GPUs"},
        PayloadCase{"batch_33", many_indices(33), "bad payload: gpuIndices must contain between 1 and 32 GPUs"},
        PayloadCase{"batch_repeat", R"({"intent":"effect_batch","gpuIndices":[3,3]})",
                    "bad payload: gpuIndices must not contain duplicates"},
        PayloadCase{"batch_text", R"({"intent":"effect_batch","gpuIndices":[3,"4"]})",
                    "bad payload: invalid GPU index in gpuIndices"},
        PayloadCase{"batch_second_unknown", R"({"intent":"effect_batch","gpuIndices":[0,5],"effect":"off"})",
                    "bad payload: unknown GPU index 5"}),
    [](const auto& info) { return info.param.name; });

TEST(LedModule, EffectLocateClearAndBatchReachTheBoards) {
  LedRig rig;
  auto effect = rig.run("cmd:host_led", Json::parse(R"({"gpuIndex":1,"intent":"effect","effect":"off"})"));
  ASSERT_TRUE(effect) << effect.error().display();
  EXPECT_EQ((*effect)["chip"], "ENE-6K5xx");
  auto locate = rig.run("cmd:host_led", Json::parse(R"({"gpuIndex":0,"intent":"locate"})"));
  ASSERT_TRUE(locate) << locate.error().display();
  // White at 80 percent: 0.8 * 255 = 204, which is cc in each channel.
  EXPECT_EQ((*locate)["color"], "cccccc");
  auto clear = rig.run("cmd:host_led", Json::parse(R"({"gpuIndex":0,"intent":"clear"})"));
  ASSERT_TRUE(clear);
  // Compared as text, so the order of the keys is pinned as well as their values.
  EXPECT_EQ(clear->dump(), R"({"ok":true,"gpuIndex":0,"intent":"clear"})");
  // A batch takes its GPUs from gpuIndices; the malformed gpuIndex and color beside it must not
  // cause a refusal.
  auto batch = rig.run("cmd:host_led", Json::parse(R"({"intent":"effect_batch","gpuIndices":[1,0],"effect":"static",)"
                                                   R"("colors":["ff0000"],"gpuIndex":"ignored","color":1})"));
  ASSERT_TRUE(batch);
  // Results follow the order of the request, so GPU 1 comes first.
  EXPECT_EQ((*batch)["results"][0]["gpuIndex"], 1);
  EXPECT_EQ((*batch)["results"][1]["ok"], true);

  // The payload is not even an object: a refresh pays no attention to what it is sent.
  auto refreshed = rig.run("cmd:host_led_refresh", Json::parse(R"([1,2])"));
  ASSERT_TRUE(refreshed);
  EXPECT_EQ((*refreshed)["ok"], true);
  EXPECT_EQ((*refreshed)["controllableGpus"].dump(), "[0,1]");
  EXPECT_EQ((*refreshed)["activeLocateGpus"].dump(), "[]");
  // GPU 7 gets a diagnostic although it cannot be controlled, hence three entries for two
  // controllable GPUs.
  EXPECT_EQ((*refreshed)["gpuDiagnostics"].size(), 3u);
}

// The manifest's LED program: allowed arguments, exit status, signals, output
// and the environment without the handover's variables.
TEST(LedModule, TheFallbackRunsTheManifestProgramWithoutAShell) {
  LedRig rig;
  const auto script = rig.dir / "led.sh";
  const auto seen = rig.dir / "seen";
  // The script leaves its arguments, joined by bars, and its TLVN_ variables in `seen`. It then
  // writes one line to each stream, with a byte on stderr that is not valid UTF-8. The first
  // argument chooses how it ends: status 3, death by SIGKILL, or a normal exit.
  testing::write_text(script, "#!/bin/sh\nprintf '%s|' \"$@\" > " + seen.string() + "\nenv | grep '^TLVN_' >> " +
                                  seen.string() +
                                  "\necho out; printf 'bad \\377\\n' >&2\n"
                                  "case \"$1\" in exit3) exit 3;; kill) kill -9 $$;; esac\n");
  ::chmod(script.c_str(), 0755);
  EXPECT_TRUE(rig.error_of(Json::parse(R"({"args":["a"]})")).starts_with("cannot read manifest: "));
  // A name made of blanks counts as no program at all.
  rig.manifest_with_led_binary("   ");
  EXPECT_EQ(rig.error_of(Json::parse(R"({"args":["a"]})")),
            "capability unavailable: no ledBinary configured in the manifest");
  rig.manifest_with_led_binary(script.string());

  ::setenv("TLVN_HANDOVER_TOKEN", "secret", 1);
  ::setenv("TLVN_HANDOVER_GENERATION", "4", 1);
  ::setenv("TLVN_KEEP_ME", "1", 1);
  // The first argument shows punctuation that is allowed. The number 7 is not text and is dropped
  // without an error, as the arguments recorded below show.
  auto ran = rig.run("cmd:host_led", Json::parse(R"({"args":["Az09#,-.=_", 7, "x"]})"));
  ::unsetenv("TLVN_HANDOVER_TOKEN");
  ::unsetenv("TLVN_HANDOVER_GENERATION");
  ::unsetenv("TLVN_KEEP_ME");
  ASSERT_TRUE(ran) << ran.error().display();
  // The stray byte 0xFF comes back as U+FFFD, which is EF BF BD in UTF-8, so the reply stays valid
  // JSON text.
  EXPECT_EQ(ran->dump(), "{\"ok\":true,\"code\":0,\"stdout\":\"out\\n\",\"stderr\":\"bad \xEF\xBF\xBD\\n\"}");
  const auto args_and_env = testing::read_text(seen);
  EXPECT_TRUE(args_and_env.starts_with("Az09#,-.=_|x|")) << args_and_env;
  // The program inherits the environment apart from the handover variables; a sweep of everything
  // that begins with TLVN_ would fail here.
  EXPECT_NE(args_and_env.find("TLVN_KEEP_ME=1"), std::string::npos) << args_and_env;
  EXPECT_EQ(args_and_env.find("TLVN_HANDOVER_"), std::string::npos) << args_and_env;

  // A space, an empty argument, and a long run of an allowed letter: length is limited as well as
  // the characters, under the same message.
  for (const char* refused : {R"({"args":["a b"]})", R"({"args":[""]})",
                              R"({"args":["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"]})"}) {
    // The file is left from the run before; with it gone, its absence afterwards proves that the
    // program was not started.
    std::filesystem::remove(seen);
    EXPECT_EQ(rig.error_of(Json::parse(refused)), "bad payload: led argument contains characters that are not allowed");
    EXPECT_FALSE(std::filesystem::exists(seen)) << refused;
  }
  // A program that ran and failed is still a successful reply; the failure shows in `ok` and
  // `code`.
  auto three = rig.run("cmd:host_led", Json::parse(R"({"args":["exit3"]})"));
  ASSERT_TRUE(three);
  EXPECT_EQ((*three)["ok"], false);
  EXPECT_EQ((*three)["code"], 3);
  auto killed = rig.run("cmd:host_led", Json::parse(R"({"args":["kill"]})"));
  ASSERT_TRUE(killed);
  EXPECT_EQ((*killed)["ok"], false);
  // Death by a signal leaves no exit status, so the code is null instead of an invented number.
  EXPECT_TRUE((*killed)["code"].is_null());
  auto with_intent = rig.run("cmd:host_led", Json::parse(R"({"args":["kill"],"intent":"clear","gpuIndex":0})"));
  ASSERT_TRUE(with_intent);
  EXPECT_EQ((*with_intent)["note"], "no active locate") << "args beside an intent are ignored";

  rig.manifest_with_led_binary((rig.dir / "missing").string());
  EXPECT_EQ(rig.error_of(Json::parse(R"({"args":[]})")),
            "failed to exec led binary: No such file or directory (os error 2)");
}

// Processes of the group `pgid` that still run (zombies do not).
int live_group_members(pid_t pgid) {
  // Counts from /proc because the group's members need not be children of this process, so they
  // cannot be waited for here.
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Entries that are not processes have no readable stat line, and a process may vanish between
    // the listing and the read; both are passed over.
    if (!std::getline(stat, line)) continue;
    // The command name stands in parentheses and may itself hold spaces or a closing one, so the
    // fields are counted from the last. In "12 (a) b) S 1 12" the rest starts at "S 1 12": state,
    // parent, group.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z') ++n;
  }
  return n;
}

// VmHWM is the highest resident size so far, in KiB. The conversion skips the blanks after the
// label and stops before the unit. Returns -1 when the entry is missing.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// A program that prints 100 MiB: its reply keeps the last 64 KiB of the
// output; one that then never ends is killed with its whole group once its
// time (reached through the clock) is up.
TEST(LedModule, TheFallbackProgramsOutputAndTimeAreBounded) {
  LedRig rig;
  // Shared with the context, so the time limit passes when the test advances it and not while the
  // output is being read.
  auto clock = std::make_shared<testing::ManualClock>();
  rig.clock = clock;
  const auto script = rig.dir / "chatty.sh";
  const auto group = rig.dir / "group";
  const auto printed = rig.dir / "printed";
  // Writes its pid, which the test uses as the group id, then 104857600 bytes of x and an END.
  // With "hang" it creates `printed` once all output is written, then waits on a background sleep,
  // so the group has more than one process to kill.
  testing::write_text(script, "#!/bin/sh\necho $$ > " + group.string() +
                                  "\nhead -c 104857600 /dev/zero | tr '\\0' x\necho END\necho done >&2\n"
                                  "[ \"$1\" = hang ] || exit 0\ntouch " +
                                  printed.string() + "\nsleep 100000 &\nwait\n");
  ::chmod(script.c_str(), 0755);
  rig.manifest_with_led_binary(script.string());
  // Writing 5 here makes Linux reset the peak resident size to the current one. Otherwise an
  // earlier, higher peak could hide what this test uses.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long rss_before = peak_rss_kib();

  auto whole = rig.run("cmd:host_led", Json::parse(R"({"args":["exit"]})"));
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_EQ((*whole)["code"], 0);
  const auto out = (*whole)["stdout"].get<std::string>();
  // Exactly 65536 bytes are kept: 65532 of the x's and the four of "END\n", so it is the front
  // that is thrown away.
  EXPECT_EQ(out.size(), 64u * 1024);
  EXPECT_TRUE(out.ends_with("xxxxEND\n"));
  EXPECT_EQ((*whole)["stderr"], "done\n");

  // Done by hand instead of through run(), which would block until the program ends. Here the loop
  // runs on a second thread while the test watches and moves the clock.
  asio::io_context io;
  auto fut = asio::co_spawn(io, rig.module.handle("cmd:host_led", Json::parse(R"({"args":["hang"]})"), rig.context(io)),
                            asio::use_future);
  std::thread runner([&] { io.run(); });
  // Waits for the marker, so the program has written everything and is idle before time is moved.
  const bool hanging = testing::eventually([&] { return std::filesystem::exists(printed); }, std::chrono::seconds(60));
  EXPECT_TRUE(hanging);
  const pid_t pgid = std::stoi(testing::read_text(group));
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "ends only when the time is up";
  // Reaches the limit at once, with no real minute spent.
  clock->advance(std::chrono::seconds(60));
  // If the limit did not work, the test kills the group itself; otherwise the join below would
  // wait on the sleep for more than a day.
  if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the program outlived its time";
    ::kill(-pgid, SIGKILL);
  }
  runner.join();
  auto hung = fut.get();
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().display(), "led binary did not finish within 60 seconds; its process group was killed");
  // Polled, because killed processes need a moment to disappear after the reply.
  EXPECT_TRUE(testing::eventually([&] { return live_group_members(pgid) == 0; }, std::chrono::seconds(10)))
      << "the group is gone";
  // In KiB, so the margin is 32 MiB against two runs of 100 MiB each; buffering even one of them
  // whole would exceed it.
  EXPECT_LT(peak_rss_kib() - rss_before, 32 * 1024) << "200 MiB of output never sat in memory";
}

// Which locate the status offers depends on who runs the worker: root drives
// the boards itself; anyone else only through the manifest's LED program.
// The non-root rows run in a child that gives up root for good.
TEST(LedModule, TheStatusFollowsWhoRunsTheWorker) {
  LedRig rig;
  // Declared before the context, whose channel is bound to its executor, so it also outlives it.
  asio::io_context io;
  const auto ctx = rig.context(io);
  // Asks for the status in a child process, since root cannot be taken back once given up. With
  // `root` true the child keeps the user of the test process, so that row expects the tests to run
  // as root.
  const auto status_as = [&](bool root) {
    return testing::output_of_child(
        [&] {
          const auto s = rig.module.status(*ctx);
          return (s.available ? "available: " : "unavailable: ") + s.detail;
        },
        !root);
  };
  // The unprivileged child must be able to read the manifest.
  std::filesystem::permissions(rig.dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                   std::filesystem::perms::others_exec);
  // The word appears twice because the detail text itself begins with it, after the prefix added
  // above.
  EXPECT_EQ(status_as(false), "unavailable: unavailable: no native i2c RGB locate and no ledBinary configured");
  // The test never creates this program: the status goes by what the manifest says.
  rig.manifest_with_led_binary("/usr/local/bin/led");
  ::chmod((rig.dir / "manifest.json").c_str(), 0644);
  EXPECT_EQ(status_as(false), "available: manifest ledBinary fallback (native i2c locate unavailable)");
  // The same manifest is still in place, so for root the native way wins over a configured
  // program.
  EXPECT_EQ(status_as(true), "available: native i2c RGB locate (ENE/MSI/Gigabyte/EVGA/PNY/Galax/Colorful)");
}

}  // namespace
}  // namespace tlvn::modules
