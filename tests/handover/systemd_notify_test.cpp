#include "handover/systemd_notify.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <future>
#include <random>

#include "handover_test_util.hpp"
#include "support/notify_listener.hpp"
#include "support/test_support.hpp"

namespace tlvn::handover {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;
using testing::NotifyListener;

// Abstract names are shared by every process of the network namespace, and
// each test process runs in a PID namespace of its own, where its pid is the
// same small number as its neighbours': the name is random.
std::string unique_abstract_name() {
  std::random_device random;
  return "@tlvn-notify-test-" + std::to_string(random()) + "-" + std::to_string(random());
}

TEST(SystemdNotify, MainPidTransferSendsPidThenAnAcknowledgedBarrier) {
  testing::TempDir dir;
  const std::string socket_path = (dir / "notify.sock").string();
  NotifyListener listener(socket_path);
  ScopedEnv notify("NOTIFY_SOCKET", socket_path);

  auto transfer = std::async(std::launch::async, [] { return systemd_transfer_main_pid(4321); });

  auto first = listener.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "MAINPID=4321\nSTATUS=Worker handover generation active");
  EXPECT_EQ(first->sender, ::getpid());
  EXPECT_TRUE(first->fds.empty());

  auto barrier = listener.receive();
  ASSERT_TRUE(barrier);
  EXPECT_EQ(barrier->text, "BARRIER=1");
  ASSERT_EQ(barrier->fds.size(), 1u);
  EXPECT_EQ(transfer.wait_for(50ms), std::future_status::timeout) << "must wait for the acknowledgement";

  barrier->fds.clear();  // the service manager has processed everything
  ASSERT_EQ(transfer.wait_for(30s), std::future_status::ready);
  auto result = transfer.get();
  EXPECT_TRUE(result) << result.error().display();
}

TEST(SystemdNotify, UnacknowledgedBarrierTimesOut) {
  const auto name = unique_abstract_name();
  NotifyListener listener(name);
  ScopedEnv notify("NOTIFY_SOCKET", name);
  // The listener never reads, so the passed descriptor stays open in its queue.
  auto result = systemd_transfer_main_pid(1, 100ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "systemd did not acknowledge the MainPID notification within 5s");
  EXPECT_TRUE(listener.receive());
}

TEST(SystemdNotify, ABarrierAnsweredWithDataIsRefused) {
  const auto name = unique_abstract_name();
  NotifyListener listener(name);
  ScopedEnv notify("NOTIFY_SOCKET", name);
  auto transfer = std::async(std::launch::async, [] { return systemd_transfer_main_pid(99); });
  auto barrier = listener.receive_starting_with("BARRIER=1");
  ASSERT_TRUE(barrier);
  listener.answer(*barrier, testing::BarrierAnswer::WriteByte);
  ASSERT_EQ(transfer.wait_for(30s), std::future_status::ready);
  auto result = transfer.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "systemd barrier pipe returned unexpected data");
}

TEST(SystemdNotify, StatusGoesToAnAbstractSocket) {
  const auto name = unique_abstract_name();
  NotifyListener listener(name);
  ScopedEnv notify("NOTIFY_SOCKET", name);
  ASSERT_TRUE(sd_notify_status("Protocol compatible; worker connected"));
  auto got = listener.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "STATUS=Protocol compatible; worker connected");
}

TEST(SystemdNotify, EnvironmentAndTextRules) {
  {
    ScopedEnv notify("NOTIFY_SOCKET", std::nullopt);
    ScopedEnv invocation("INVOCATION_ID", std::nullopt);
    EXPECT_TRUE(sd_notify_status("anything"));
    EXPECT_TRUE(systemd_transfer_main_pid(1));
  }
  {
    ScopedEnv notify("NOTIFY_SOCKET", std::nullopt);
    ScopedEnv invocation("INVOCATION_ID", "abc");
    EXPECT_EQ(systemd_transfer_main_pid(1).error().display(),
              "systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all");
  }
  {
    ScopedEnv notify("NOTIFY_SOCKET", "/nonexistent/notify.sock");
    EXPECT_EQ(sd_notify_status("two\nlines").error().display(), "systemd status must be one line");
    EXPECT_EQ(sd_notify_status("ok").error().display(),
              "connect systemd notify socket: No such file or directory (os error 2)");
    EXPECT_EQ(systemd_transfer_main_pid(1).error().display(),
              "connect systemd notify socket: No such file or directory (os error 2)");
  }
  {
    ScopedEnv notify("NOTIFY_SOCKET", "\xff\xfe");
    EXPECT_EQ(sd_notify_status("ok").error().display(), "NOTIFY_SOCKET is not valid UTF-8");
  }
}

// A systemctl first on the search path: prints `out`, `err` and exits with
// `status`; it records the names of the variables it was given.
struct SystemctlStub {
  testing::TempDir dir;
  fs::path cgroup = dir / "cgroup";
  fs::path env_log = dir / "systemctl.env";
  std::optional<ScopedEnv> path;

  void install(const std::string& out, const std::string& err, int status) {
    fs::create_directories(dir / "bin");
    testing::write_text(dir / "bin" / "systemctl", "#!/bin/sh\nenv > " + env_log.string() + "\necho \"$*\" >> " +
                                                       env_log.string() + "\nprintf '" + out + "'\nprintf '" + err +
                                                       "' >&2\nexit " + std::to_string(status) + "\n");
    ::chmod((dir / "bin" / "systemctl").c_str(), 0755);
    path.emplace("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  }
  // No systemctl anywhere on the search path.
  void remove() {
    fs::create_directories(dir / "empty");
    path.emplace("PATH", (dir / "empty").string());
  }
};

TEST(SystemdHandoverCheck, NotifyAccessOfTheServiceUnitDecides) {
  const auto name = unique_abstract_name();
  NotifyListener listener(name);
  ScopedEnv invocation("INVOCATION_ID", "abc");
  ScopedEnv notify("NOTIFY_SOCKET", name);
  ScopedEnv token("TLVN_HANDOVER_TOKEN", "secret");
  constexpr const char* kCgroup =
      "12:pids:/system.slice/tolvane-worker.service\n1:name=systemd:/system.slice/tolvane-worker.service\n0::/\n";
  struct Case {
    const char* name;
    std::function<void(SystemctlStub&)> setup;
    bool ready;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"all", [](SystemctlStub& s) { s.install("all\\n", "", 0); }, true,
       "systemd notification socket is available for acknowledged MainPID transfer"},
      {"none", [](SystemctlStub& s) { s.install("none\\n", "", 0); }, false,
       "systemd unit tolvane-worker.service has NotifyAccess=none; reinstall it with NotifyAccess=all"},
      {"failing systemctl", [](SystemctlStub& s) { s.install("", "  Failed to connect to bus  \\n", 1); }, false,
       "cannot inspect NotifyAccess for systemd unit tolvane-worker.service: Failed to connect to bus"},
      {"no systemctl", [](SystemctlStub& s) { s.remove(); }, false,
       "cannot inspect NotifyAccess for systemd unit tolvane-worker.service: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SystemctlStub stub;
    testing::write_text(stub.cgroup, kCgroup);
    c.setup(stub);
    const auto check = check_systemd_main_pid_transfer(stub.cgroup);
    EXPECT_TRUE(check.required);
    EXPECT_EQ(check.ready, c.ready);
    EXPECT_EQ(check.detail, c.detail);
    if (fs::exists(stub.env_log)) {
      const auto seen = testing::read_text(stub.env_log);
      EXPECT_NE(seen.find("show --property=NotifyAccess --value tolvane-worker.service"), std::string::npos) << seen;
      EXPECT_EQ(seen.find("TLVN_HANDOVER_"), std::string::npos) << "the handover token never reaches a child";
    }
  }
}

TEST(SystemdHandoverCheck, EnvironmentAndUnitRules) {
  SystemctlStub stub;
  stub.install("all\\n", "", 0);
  {
    ScopedEnv invocation("INVOCATION_ID", std::nullopt);
    const auto check = check_systemd_main_pid_transfer(stub.cgroup);
    EXPECT_FALSE(check.required);
    EXPECT_TRUE(check.ready);
    EXPECT_EQ(check.detail, "worker is not supervised by systemd; MainPID transfer is not required");
  }
  ScopedEnv invocation("INVOCATION_ID", "abc");
  {
    ScopedEnv notify("NOTIFY_SOCKET", std::nullopt);
    EXPECT_EQ(check_systemd_main_pid_transfer(stub.cgroup).detail,
              "systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all");
  }
  {
    ScopedEnv notify("NOTIFY_SOCKET", "");
    EXPECT_EQ(check_systemd_main_pid_transfer(stub.cgroup).detail, "systemd exposed an empty NOTIFY_SOCKET");
  }
  ScopedEnv notify("NOTIFY_SOCKET", "/nonexistent/notify.sock");
  for (const char* cgroup : {"0::/user.slice/session-1.scope\n1:cpu:/\n", ""}) {
    testing::write_text(stub.cgroup, cgroup);
    const auto check = check_systemd_main_pid_transfer(stub.cgroup);
    EXPECT_FALSE(check.ready);
    EXPECT_EQ(check.detail, "cannot determine the worker systemd unit from /proc/self/cgroup");
  }
  // "all", but the socket cannot be reached: its error is the detail.
  testing::write_text(stub.cgroup, "0::/system.slice/tolvane-worker.service\n");
  EXPECT_EQ(check_systemd_main_pid_transfer(stub.cgroup).detail,
            "connect systemd notify socket: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tlvn::handover
