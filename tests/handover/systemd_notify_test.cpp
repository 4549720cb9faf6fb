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

#include "handover_test_util.hpp"
#include "support/test_support.hpp"

namespace tlvn::handover {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;

struct Datagram {
  std::string text;
  std::vector<util::UniqueFd> fds;
  std::optional<pid_t> sender;
};

// Stands in for the service manager's notification socket: an AF_UNIX
// datagram socket with SO_PASSCRED, bound to a path or an abstract name.
class NotifyListener {
 public:
  explicit NotifyListener(const std::string& address) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socklen_t len = 0;
    if (address.starts_with('@')) {
      std::memcpy(addr.sun_path + 1, address.data() + 1, address.size() - 1);
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    } else {
      std::memcpy(addr.sun_path, address.data(), address.size());
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + 1);
    }
    const int on = 1;
    EXPECT_EQ(::setsockopt(fd_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
  }

  std::optional<Datagram> receive(std::chrono::milliseconds limit = 30s) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char buf[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * 4)];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_.get(), &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) return std::nullopt;
    Datagram d;
    d.text.assign(buf, static_cast<std::size_t>(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET) continue;
      if (c->cmsg_type == SCM_RIGHTS) {
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int fd = -1;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          d.fds.emplace_back(fd);
        }
      } else if (c->cmsg_type == SCM_CREDENTIALS) {
        ucred cred{};
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        d.sender = cred.pid;
      }
    }
    return d;
  }

 private:
  util::UniqueFd fd_;
};

std::string unique_abstract_name() { return "@tlvn-notify-test-" + std::to_string(::getpid()); }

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
