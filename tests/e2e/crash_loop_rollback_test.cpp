// The built worker rolling back a crash-looping self-update at start: run
// from a temporary copy beside its backup, with the fixed marker folder of a
// private mount namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/isolated_node.hpp"
#include "support/test_support.hpp"

namespace tlvn {
namespace {

namespace fs = std::filesystem;
using testing::IsolatedNode;
using testing::ProcessOptions;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

constexpr const char* kMarkerInside = "/var/lib/tolvane/workerd-update.json";
constexpr const char* kUpdatedVersion = "20260102030405-0123456789abcdef0123456789abcdef01234567";

ProcessOptions rollback_env() {
  ProcessOptions opts;
  for (auto name : {"RUST_LOG", "TLVN_LOG_FORMAT", "NOTIFY_SOCKET", "INVOCATION_ID", "TLVN_HANDOVER_GENERATION",
                    "TLVN_HANDOVER_TOKEN", "TLVN_HANDOVER_GATEWAY_PORT", "TLVN_HANDOVER_OLD_PID",
                    "TLVN_CONTROLLER_URLS", "TLVN_SELF_ENROLL_FILE", "TLVN_IDENTITY_DIR"}) {
    opts.env[name] = std::nullopt;
  }
  opts.env["DISCOVERY_ENABLED"] = "false";
  opts.env["TLVN_WORKER_HEALTH_PORT"] = "0";
  opts.timeout = std::chrono::seconds(30);
  return opts;
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A node just updated: the worker copy is the new build, the backup holds the
// old one, and the marker already counts two starts of the last minute.
struct JustUpdatedNode {
  IsolatedNode node;
  TempDir dir;
  fs::path exe = dir / "tolvane-worker";
  std::string backup_bytes = "#!/bin/sh\n# the previous build\nexit 0\n";
  nlohmann::ordered_json marker;

  JustUpdatedNode() {
    fs::copy_file(testing::worker_binary(), exe);
    write_text(dir / "tolvane-worker.bak", backup_bytes);
    fs::permissions(dir / "tolvane-worker.bak", fs::perms(0755));
    const auto now = wall_ms();
    marker["state"] = "fresh";
    marker["version"] = kUpdatedVersion;
    marker["updated_at_ms"] = now - 60'000;
    marker["boots"] = {now - 20'000, now - 10'000};
    marker["rolled_back"] = false;
    marker["rollback_reason"] = nullptr;
    write_text(node.host_path(kMarkerInside), marker.dump(2));
  }
  testing::ProcessResult run(const std::string& command) const {
    return node.run({exe.string(), command}, rollback_env());
  }
  [[nodiscard]] nlohmann::json marker_on_disk() const {
    return nlohmann::json::parse(read_text(node.host_path(kMarkerInside)));
  }
};

TEST(CrashLoopRollbackE2e, RunAndApplyRestoreTheBackupAndExit70) {
  for (const std::string command : {"run", "apply"}) {
    JustUpdatedNode node;
    const auto r = node.run(command);
    EXPECT_EQ(r.exit_code, 70) << command << ": " << r.err;
    EXPECT_EQ(read_text(node.exe), node.backup_bytes) << command;
    EXPECT_FALSE(fs::exists(node.dir / "tolvane-worker.bak")) << command;
    const auto marker = node.marker_on_disk();
    EXPECT_EQ(marker["state"], "rolled_back") << command;
    EXPECT_EQ(marker["rollback_reason"], std::string("3 restarts within 120s of update to ") + kUpdatedVersion);
    EXPECT_NE(r.err.find("rolled back a crash-looping self-update; restarting"), std::string::npos) << r.err;
  }
}

// What a killed update left is settled at the next start, before its boot
// counts: the copy of the build before the one in place, left at the
// install's ready name, becomes the backup (which the crash loop then
// restores), and a marker write of a process that is gone is removed.
TEST(CrashLoopRollbackE2e, TheStartSettlesWhatAKilledUpdateLeft) {
  JustUpdatedNode node;
  const std::string ready_bytes = "#!/bin/sh\n# the build before the one in place\nexit 0\n";
  write_text(node.dir / ".tlvn.tolvane-worker.bak.ready", ready_bytes);
  fs::permissions(node.dir / ".tlvn.tolvane-worker.bak.ready", fs::perms(0755));
  const pid_t gone = [] {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
  }();
  const fs::path temp =
      fs::path(node.node.host_path(kMarkerInside)).parent_path() / (".workerd-update.json." + std::to_string(gone) + ".0.tmp");
  write_text(temp, "{\"state\": \"fre");

  const auto r = node.run("run");
  EXPECT_EQ(r.exit_code, 70) << r.err;
  EXPECT_EQ(read_text(node.exe), ready_bytes);
  EXPECT_EQ(testing::names_in(node.dir.path()), std::vector<std::string>{"tolvane-worker"})
      << "the backup, now the build that was in place before, is the one the rollback took";
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(node.marker_on_disk()["state"], "rolled_back");
}

// Whether /proc/locks shows `pid` waiting for an flock.
bool waits_for_flock(pid_t pid) {
  std::istringstream locks(read_text("/proc/locks"));
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string id, arrow, kind, mode, access;
    pid_t holder = 0;
    if (fields >> id >> arrow >> kind >> mode >> access >> holder && arrow == "->" && kind == "FLOCK" &&
        holder == pid) {
      return true;
    }
  }
  return false;
}

// A start counts its boot (and restores at most once) under the lock of the
// marker's folder that every change of the marker takes: `apply` too, which
// runs beside a daemon without the node lock. It waits while another holds
// that lock, and starts at once lose no count between them.
TEST(CrashLoopRollbackE2e, StartsCountTheirBootsUnderTheMarkersLock) {
  JustUpdatedNode node;
  node.marker["boots"] = nlohmann::json::array();
  write_text(node.node.host_path(kMarkerInside), node.marker.dump(2));
  {
    const int folder = ::open(node.node.host_path("/var/lib/tolvane").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(::flock(folder, LOCK_EX), 0);
    const pid_t apply = node.node.start({node.exe.string(), "apply"});
    int status = 0;
    bool exited = false;
    EXPECT_TRUE(testing::eventually([&] {
      exited = exited || ::waitpid(apply, &status, WNOHANG) == apply;
      return exited || waits_for_flock(apply);
    }));
    EXPECT_FALSE(exited) << "apply counted its start without the marker's lock";
    EXPECT_EQ(node.marker_on_disk(), nlohmann::json::parse(node.marker.dump()));
    ::close(folder);
    if (!exited) {
      ASSERT_EQ(::waitpid(apply, &status, 0), apply);
    }
    node.node.stop(apply);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 70) << status;
    EXPECT_EQ(node.marker_on_disk()["boots"].size(), 1u);
  }

  // Four starts at once after the one counted: one more counts, the next
  // restores the backup, and the others find the update rolled back.
  std::vector<std::future<testing::ProcessResult>> starts;
  for (int i = 0; i < 4; ++i) {
    starts.push_back(std::async(std::launch::async, [&node] { return node.run("apply"); }));
  }
  int rolled_back = 0;
  for (auto& start : starts) {
    const auto r = start.get();
    if (r.exit_code == 70) ++rolled_back;
  }
  EXPECT_EQ(rolled_back, 1);
  EXPECT_EQ(read_text(node.exe), node.backup_bytes);
  const auto marker = node.marker_on_disk();
  EXPECT_EQ(marker["state"], "rolled_back");
  EXPECT_EQ(marker["boots"].size(), 3u) << marker.dump();
}

// A start that finds the marker's lock taken says that it waits and for
// whom, instead of hanging in silence behind a holder that never lets go.
TEST(CrashLoopRollbackE2e, AStartThatWaitsForTheMarkersLockSaysWhoHoldsIt) {
  JustUpdatedNode node;
  const auto folder_path = node.node.host_path("/var/lib/tolvane");
  const int folder = ::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(::flock(folder, LOCK_EX), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(folder, &st), 0);
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  auto start = std::async(std::launch::async, [&node] { return node.run("apply"); });
  EXPECT_TRUE(testing::eventually([&] {
    std::istringstream locks(read_text("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
      if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
    }
    return false;
  })) << "apply never waited for the marker's lock";
  ::close(folder);
  const auto r = start.get();
  EXPECT_NE(r.err.find("waiting for the update marker's lock"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("holder=" + std::to_string(::getpid())), std::string::npos) << r.err;
}

TEST(CrashLoopRollbackE2e, StartRefusedAtTheNodeLockIsNoBoot) {
  JustUpdatedNode node;
  node.node.start({"flock", "-n", "/run/lock/tolvane-worker.lock", "sleep", "600"});
  ASSERT_TRUE(node.node.wait_until_locked("/run/lock/tolvane-worker.lock"));
  const auto r = node.run("run");
  EXPECT_EQ(r.exit_code, 75) << r.err;
  EXPECT_EQ(node.marker_on_disk(), nlohmann::json::parse(node.marker.dump()));
  EXPECT_TRUE(fs::exists(node.dir / "tolvane-worker.bak"));
}

}  // namespace
}  // namespace tlvn
