// The signed self-update of the built worker (the build with the test update
// key) from a temporary copy in a private mount namespace: the refusals in
// their order, every source of the new executable, and the restart onto it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "enrolled_worker/enrolled_worker.hpp"
#include "handover_harness/handover_rig.hpp"
#include "support/notify_listener.hpp"
#include "util/digest.hpp"
#include "util/env.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace tlvn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testing::AdoptedProcess;
using testing::BuildServer;
using testing::file_sha256;
using testing::flock_holders;
using testing::read_text;
using testing::record_at;
using testing::script_handover_controller;
using testing::sign_worker_build;
using testing::sign_worker_file;
using testing::UpdatingNode;
using testing::TempDir;
using testing::write_text;

constexpr const char* kUpdateMarkerInside = "/var/lib/tolvane/workerd-update.json";

TEST(SelfUpdateE2e, RefusalsComeInTheirOrder) {
  UpdatingNode n;
  // Data gateway on (the default) under systemd without a notification socket.
  ASSERT_TRUE(n.start({"INVOCATION_ID=e2e"})) << n.node.log();
  const fs::path lock = n.node.node().host_path("/run/lock/tolvane-worker.lock");
  const std::string holder = read_text(lock);

  // A live handover (this test process is its old process).
  fs::create_directories(n.runtime);
  const std::string stat = read_text("/proc/self/stat");
  const auto fields = stat.substr(stat.rfind(") ") + 2);
  std::istringstream split(fields);
  std::string field;
  for (int i = 0; i <= 19; ++i) split >> field;
  Json record = {{"generation", std::string(32, 'a')},
                 {"token", std::string(64, 'b')},
                 {"expectedArtifactSha256", std::string(64, 'c')},
                 {"oldPid", ::getpid()},
                 {"oldStartTicks", std::stoull(field)},
                 {"replacementPid", nullptr},
                 {"replacementStartTicks", nullptr},
                 {"gatewayPort", 8302},
                 {"oldGatewayPort", 8300},
                 {"activeStreams", 0},
                 {"systemdBarrierFailures", 0},
                 {"createdAtMs", 1},
                 {"expiresAtMs", 2},
                 {"state", "claimed"}};
  write_text(n.runtime / "worker-handover.json", record.dump());
  write_text(lock, "1\n");
  EXPECT_EQ(n.update(Json::object())["error"], "a worker self-update handover is already active");

  fs::remove(n.runtime / "worker-handover.json");
  EXPECT_EQ(n.update(Json::object())["error"],
            "self-update is refused until this worker owns the kernel singleton lock");

  write_text(lock, holder);
  EXPECT_EQ(n.update(Json::object())["error"],
            "systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all");
  EXPECT_EQ(file_sha256(n.exe), n.old_digest);
}

TEST(SelfUpdateE2e, SourcesVersionCheckAndTheRestartOntoTheNewBuild) {
  UpdatingNode n;
  BuildServer files;
  ASSERT_TRUE(n.start({"TLVN_DATA_GATEWAY=off", "TLVN_CONTROLLER_RELEASE_URL=" + files.url("rel")})) << n.node.log();

  // A second update while the first one still downloads is refused at once.
  {
    // Takes the connection and never answers: the download lasts until it goes.
    std::optional<testing::SilentListener> silent;
    silent.emplace();
    const std::string slow_url = "http://127.0.0.1:" + std::to_string(silent->port()) + "/tolvane-worker";
    n.node.controller().send_json(
        {{"type", "cmd:host_update"}, {"requestId", "slow"}, {"payload", {{"url", slow_url}}}, {"timestamp", 0}});
    ASSERT_TRUE(testing::eventually([&] { return silent->accepted() > 0; }, 60s)) << n.node.log();
    EXPECT_EQ(n.update(Json::object())["error"], "a worker self-update is already being prepared");
    silent.reset();
    ASSERT_TRUE(n.node.controller().wait_until(
        [](const auto& frames) {
          for (const auto& f : frames) {
            const auto j = f.json();
            if (j.is_object() && j.value("type", "") == "worker:command_response" &&
                j["payload"].value("requestId", "") == "slow") {
              return j["payload"].value("success", true) == false;
            }
          }
          return false;
        },
        60s));
  }

  // Every source serves the same candidate, each signed as a build of its
  // own, so the version check names the source that was used.
  const std::string candidate = "#!/bin/sh\n# a candidate build\nexit 0\n";
  files.put("a", candidate);
  files.put("a.minisig", sign_worker_build(candidate, n.build('a')));
  files.put("b", candidate);
  files.put("b.minisig", sign_worker_build(candidate, n.build('b')));
  files.put("c", candidate);
  files.put("c.minisig", sign_worker_build(candidate, n.build('0')));
  files.put("d", candidate);
  files.put("d-signature", sign_worker_build(candidate, n.build('d')));
  const fs::path staged = n.node.dir() / "staged";
  fs::create_directories(staged);
  write_text(staged / "new", candidate);
  write_text(staged / "new.minisig", sign_worker_build(candidate, n.build('e')));
  fs::create_directories(n.runtime);

  struct Case {
    const char* name;
    Json payload;
    std::function<void()> setup;
    char signed_commit;
  };
  const std::string sig_c = sign_worker_build(candidate, n.build('c'));
  const std::vector<Case> cases = {
      {"url over binary", {{"url", files.url("a")}, {"binary", (staged / "new").string()}}, {}, 'a'},
      {"binaryUrl without url", {{"binaryUrl", files.url("b")}, {"url", 7}}, {}, 'b'},
      {"inline signature", {{"url", files.url("c")}, {"signature", sig_c}}, {}, 'c'},
      {"signatureUrl", {{"url", files.url("d")}, {"signatureUrl", files.url("d-signature")}}, {}, 'd'},
      {"staged files named in the payload",
       {{"binary", (staged / "new").string()}, {"signaturePath", (staged / "new.minisig").string()}},
       {},
       'e'},
      {"staged defaults", Json::object(),
       [&] {
         write_text(n.runtime / "tolvane-worker.incoming", candidate);
         write_text(n.runtime / "tolvane-worker.incoming.minisig", sign_worker_build(candidate, n.build('f')));
       },
       'f'},
      {"release endpoint when only one staged file exists", Json::object(),
       [&] {
         fs::remove(n.runtime / "tolvane-worker.incoming.minisig");
         files.put("rel/tolvane-worker", candidate);
         files.put("rel/tolvane-worker.minisig", sign_worker_build(candidate, n.build('9')));
       },
       '9'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setup) c.setup();
    Json payload = c.payload;
    payload["version"] = "20000101000000-requested";
    const auto reply = n.update(payload);
    EXPECT_EQ(reply["error"],
              "signed worker build " + n.build(c.signed_commit) + " is not the requested 20000101000000-requested")
        << reply.dump();
  }
  EXPECT_EQ(file_sha256(n.exe), n.old_digest) << "nothing was installed";
  EXPECT_TRUE(fs::exists(staged / "new")) << "a refused update leaves staged files";

  // A version that is not a text is not compared: the update installs and
  // the process ends with 70 so that the service manager starts it again.
  // Staged, as a URL download of the sanitized build would pass the size cap.
  const fs::path next = n.node.dir() / "next";
  n.write_next_build(next);
  const std::string new_digest = file_sha256(next);
  write_text(n.node.dir() / "next.minisig", sign_worker_file(next, n.build('a')));
  const auto done = n.node.command(
      "cmd:host_update",
      {{"binary", next.string()}, {"signaturePath", (n.node.dir() / "next.minisig").string()}, {"version", 5}}, 300s);
  ASSERT_EQ(done["success"], true) << done.dump() << n.node.log();
  EXPECT_EQ(done["data"], (Json{{"ok", true}, {"handover", false}, {"restart", true}, {"version", n.build('a')}}));
  EXPECT_EQ(n.node.wait_exit(60s), 70) << n.node.log();
  EXPECT_EQ(file_sha256(n.exe), new_digest);
  // The old build waits at the install's ready name, where a crash loop
  // finds it, until the new build's start settles it as the backup.
  EXPECT_EQ(file_sha256(n.exe.parent_path() / ".tlvn.tolvane-worker.bak.ready"), n.old_digest);
  const auto marker = Json::parse(read_text(n.node.node().host_path(kUpdateMarkerInside)));
  EXPECT_EQ(marker["state"], "fresh");
  EXPECT_EQ(marker["version"], n.build('a'));

  // Started again, it runs the new bytes, with the old build as its backup.
  ASSERT_TRUE(n.start({"TLVN_DATA_GATEWAY=off"})) << n.node.log();
  ASSERT_TRUE(n.node.wait_for_frames("worker:register", 2)) << n.node.log();
  const auto registers = n.node.payloads("worker:register");
  EXPECT_EQ(registers.back()["buildInfo"]["artifactSha256"], new_digest) << registers.back().dump();
  EXPECT_EQ(file_sha256(fs::path(n.exe.string() + ".bak")), n.old_digest);
  EXPECT_EQ(testing::names_in(n.exe.parent_path()), (std::vector<std::string>{"tolvane-worker", "tolvane-worker.bak"}));
  EXPECT_FALSE(fs::exists(n.node.node().host_path("/var/lib/tolvane/.workerd-update.json.previous")));
}

// Without a configured or announced release endpoint the node fetches from
// its controller's own host, whose certificate chains to the node's pinned
// controller CA (a private one here) and which asks for the node's client
// certificate: the link's trust, not the system's roots.
TEST(SelfUpdateE2e, DefaultReleaseEndpointIsTheControllerUnderItsPinnedCa) {
  UpdatingNode n;
  const std::string candidate = "#!/bin/sh\n# a candidate build\nexit 0\n";
  const std::string signature = sign_worker_build(candidate, n.build('7'));
  auto serve = [](std::string body) {
    return [body](const testing::HttpRequestRecord&) {
      return testing::HttpReply{.status = 200, .body = body, .content_type = "application/octet-stream"};
    };
  };
  n.node.controller().on_http("GET", "/api/releases/tolvane-worker", serve(candidate));
  n.node.controller().on_http("GET", "/api/releases/tolvane-worker.minisig", serve(signature));
  ASSERT_TRUE(n.start({"TLVN_DATA_GATEWAY=off"})) << n.node.log();

  // A version other than the signed one stops the update after the download
  // and the signature check, before anything is installed.
  const auto reply = n.update({{"version", "20000101000000-requested"}});
  EXPECT_EQ(reply["error"], "signed worker build " + n.build('7') + " is not the requested 20000101000000-requested")
      << reply.dump() << n.node.log();
  std::vector<std::string> fetched;
  for (const auto& r : n.node.controller().http_requests()) {
    if (r.path.starts_with("/api/")) fetched.push_back(r.method + " " + r.path);
  }
  EXPECT_EQ(fetched, (std::vector<std::string>{"GET /api/releases/tolvane-worker",
                                               "GET /api/releases/tolvane-worker.minisig"}));
  EXPECT_EQ(file_sha256(n.exe), n.old_digest);
}

// A signed "build" that records how it was started and then waits: it stands
// in for the replacement worker so that the prepared record stays as written.
std::string recording_replacement(const fs::path& dir) {
  return "#!/bin/sh\nenv > " + (dir / "replacement.env").string() + ".tmp && mv " + (dir / "replacement.env").string() +
         ".tmp " + (dir / "replacement.env").string() + "\necho $$ > " + (dir / "replacement.pid").string() +
         ".tmp && mv " + (dir / "replacement.pid").string() + ".tmp " + (dir / "replacement.pid").string() +
         "\nexec sleep 600\n";
}

// A recording replacement offered, signed, as the node's next build.
struct OfferedReplacement {
  fs::path seen;  // where it records how it was started
  std::string script;
};

OfferedReplacement offer_recording_replacement(UpdatingNode& n, BuildServer& files) {
  OfferedReplacement offered{.seen = n.node.dir() / "seen", .script = {}};
  fs::create_directories(offered.seen);
  offered.script = recording_replacement(offered.seen);
  files.put("next", offered.script);
  files.put("next.minisig", sign_worker_build(offered.script, n.build('a')));
  return offered;
}

// Offers the recording replacement, sends the update and waits until the
// replacement has started: what it records in, and its pid as it wrote it.
struct StartedReplacement {
  OfferedReplacement offered;
  std::string pid;
};

std::optional<StartedReplacement> update_to_recording_replacement(UpdatingNode& n, BuildServer& files) {
  auto offered = offer_recording_replacement(n, files);
  const auto reply = n.update({{"url", files.url("next")}});
  if (reply["success"] != true) {
    ADD_FAILURE() << "the update failed: " << reply.dump();
    return std::nullopt;
  }
  if (!testing::eventually([&] { return fs::exists(offered.seen / "replacement.pid"); }, 60s)) {
    ADD_FAILURE() << "the replacement never started";
    return std::nullopt;
  }
  auto pid = std::string(util::trim(read_text(offered.seen / "replacement.pid")));
  return StartedReplacement{std::move(offered), std::move(pid)};
}

std::map<std::string, std::string> read_env_file(const fs::path& path) {
  std::map<std::string, std::string> vars;
  std::istringstream in(read_text(path));
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return vars;
}

TEST(SelfUpdateE2e, HandoverPreparationSpawnsTheReplacementAndAFailedOneIsUndone) {
  UpdatingNode n;
  BuildServer files;
  const auto data_port = free_tcp_port();
  const auto spare_port = free_tcp_port();
  ASSERT_TRUE(n.start({"TLVN_DATA_PORT=" + std::to_string(data_port),
                       "TLVN_HANDOVER_DATA_PORT=" + std::to_string(spare_port), "TLVN_HANDOVER_TOKEN=inherited"}))
      << n.node.log();
  const auto offered = offer_recording_replacement(n, files);
  const fs::path& seen = offered.seen;
  const std::string& script = offered.script;
  const fs::path victim = n.node.dir() / "victim";
  write_text(victim, "not the worker's to delete");

  const auto reply = n.update({{"url", files.url("next")}, {"binary", victim.string()}});
  ASSERT_EQ(reply["success"], true) << reply.dump() << n.node.log();
  const auto& data = reply["data"];
  ASSERT_EQ(data.size(), 5u) << data.dump();
  EXPECT_EQ(data["ok"], true);
  EXPECT_EQ(data["handover"], true);
  EXPECT_EQ(data["version"], n.build('a'));
  const std::string generation = data["generation"];
  EXPECT_EQ(generation.size(), 32u);
  EXPECT_EQ(generation.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The old gateway is on the data port, so the replacement takes the other one.
  EXPECT_EQ(data["gatewayPort"], spare_port);
  EXPECT_TRUE(fs::exists(victim)) << "a URL update never deletes what `binary` names";

  // The record as prepared, its keys in their order.
  const auto record = Json::parse(read_text(n.runtime / "worker-handover.json"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"generation", "token", "expectedArtifactSha256", "oldPid", "oldStartTicks",
                                            "replacementPid", "replacementStartTicks", "gatewayPort", "oldGatewayPort",
                                            "activeStreams", "systemdBarrierFailures", "createdAtMs", "expiresAtMs",
                                            "state"}));
  EXPECT_EQ(record["state"], "prepared");
  EXPECT_EQ(record["generation"], generation);
  EXPECT_EQ(record["expectedArtifactSha256"], util::sha256_hex(script));
  EXPECT_EQ(record["gatewayPort"], spare_port);
  EXPECT_EQ(record["oldGatewayPort"], data_port);
  EXPECT_EQ(record["expiresAtMs"].get<std::int64_t>(), record["createdAtMs"].get<std::int64_t>() + 600000);
  EXPECT_TRUE(record["replacementPid"].is_null());

  // The replacement runs the new file with the four variables of this
  // handover, freshly set.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(seen / "replacement.env"); }, 60s)) << n.node.log();
  auto env = read_env_file(seen / "replacement.env");
  EXPECT_EQ(env["TLVN_HANDOVER_GENERATION"], generation);
  EXPECT_EQ(env["TLVN_HANDOVER_TOKEN"], record["token"]);
  EXPECT_EQ(env["TLVN_HANDOVER_GATEWAY_PORT"], std::to_string(spare_port));
  EXPECT_EQ(env["TLVN_HANDOVER_OLD_PID"], std::to_string(record["oldPid"].get<int>()));
  EXPECT_EQ(read_text(n.exe), script);

  // The replacement dies before the controller's quorum: the handover is
  // abandoned and the install taken back, the node as it was before it: the
  // old build in place, no backup, no marker.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(seen / "replacement.pid"); }, 30s));
  const pid_t replacement = std::stoi(read_text(seen / "replacement.pid"));
  ASSERT_EQ(::kill(replacement, SIGKILL), 0);
  ASSERT_TRUE(testing::eventually([&] { return !fs::exists(n.runtime / "worker-handover.json"); }, 60s))
      << n.node.log();
  EXPECT_EQ(file_sha256(n.exe), n.old_digest);
  EXPECT_EQ(testing::names_in(n.exe.parent_path()), std::vector<std::string>{"tolvane-worker"});
  EXPECT_FALSE(fs::exists(n.node.node().host_path(kUpdateMarkerInside)));
  EXPECT_NE(n.node.log().find("replacement failed; abandoning worker handover"), std::string::npos);
  EXPECT_NE(n.node.log().find("replacement worker exited before proxy quorum: signal: 9 (Killed)"), std::string::npos);

  // The old process carries on; staged files that were the source are removed
  // once the replacement runs.
  const fs::path staged = n.node.dir() / "staged";
  fs::create_directories(staged);
  fs::remove(seen / "replacement.env");
  write_text(staged / "next", script);
  write_text(staged / "next.minisig", sign_worker_build(script, n.build('b')));
  const auto staged_reply =
      n.update({{"binary", (staged / "next").string()}, {"signaturePath", (staged / "next.minisig").string()}});
  ASSERT_EQ(staged_reply["success"], true) << staged_reply.dump() << n.node.log();
  EXPECT_FALSE(fs::exists(staged / "next"));
  EXPECT_FALSE(fs::exists(staged / "next.minisig"));
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(seen / "replacement.env"); }, 60s)) << n.node.log();
}

// A handover abandoned while another process holds the update marker's
// lock (a stuck `apply`, say): the old process, on one I/O thread, keeps
// answering its controller while the take-back waits, says whom it waits
// for, and takes the install back once the holder lets go. Past the wait's
// patience it gives up and says so (OldSideHandover, on a virtual clock).
TEST(SelfUpdateE2e, AHeldMarkerLockNeverStallsTheOldProcessWhileItTakesAFailedHandoverBack) {
  UpdatingNode n;
  BuildServer files;
  ASSERT_TRUE(n.start({"TLVN_WORKER_THREADS=1", "TLVN_DATA_PORT=" + std::to_string(free_tcp_port()),
                       "TLVN_HANDOVER_DATA_PORT=" + std::to_string(free_tcp_port())}))
      << n.node.log();
  const auto started = update_to_recording_replacement(n, files);
  ASSERT_TRUE(started) << n.node.log();
  const std::string& script = started->offered.script;
  const pid_t replacement = std::stoi(started->pid);

  const fs::path folder = n.node.node().host_path("/var/lib/tolvane");
  util::UniqueFd held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(::kill(replacement, SIGKILL), 0);
  const auto waiting_line = [&] {
    const std::string log = n.node.log();
    const auto at = log.find("waiting for the update marker's lock");
    return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
  };
  ASSERT_TRUE(testing::eventually([&] { return !waiting_line().empty(); }, 60s)) << n.node.log();
  EXPECT_NE(waiting_line().find("holder=" + std::to_string(::getpid())), std::string::npos) << waiting_line();

  // Meanwhile the node answers on its one I/O thread, and nothing is taken
  // back behind the holder's back.
  const auto status = n.node.command("cmd:handover_status", Json::object());
  ASSERT_TRUE(status.is_object() && status["success"] == true) << status.dump() << n.node.log();
  EXPECT_EQ(read_text(n.exe), script);

  held.reset();
  ASSERT_TRUE(testing::eventually([&] { return !fs::exists(n.runtime / "worker-handover.json"); }, 60s))
      << n.node.log();
  EXPECT_EQ(file_sha256(n.exe), n.old_digest);
  EXPECT_EQ(testing::names_in(n.exe.parent_path()), std::vector<std::string>{"tolvane-worker"});
  EXPECT_FALSE(fs::exists(n.node.node().host_path(kUpdateMarkerInside)));
  EXPECT_EQ(n.node.log().find("cannot restore worker backup"), std::string::npos) << n.node.log();
}

// A start during a probation whose update marker cannot be written (its
// folder read-only, its file system full) cannot count its boot: every such
// start would find the same boots, and a crash loop would never add up to a
// rollback. The start says so at error level, naming the marker and the
// error, and goes on, the marker as it was.
TEST(SelfUpdateE2e, AStartThatCannotCountItsBootSaysTheCrashLoopWatchIsOff) {
  struct Case {
    const char* name;
    std::function<void(UpdatingNode&)> break_folder;
    const char* error;
  };
  const Case cases[] = {
      {"read-only folder",
       [](UpdatingNode& n) {
         const auto r = n.node.node().run({"mount", "-o", "remount,ro", "/var/lib/tolvane"});
         ASSERT_EQ(r.exit_code, 0) << r.err;
       },
       "errno=30 error=Read-only file system (os error 30)"},
      {"full file system",
       [](UpdatingNode& n) {
         // The folder's tmpfs filled to its last byte.
         std::ofstream fill(n.node.node().host_path("/var/lib/tolvane/fill"), std::ios::binary);
         const std::string block(1 << 20, 'x');
         while (fill.write(block.data(), static_cast<std::streamsize>(block.size()))) {
         }
         fill.clear();
         for (char byte = 'x'; fill.write(&byte, 1) && fill.flush();) {
         }
       },
       "errno=28 error=No space left on device (os error 28)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdatingNode n;
    const fs::path marker = n.node.node().host_path(kUpdateMarkerInside);
    const Json fresh = {{"state", "fresh"},       {"version", n.build('a')}, {"updated_at_ms", 1},
                        {"boots", Json::array()}, {"rolled_back", false},    {"rollback_reason", nullptr}};
    write_text(marker, fresh.dump(2));
    c.break_folder(n);
    ASSERT_TRUE(n.start({"TLVN_DATA_GATEWAY=off"})) << n.node.log();
    const std::string log = n.node.log();
    const auto at = log.find("cannot count this start of the self-updated build");
    ASSERT_NE(at, std::string::npos) << log;
    const auto begins = log.rfind('\n', at) + 1;  // npos + 1: the first line
    const std::string line = log.substr(begins, log.find('\n', at) - begins);
    EXPECT_NE(line.find(" ERROR tolvane_worker::self_update: cannot count"), std::string::npos) << line;
    EXPECT_NE(line.find("the crash-loop watch is off"), std::string::npos) << line;
    EXPECT_NE(line.find("path=/var/lib/tolvane/workerd-update.json"), std::string::npos) << line;
    EXPECT_NE(line.find(c.error), std::string::npos) << line;
    EXPECT_EQ(read_text(marker), fresh.dump(2));
  }
}

// The record moved as the replacement and the controller would move it,
// written the way the worker writes it (private, renamed over).
void move_record(const fs::path& runtime, const std::string& state) {
  auto record = Json::parse(read_text(runtime / "worker-handover.json"));
  record["state"] = state;
  const auto temp = runtime / ".worker-handover.json.test.tmp";
  write_text(temp, record.dump());
  fs::permissions(temp, fs::perms(0600));
  fs::rename(temp, runtime / "worker-handover.json");
}

TEST(SelfUpdateE2e, AuthorisedHandoverPassesMainPidAndTheOldProcessExits) {
  UpdatingNode n;
  BuildServer files;
  const std::string notify_path = (n.node.dir() / "notify.sock").string();
  testing::NotifyListener listener(notify_path);
  ASSERT_TRUE(n.start({"TLVN_DATA_PORT=" + std::to_string(free_tcp_port()),
                       "TLVN_HANDOVER_DATA_PORT=" + std::to_string(free_tcp_port()), "NOTIFY_SOCKET=" + notify_path}))
      << n.node.log();
  const auto started = update_to_recording_replacement(n, files);
  ASSERT_TRUE(started) << n.node.log();
  const std::string& script = started->offered.script;
  const std::string& replacement = started->pid;

  // No relay is open on the old gateway: authorised, it commits at once and
  // passes MainPID to the replacement.
  move_record(n.runtime, "drain_authorized");
  auto first = listener.receive_starting_with("MAINPID=", 60s);
  ASSERT_TRUE(first) << n.node.log();
  EXPECT_EQ(first->text, "MAINPID=" + replacement + "\nSTATUS=Worker handover generation active");
  EXPECT_EQ(Json::parse(read_text(n.runtime / "worker-handover.json"))["state"], "committing");

  // The service manager holds the first barrier: the try is counted, and the
  // transfer is tried again.
  auto held = listener.receive_starting_with("BARRIER=1");
  ASSERT_TRUE(held);
  listener.answer(*held, testing::BarrierAnswer::Hold);
  auto again = listener.receive_starting_with("MAINPID=", 60s);
  ASSERT_TRUE(again) << n.node.log();
  EXPECT_EQ(Json::parse(read_text(n.runtime / "worker-handover.json"))["systemdBarrierFailures"], 1);
  auto acknowledged = listener.receive_starting_with("BARRIER=1");
  ASSERT_TRUE(acknowledged);
  listener.answer(*acknowledged, testing::BarrierAnswer::Close);

  EXPECT_EQ(n.node.wait_exit(60s), 0) << n.node.log();
  EXPECT_NE(n.node.log().find("could not transfer systemd MainPID; keeping both generations alive"), std::string::npos);
  // The replacement completes the record once it holds the node lock.
  EXPECT_EQ(Json::parse(read_text(n.runtime / "worker-handover.json"))["state"], "committing");
  EXPECT_EQ(read_text(n.exe), script);
}

// A handover that cannot start after the swap takes the install back to
// exactly what was: during the running build's probation, its marker with
// its boots and the build before it as the backup; without one, no marker.
TEST(SelfUpdateE2e, EqualDataPortsFailAfterTheSwapAndPutBackWhatWas) {
  for (const bool probation : {true, false}) {
    SCOPED_TRACE(probation ? "the running build on probation" : "no update before");
    UpdatingNode n;
    BuildServer files;
    const fs::path marker = n.node.node().host_path(kUpdateMarkerInside);
    const fs::path backup = n.exe.parent_path() / "tolvane-worker.bak";
    if (probation) {
      write_text(backup, "#!/bin/sh\n# the build before\nexit 0\n");
      fs::permissions(backup, fs::perms(0755));
      const Json fresh = {{"state", "fresh"},   {"version", n.own_build}, {"updated_at_ms", 1},
                          {"boots", Json::array()}, {"rolled_back", false},  {"rollback_reason", nullptr}};
      fs::create_directories(marker.parent_path());
      write_text(marker, fresh.dump(2));
    }
    const auto data_port = free_tcp_port();
    ASSERT_TRUE(n.start(
        {"TLVN_DATA_PORT=" + std::to_string(data_port), "TLVN_HANDOVER_DATA_PORT=" + std::to_string(data_port)}))
        << n.node.log();
    // What the update begins from: the start stamped its boot.
    const std::optional<std::string> before = probation ? std::optional(read_text(marker)) : std::nullopt;
    const std::optional<std::string> backup_before = probation ? std::optional(read_text(backup)) : std::nullopt;
    if (before) {
      EXPECT_EQ(Json::parse(*before)["boots"].size(), 1u);
    }
    const std::string script = recording_replacement(n.node.dir().path());
    files.put("next", script);
    files.put("next.minisig", sign_worker_build(script, n.build('a')));
    const auto reply = n.update({{"url", files.url("next")}});
    EXPECT_EQ(reply["error"], "TLVN_HANDOVER_DATA_PORT must differ from TLVN_DATA_PORT") << reply.dump();
    EXPECT_EQ(file_sha256(n.exe), n.old_digest);
    EXPECT_EQ(fs::exists(marker) ? std::optional(read_text(marker)) : std::nullopt, before);
    EXPECT_EQ(fs::exists(backup) ? std::optional(read_text(backup)) : std::nullopt, backup_before);
    EXPECT_EQ(testing::names_in(n.exe.parent_path()).size(), probation ? 2u : 1u);
    EXPECT_FALSE(fs::exists(marker.parent_path() / ".workerd-update.json.previous"))
        << "nothing of the update is left beside the marker";
    EXPECT_FALSE(fs::exists(n.runtime / "worker-handover.json"));
  }
}

TEST(SelfUpdateE2e, TwoWorkerHandoverUnderTheControllersScript) {
  UpdatingNode n;
  BuildServer files;
  script_handover_controller(n.node);
  const std::string notify_path = (n.node.dir() / "notify.sock").string();
  testing::NotifyListener listener(notify_path);
  const auto data_port = free_tcp_port();
  const auto spare_port = free_tcp_port();
  // A `docker` that records the environment it was started with.
  const fs::path shim_dir = n.node.dir() / "shim";
  const fs::path docker_env = n.node.dir() / "docker-env.log";
  fs::create_directories(shim_dir);
  write_text(shim_dir / "docker", "#!/bin/sh\nenv >> " + docker_env.string() + "\nexit 1\n");
  fs::permissions(shim_dir / "docker", fs::perms(0755));
  ASSERT_TRUE(n.start({"TLVN_DATA_PORT=" + std::to_string(data_port),
                       "TLVN_HANDOVER_DATA_PORT=" + std::to_string(spare_port), "NOTIFY_SOCKET=" + notify_path,
                       "PATH=" + shim_dir.string() + ":" + util::env_var("PATH").value_or("/usr/bin:/bin")}))
      << n.node.log();
  ASSERT_TRUE(testing::eventually([&] { return n.node.log().find("data gateway listening") != std::string::npos; },
                                  60s))
      << n.node.log();

  // No handover yet: the node's one process owns the lock and is no replacement.
  const auto quiet = n.node.command("cmd:handover_status", Json::object());
  ASSERT_EQ(quiet["success"], true) << quiet.dump();
  EXPECT_TRUE(quiet["data"]["handover"].is_null());
  EXPECT_EQ(quiet["data"]["localActiveStreams"], 0);
  EXPECT_EQ(quiet["data"]["ownsKernelLock"], true);
  EXPECT_EQ(n.node.command("cmd:handover_drain", {{"generation", std::string(32, '0')}})["error"],
            "this worker is not a handover replacement");

  const fs::path next = n.node.dir() / "next";
  n.write_next_build(next);
  files.put_file("next", next);
  files.put("next.minisig", sign_worker_file(next, n.build('a')));
  const auto reply = n.update({{"url", files.url("next")}});
  ASSERT_EQ(reply["success"], true) << reply.dump() << n.node.log();
  const std::string generation = reply["data"]["generation"];
  EXPECT_EQ(reply["data"]["gatewayPort"], spare_port);
  AdoptedProcess replacement;
  ASSERT_TRUE(testing::eventually([&] { return record_at(n.runtime)["replacementPid"].is_number(); }, 60s))
      << n.node.log();
  replacement.adopt(record_at(n.runtime)["replacementPid"].get<pid_t>());

  // The replacement registers as a second session; the controller then
  // closes the old one.
  ASSERT_TRUE(n.node.wait_for_frames("worker:register", 2, 120s)) << n.node.log();
  const auto registers = n.node.payloads("worker:register");
  EXPECT_EQ(registers.back()["handoverGeneration"], generation) << registers.back().dump();
  ASSERT_TRUE(testing::eventually([&] { return n.node.controller().open_sessions() == std::vector<int>{2}; }, 30s));

  const auto during = n.node.command_to(2, "cmd:handover_status", Json::object());
  ASSERT_EQ(during["success"], true) << during.dump();
  const auto& handover = during["data"]["handover"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : handover.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"generation", "state", "oldPid", "replacementPid", "oldGatewayPort",
                                            "gatewayPort", "activeStreams", "systemdBarrierFailures",
                                            "createdAtMs"}));
  EXPECT_EQ(handover["state"], "replacement_ready");
  EXPECT_EQ(handover["oldGatewayPort"], data_port);
  EXPECT_EQ(handover["gatewayPort"], spare_port);
  EXPECT_EQ(during["data"]["ownsKernelLock"], false);
  EXPECT_TRUE(during["data"]["systemdHandover"].contains("detail"));

  EXPECT_EQ(n.node.command_to(2, "cmd:handover_drain", {{"generation", std::string(32, 'e')}})["error"],
            "handover generation mismatch");
  EXPECT_EQ(n.node.command_to(2, "cmd:handover_drain", Json::object())["error"],
            "bad payload: handover command requires generation");
  const auto drained = n.node.command_to(2, "cmd:handover_drain", {{"generation", generation}});
  ASSERT_EQ(drained["success"], true) << drained.dump() << n.node.log();
  EXPECT_EQ(drained["data"], Json({{"ok", true}, {"generation", generation}}));

  // No relay open on the old gateway: it commits and passes MainPID to the
  // replacement, then exits; the replacement takes the node lock and names
  // itself again.
  auto to_replacement = listener.receive_starting_with("MAINPID=", 60s);
  ASSERT_TRUE(to_replacement) << n.node.log();
  const std::string replacement_pid = std::to_string(record_at(n.runtime)["replacementPid"].get<int>());
  EXPECT_EQ(to_replacement->text, "MAINPID=" + replacement_pid + "\nSTATUS=Worker handover generation active");
  auto barrier = listener.receive_starting_with("BARRIER=1");
  ASSERT_TRUE(barrier);
  listener.answer(*barrier, testing::BarrierAnswer::Close);
  EXPECT_EQ(n.node.wait_exit(60s), 0) << n.node.log();
  auto refreshed = listener.receive_starting_with("MAINPID=", 60s);
  ASSERT_TRUE(refreshed) << n.node.log();
  EXPECT_EQ(refreshed->text, to_replacement->text);
  auto second_barrier = listener.receive_starting_with("BARRIER=1");
  ASSERT_TRUE(second_barrier);
  listener.answer(*second_barrier, testing::BarrierAnswer::Close);

  ASSERT_TRUE(n.node.wait_for_frames("worker:handover_complete", 1, 60s)) << n.node.log();
  const auto complete = n.node.payloads("worker:handover_complete").front();
  EXPECT_EQ(complete, Json({{"nodeId", n.node.worker_id()}, {"generation", generation}, {"systemdBarrierFailures", 0}}));
  EXPECT_TRUE(n.node.payloads("worker:handover_metric").empty());
  const auto record = record_at(n.runtime);
  EXPECT_EQ(record["state"], "complete");
  EXPECT_EQ(record["token"], "");
  EXPECT_EQ(record["expiresAtMs"], 0);
  EXPECT_FALSE(fs::exists(n.runtime / "worker-handover.claim"));
  EXPECT_EQ(util::trim(read_text(n.node.node().host_path("/run/lock/tolvane-worker.lock"))), replacement_pid);
  EXPECT_EQ(n.node.command_to(2, "cmd:handover_abort", {{"generation", generation}})["error"],
            "handover already committed and cannot be aborted");
  EXPECT_TRUE(replacement.alive());

  // The replacement was started with the handover's one-time token in its
  // environment; the programs it runs itself never see it.
  write_text(n.node.node().host_path("/etc/tolvane/manifest.json"),
             R"({"image":"registry.local/app:1","dataRoot":")" + (n.node.dir() / "app-data").string() + R"("})");
  (void)n.node.command_to(2, "cmd:host_apply", Json::object());
  const std::string seen = read_text(docker_env);
  EXPECT_NE(seen.find("PATH="), std::string::npos) << "the replacement ran no docker";
  EXPECT_EQ(seen.find("TLVN_HANDOVER_"), std::string::npos) << seen;
  // Its handover is over: when its link drops, the replacement registers
  // again as an ordinary worker.
  n.node.controller().drop_connection();
  ASSERT_TRUE(n.node.wait_for_frames("worker:register", 3, 120s)) << n.node.log();
  const auto again = n.node.payloads("worker:register").back();
  EXPECT_FALSE(again.contains("handoverGeneration")) << again.dump();
}

// The set-up of a two-worker handover: the controller's script, the old
// worker on its two data ports, and cmd:host_update with the next build. The
// generation once the replacement has registered (its pid adopted), or empty
// with a test failure.
std::string begin_two_worker_handover(UpdatingNode& n, const BuildServer& files, AdoptedProcess& replacement,
                                      std::vector<std::string> env = {}, bool close_older = true) {
  script_handover_controller(n.node, close_older);
  env.push_back("TLVN_DATA_PORT=" + std::to_string(free_tcp_port()));
  env.push_back("TLVN_HANDOVER_DATA_PORT=" + std::to_string(free_tcp_port()));
  if (!n.start(env)) {
    ADD_FAILURE() << "the worker did not start\n" << n.node.log();
    return {};
  }
  if (!testing::eventually([&] { return n.node.log().find("data gateway listening") != std::string::npos; }, 60s)) {
    ADD_FAILURE() << "the data gateway did not listen\n" << n.node.log();
    return {};
  }
  const auto reply = testing::update_to_next_build(n, files);
  if (!reply.is_object() || reply.value("success", false) != true) {
    ADD_FAILURE() << reply.dump() << n.node.log();
    return {};
  }
  if (!testing::eventually([&] { return record_at(n.runtime)["replacementPid"].is_number(); }, 60s)) {
    ADD_FAILURE() << "no replacement claimed the handover\n" << n.node.log();
    return {};
  }
  replacement.adopt(record_at(n.runtime)["replacementPid"].get<pid_t>());
  if (!n.node.wait_for_frames("worker:register", 2, 120s)) {
    ADD_FAILURE() << "the replacement did not register\n" << n.node.log();
    return {};
  }
  const std::vector<int> expected = close_older ? std::vector<int>{2} : std::vector<int>{1, 2};
  if (!testing::eventually([&] { return n.node.controller().open_sessions() == expected; }, 30s)) {
    ADD_FAILURE() << "the controller's connections are not as scripted\n" << n.node.log();
    return {};
  }
  return reply["data"]["generation"];
}

// After an abort the old process keeps the node; when it is then stopped
// (no finalization came), the aborted replacement must not take the node
// over: the lock passes to nobody, and the replacement ends.
TEST(SelfUpdateE2e, AnAbortedReplacementNeverTakesTheLockWhenTheOldProcessStops) {
  UpdatingNode n;
  BuildServer files;
  AdoptedProcess replacement;
  const std::string generation = begin_two_worker_handover(n, files, replacement);
  ASSERT_FALSE(generation.empty());
  const pid_t replacement_pid = replacement.pid();
  const auto aborted = n.node.command_to(2, "cmd:handover_abort", {{"generation", generation}});
  ASSERT_EQ(aborted["success"], true) << aborted.dump() << n.node.log();
  ASSERT_TRUE(n.node.wait_for_frames("worker:register", 3, 60s)) << n.node.log();
  EXPECT_EQ(record_at(n.runtime)["state"], "old_resumed");

  // Sampled from now until both processes are gone: the lock file and the
  // kernel's lock table agree on one holder at most, never the replacement.
  const fs::path lock = n.node.node().host_path("/run/lock/tolvane-worker.lock");
  const pid_t old_pid = std::stoi(std::string(util::trim(read_text(lock))));
  std::atomic<bool> sampling{true};
  std::vector<std::string> disagreements;
  std::thread sampler([&] {
    while (sampling.load()) {
      const auto holders = flock_holders(lock);
      const std::string named(util::trim(read_text(lock)));
      if (holders.size() > 1) disagreements.push_back("two holders");
      if (holders.size() == 1 && std::to_string(holders.front()) != named) {
        disagreements.push_back("file names " + named + ", kernel " + std::to_string(holders.front()));
      }
      if (named == std::to_string(replacement_pid) ||
          std::find(holders.begin(), holders.end(), replacement_pid) != holders.end()) {
        disagreements.push_back("the replacement holds the lock");
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  EXPECT_EQ(flock_holders(lock), std::vector<pid_t>{old_pid});
  EXPECT_NE(n.node.stop(), -2) << n.node.log();
  const bool ended = testing::eventually([&] { return !replacement.alive(); }, 60s);
  sampling = false;
  sampler.join();
  EXPECT_TRUE(ended) << "the aborted replacement kept running" << n.node.log();
  EXPECT_EQ(disagreements, std::vector<std::string>{});
  EXPECT_EQ(flock_holders(lock), std::vector<pid_t>{});
}

// A controller that leaves the old session open: when the handover commits,
// the old process answers the command it is still running, closes its link
// itself and only then leaves the node to the replacement.
TEST(SelfUpdateE2e, TheCommittingOldProcessAnswersWhatIsInFlightThenClosesItsLink) {
  UpdatingNode n;
  BuildServer files;
  // A `docker` whose first run lasts a few seconds: a command in flight.
  const fs::path shim_dir = n.node.dir() / "shim";
  const fs::path started = n.node.dir() / "docker-started";
  fs::create_directories(shim_dir);
  write_text(shim_dir / "docker", "#!/bin/sh\nif [ ! -e " + started.string() + " ]; then touch " + started.string() +
                                      "; sleep 3; fi\nexit 1\n");
  fs::permissions(shim_dir / "docker", fs::perms(0755));
  AdoptedProcess replacement;
  const std::string generation = begin_two_worker_handover(
      n, files, replacement, {"PATH=" + shim_dir.string() + ":" + util::env_var("PATH").value_or("/usr/bin:/bin")},
      false);
  ASSERT_FALSE(generation.empty());

  write_text(n.node.node().host_path("/etc/tolvane/manifest.json"),
             R"({"image":"registry.local/app:1","dataRoot":")" + (n.node.dir() / "app-data").string() + R"("})");
  n.node.controller().send_json_to(
      1, {{"type", "cmd:host_apply"}, {"requestId", "in-flight"}, {"payload", Json::object()}, {"timestamp", 0}});
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(started); }, 60s)) << n.node.log();

  const auto drained = n.node.command_to(2, "cmd:handover_drain", {{"generation", generation}});
  ASSERT_EQ(drained["success"], true) << drained.dump() << n.node.log();
  EXPECT_EQ(n.node.wait_exit(60s), 0) << n.node.log();
  bool answered = false;
  for (const auto& f : n.node.controller().texts()) {
    const auto j = f.json();
    if (j.is_object() && j.value("type", "") == "worker:command_response" &&
        j["payload"].value("requestId", "") == "in-flight") {
      answered = f.session == 1;
    }
  }
  EXPECT_TRUE(answered) << "the old process left with its command unanswered\n" << n.node.log();
  ASSERT_TRUE(testing::eventually([&] { return n.node.controller().open_sessions() == std::vector<int>{2}; }, 30s));
  ASSERT_TRUE(n.node.wait_for_frames("worker:handover_complete", 1, 60s)) << n.node.log();
  EXPECT_TRUE(replacement.alive());
}

TEST(SelfUpdateE2e, AbortedHandoverResumesTheOldProcessAndEndsTheReplacement) {
  UpdatingNode n;
  BuildServer files;
  AdoptedProcess replacement;
  const std::string generation = begin_two_worker_handover(n, files, replacement);
  ASSERT_FALSE(generation.empty());

  // The operator aborts on the replacement: the old process takes its build
  // back, resumes and registers again, naming the abandoned handover; the
  // controller then closes the replacement's connection.
  const auto aborted = n.node.command_to(2, "cmd:handover_abort", {{"generation", generation}});
  ASSERT_EQ(aborted["success"], true) << aborted.dump() << n.node.log();
  EXPECT_EQ(aborted["data"], Json({{"ok", true}, {"generation", generation}, {"oldResuming", true}}));
  ASSERT_TRUE(n.node.wait_for_frames("worker:register", 3, 60s)) << n.node.log();
  EXPECT_EQ(n.node.payloads("worker:register").back()["handoverAbortGeneration"], generation);
  EXPECT_EQ(record_at(n.runtime)["state"], "old_resumed");
  EXPECT_EQ(file_sha256(n.exe), n.old_digest);
  ASSERT_TRUE(testing::eventually([&] { return n.node.controller().open_sessions() == std::vector<int>{3}; }, 30s));
  EXPECT_TRUE(replacement.alive()) << "the replacement waits for the finalization";

  // Finalized on the old process: answered at once; the replacement drains
  // and leaves, the record goes and the abort is reported done.
  const auto finalized = n.node.command_to(3, "cmd:handover_abort_finalize", {{"generation", generation}});
  ASSERT_EQ(finalized["success"], true) << finalized.dump() << n.node.log();
  EXPECT_EQ(finalized["data"], Json({{"ok", true}, {"generation", generation}}));
  ASSERT_TRUE(testing::eventually([&] { return !replacement.alive(); }, 60s)) << n.node.log();
  ASSERT_TRUE(n.node.wait_for_frames("worker:handover_complete", 1, 60s))
      << n.node.log() << (fs::exists(n.runtime / "worker-handover.json") ? read_text(n.runtime / "worker-handover.json")
                                                                          : std::string("no record"))
      << [&] {
           std::string types;
           for (const auto& f : n.node.controller().texts()) types += std::to_string(f.session) + ":" + f.json().value("type", "") + " ";
           return types;
         }();
  const Json done = {{"nodeId", n.node.worker_id()},
                     {"generation", generation},
                     {"aborted", true},
                     {"systemdBarrierFailures", 0}};
  EXPECT_EQ(n.node.payloads("worker:handover_complete").front(), done);
  EXPECT_FALSE(fs::exists(n.runtime / "worker-handover.json"));

  // Sent again: no record left, the abort is reported done once more.
  ASSERT_EQ(n.node.command_to(3, "cmd:handover_abort_finalize", {{"generation", generation}})["success"], true);
  ASSERT_TRUE(n.node.wait_for_frames("worker:handover_complete", 2, 60s)) << n.node.log();
  EXPECT_EQ(n.node.payloads("worker:handover_complete").back(), done);
}

// Whether a TCP socket listens on the loopback port (the kernel's table).
bool port_listened_on(std::uint16_t port) {
  const auto r = testing::run_process({"ss", "-Hltn", "sport = :" + std::to_string(port)});
  return !util::trim(r.out).empty();
}

// The handover under load, as the controller drives it (the harness's
// script): wrk loads the node through the front from before cmd:host_update
// until after worker:handover_complete, and no request is lost.
TEST(SelfUpdateE2e, HandoverUnderLoadLosesNoRequestAndLeavesTheNodeToTheReplacement) {
  testing::HandoverRig rig;
  auto& node = rig.node();
  ASSERT_TRUE(rig.start_worker()) << rig.worker_log();
  testing::WrkRun wrk("http://127.0.0.1:" + std::to_string(rig.front().port()) + rig.engine_path(), 4, 20, 600s);
  const std::string generation = rig.start_handover();
  ASSERT_FALSE(generation.empty());
  auto drained = rig.authorise_drain(generation);
  ASSERT_EQ(drained["success"], true) << drained.dump() << rig.worker_log();
  EXPECT_EQ(node.wait_exit(120s), 0) << rig.worker_log();
  ASSERT_TRUE(node.wait_for_frames("worker:handover_complete", 1, 60s)) << rig.worker_log();
  // A little load after the completion too.
  std::this_thread::sleep_for(1s);
  const auto figures = wrk.stop();
  const auto counts = rig.front().counts();

  EXPECT_GT(counts.succeeded, 0u) << figures.output;
  EXPECT_EQ(figures.socket_errors, 0u) << figures.output;
  EXPECT_EQ(figures.non_2xx, 0u) << figures.output;
  EXPECT_EQ(counts.failed, 0u);
  EXPECT_EQ(rig.unregistered_moment(), std::nullopt) << rig.controller_log_text();
  EXPECT_EQ(rig.commands_not_answered_once(), std::vector<std::string>{}) << rig.controller_log_text();
  // The front follows the node's registration to the replacement's gateway.
  EXPECT_EQ(rig.front().route(), record_at(rig.updating().runtime)["gatewayPort"]);

  // The replacement holds the node lock, taken after the old process let
  // it go (its last step before it exits, which a loaded machine can see
  // complete after the replacement took the lock).
  const auto marks = rig.marks();
  ASSERT_TRUE(marks.old_released && marks.old_exited && marks.replacement_locked);
  EXPECT_LE(*marks.old_released, *marks.replacement_locked)
      << "the replacement's lock mark came "
      << std::chrono::duration_cast<std::chrono::milliseconds>(*marks.old_released - *marks.replacement_locked).count()
      << " ms before the old process let the lock go";
  const fs::path lock = node.node().host_path("/run/lock/tolvane-worker.lock");
  EXPECT_EQ(util::trim(read_text(lock)), std::to_string(rig.replacement().pid()));
  EXPECT_TRUE(rig.replacement().alive());
  // Nothing of the old process lives on in it: the old gateway's port is free.
  const auto old_port = record_at(rig.updating().runtime)["oldGatewayPort"].get<std::uint16_t>();
  EXPECT_TRUE(testing::eventually([&] { return !port_listened_on(old_port); }, 10s)) << "port " << old_port;
  // The replacement took the health port over (the gap is a figure of bench/handover).
  EXPECT_TRUE(testing::eventually([&] { return rig.health_answers(); }, 30s)) << rig.worker_log();

  EXPECT_EQ(node.payloads("worker:handover_complete").front(),
            Json({{"nodeId", node.worker_id()}, {"generation", generation}, {"systemdBarrierFailures", 0}}));
  const auto record = record_at(rig.updating().runtime);
  EXPECT_EQ(record["state"], "complete");
  EXPECT_EQ(record["token"], "");
  std::printf(
      "handover under load: %llu answered (%llu sent again), longest gap %lld ms, health port's longest gap %lld ms\n",
      static_cast<unsigned long long>(counts.succeeded), static_cast<unsigned long long>(counts.retried),
      static_cast<long long>(counts.longest_gap.count()),
      static_cast<long long>(rig.health_longest_gap().count()));
}

// A replacement that dies after the old process parked its link: the old
// process abandons the handover, registers again, and is the node's one worker.
TEST(SelfUpdateE2e, AFailedHandoverLeavesTheOldProcessRegisteredAlone) {
  UpdatingNode n;
  BuildServer files;
  AdoptedProcess replacement;
  const std::string generation = begin_two_worker_handover(n, files, replacement);
  ASSERT_FALSE(generation.empty());
  const std::string old_pid = std::to_string(record_at(n.runtime)["oldPid"].get<int>());

  ASSERT_EQ(::kill(replacement.pid(), SIGKILL), 0);
  ASSERT_TRUE(n.node.wait_for_frames("worker:register", 3, 120s)) << n.node.log();
  EXPECT_FALSE(n.node.payloads("worker:register").back().contains("handoverGeneration"));
  ASSERT_TRUE(testing::eventually([&] { return n.node.controller().open_sessions() == std::vector<int>{3}; }, 30s));
  EXPECT_FALSE(replacement.alive());
  EXPECT_FALSE(fs::exists(n.runtime / "worker-handover.json"));
  EXPECT_EQ(file_sha256(n.exe), n.old_digest);
  EXPECT_FALSE(fs::exists(n.node.node().host_path(kUpdateMarkerInside)));
  EXPECT_EQ(util::trim(read_text(n.node.node().host_path("/run/lock/tolvane-worker.lock"))), old_pid);
  const auto status = n.node.command_to(3, "cmd:handover_status", Json::object());
  ASSERT_EQ(status["success"], true) << status.dump();
  EXPECT_TRUE(status["data"]["handover"].is_null());
  EXPECT_EQ(status["data"]["ownsKernelLock"], true);
}

}  // namespace
}  // namespace tlvn
