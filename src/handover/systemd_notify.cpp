/*
 * Tells systemd, over the datagram socket named by NOTIFY_SOCKET, what the worker's status is and
 * which process is now its main one. The status and transfer calls each read the variable afresh,
 * connect a new socket and send; no state is kept between calls. The transfer follows its message
 * with a barrier and waits until the manager has worked through both. The check is the dry run for
 * it: it looks at the environment, the unit's NotifyAccess and the socket, but sends nothing, so a
 * handover can be turned down before any main PID has moved.
 */
#include "handover/systemd_notify.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "core/child_process.hpp"
#include "util/text.hpp"

namespace tlvn::handover {
namespace {

// Unset is kept apart from NotUtf8 because callers may treat a missing variable as "nothing to
// notify", while an unreadable one is an error.
enum class NotifyEnv { Unset, NotUtf8, Set };

struct NotifySocketVar {
  NotifyEnv state = NotifyEnv::Unset;
  std::string value;
};

NotifySocketVar notify_socket_var() {
  const char* raw = std::getenv("NOTIFY_SOCKET");
  if (raw == nullptr) return {};
  std::string value(raw);
  if (!util::is_valid_utf8(value)) return {NotifyEnv::NotUtf8, {}};
  return {NotifyEnv::Set, std::move(value)};
}

// A datagram goes out whole or not at all, so there is no partial send to continue; only an
// interrupted call is repeated. MSG_NOSIGNAL turns a broken peer into an error return instead of a
// SIGPIPE that could end the process.
HandoverResult<void> send_datagram(int fd, std::string_view data, const char* context) {
  for (;;) {
    if (::send(fd, data.data(), data.size(), MSG_NOSIGNAL) >= 0) return {};
    if (errno != EINTR) return std::unexpected(HandoverError::systemd_io(context, util::IoError::last()));
  }
}

// The unit from the lines of a cgroup file: the first last-component that
// ends in ".service" (scopes and the root are skipped).
std::optional<std::string> service_unit_from_cgroup(const std::filesystem::path& cgroup_file) {
  std::ifstream in(cgroup_file);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    // "0::/system.slice/worker.service" gives "worker.service"; "0::/" gives an empty component,
    // which does not match, and the loop goes on.
    const auto slash = line.rfind('/');
    const std::string_view last =
        slash == std::string::npos ? std::string_view(line) : std::string_view(line).substr(slash + 1);
    if (last.ends_with(".service")) return std::string(last);
  }
  return std::nullopt;
}

}  // namespace

// Returns a connected socket that the caller owns. A leading '@' selects the abstract namespace;
// other addresses are taken as file system paths.
HandoverResult<util::UniqueFd> open_notify_socket(std::string_view address) {
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(HandoverError::systemd_io("open systemd notify socket", util::IoError::last()));

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socklen_t len = 0;
  if (address.starts_with('@')) {
    const std::string_view name = address.substr(1);
    if (name.size() + 1 > sizeof(addr.sun_path)) {
      return std::unexpected(HandoverError::systemd_io(
          "parse abstract NOTIFY_SOCKET", util::IoError("abstract socket name must be shorter than SUN_LEN")));
    }
    addr.sun_path[0] = '\0';
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // An abstract name has no terminator: its length alone marks its end, so the length must cover
    // exactly the leading zero byte and the name. For "@tlvn" that is the offset of sun_path + 1 +
    // 4; passing sizeof(addr) would name a different socket.
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  } else {
    if (address.size() + 1 > sizeof(addr.sun_path) || address.find('\0') != std::string_view::npos) {
      return std::unexpected(HandoverError::systemd_io("connect systemd notify socket",
                                                       util::IoError("path must be shorter than SUN_LEN")));
    }
    // The terminating zero is already there, as addr was zero-initialised and the size check left
    // room for it; the + 1 in the length counts it.
    std::memcpy(addr.sun_path, address.data(), address.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + 1);
  }
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    if (errno != EINTR) {
      return std::unexpected(HandoverError::systemd_io("connect systemd notify socket", util::IoError::last()));
    }
  }
  return fd;
}

// Succeeds without sending when NOTIFY_SOCKET is unset, so it can be called outside systemd.
HandoverResult<void> sd_notify_status(std::string_view text) {
  const auto var = notify_socket_var();
  if (var.state == NotifyEnv::Unset) return {};
  if (var.state == NotifyEnv::NotUtf8)
    return std::unexpected(HandoverError::systemd("NOTIFY_SOCKET is not valid UTF-8"));
  // Newlines separate assignments in a notification: a text such as "ok\nMAINPID=1" would set a
  // second field besides the status.
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(HandoverError::systemd("systemd status must be one line"));
  }
  auto sock = open_notify_socket(var.value);
  if (!sock) return std::unexpected(std::move(sock).error());
  return send_datagram(sock->get(), "STATUS=" + std::string(text), "send systemd status notification");
}

// Success means either that the manager has processed the new main PID or that there is no systemd
// to tell. An error after the first send does not show that the PID stayed as it was: the MAINPID
// message may already have taken effect.
HandoverResult<void> systemd_transfer_main_pid(pid_t pid, std::chrono::milliseconds ack_timeout) {
  const auto var = notify_socket_var();
  if (var.state == NotifyEnv::Unset) {
    // Without INVOCATION_ID the worker was not started by systemd and there is nothing to
    // transfer; with it, a missing socket means that the manager cannot be told, which must not
    // pass for success.
    if (std::getenv("INVOCATION_ID") == nullptr) return {};
    return std::unexpected(
        HandoverError::systemd("systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all"));
  }
  if (var.state == NotifyEnv::NotUtf8)
    return std::unexpected(HandoverError::systemd("NOTIFY_SOCKET is not valid UTF-8"));

  auto sock = open_notify_socket(var.value);
  if (!sock) return std::unexpected(std::move(sock).error());
  if (auto sent =
          send_datagram(sock->get(), "MAINPID=" + std::to_string(pid) + "\nSTATUS=Worker handover generation active",
                        "send systemd MainPID notification");
      !sent) {
    return sent;
  }

  // Created after the MAINPID message is sent, and passed on over the same socket, so that the
  // barrier queues behind that message.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return std::unexpected(HandoverError::systemd_io("create systemd barrier pipe", util::IoError::last()));
  }
  util::UniqueFd read_end(ends[0]);
  util::UniqueFd write_end(ends[1]);

  // The barrier: the manager closes its copy of the write end once it has
  // processed every earlier notification, which reads here as end of file.
  constexpr std::string_view kBarrier = "BARRIER=1";
  iovec iov{const_cast<char*>(kBarrier.data()), kBarrier.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  // Must be set before CMSG_FIRSTHDR, which returns null when the control length cannot hold a
  // header.
  msg.msg_controllen = sizeof control;
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  if (cmsg == nullptr) return std::unexpected(HandoverError::systemd("construct systemd barrier control message"));
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  const int passed = write_end.get();
  // Copied bytewise because CMSG_DATA is not guaranteed to be aligned for an int. The kernel
  // duplicates the descriptor into the message, so closing ours after the send does not affect the
  // manager's copy.
  std::memcpy(CMSG_DATA(cmsg), &passed, sizeof passed);
  for (;;) {
    if (::sendmsg(sock->get(), &msg, MSG_NOSIGNAL) >= 0) break;
    if (errno != EINTR) {
      return std::unexpected(HandoverError::systemd_io("send systemd notification barrier", util::IoError::last()));
    }
  }
  // Our own write end has to go before the wait: while it is open the pipe has a writer left, and
  // end of file would not arrive even after the manager closed its copy.
  write_end.reset();

  // The expected wake-up is a hang-up, which poll reports even though only POLLIN is asked for;
  // the read below then tells end of file from stray data.
  pollfd pfd{read_end.get(), POLLIN, 0};
  for (;;) {
    const int n = ::poll(&pfd, 1, static_cast<int>(ack_timeout.count()));
    if (n > 0) break;
    if (n == 0) {
      return std::unexpected(HandoverError::systemd("systemd did not acknowledge the MainPID notification within 5s"));
    }
    if (errno != EINTR) {
      return std::unexpected(HandoverError::systemd_io("wait for systemd notification barrier", util::IoError::last()));
    }
  }
  char byte = 0;
  ssize_t got = 0;
  do {
    got = ::read(read_end.get(), &byte, 1);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    return std::unexpected(HandoverError::systemd_io("read systemd notification barrier", util::IoError::last()));
  }
  if (got > 0) return std::unexpected(HandoverError::systemd("systemd barrier pipe returned unexpected data"));
  return {};
}

// The first result field is false only when systemd does not supervise the worker; the second says
// whether the handover may go ahead, and the text gives the reason.
SystemdHandoverCheck check_systemd_main_pid_transfer(const std::filesystem::path& cgroup_file) {
  if (std::getenv("INVOCATION_ID") == nullptr) {
    return {false, true, "worker is not supervised by systemd; MainPID transfer is not required"};
  }
  const char* raw = std::getenv("NOTIFY_SOCKET");
  if (raw == nullptr) {
    return {true, false, "systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all"};
  }
  const std::string socket(raw);
  // Tested on its own because an empty string is valid UTF-8 and would pass the next check.
  if (socket.empty()) return {true, false, "systemd exposed an empty NOTIFY_SOCKET"};
  if (!util::is_valid_utf8(socket)) return {true, false, "NOTIFY_SOCKET is not valid UTF-8"};

  const auto unit = service_unit_from_cgroup(cgroup_file);
  if (!unit) return {true, false, "cannot determine the worker systemd unit from /proc/self/cgroup"};
  // The child must not inherit the handover token (nor look like a replacement).
  auto ran = run_child_captured(ChildRequest{"systemctl",
                                             {"show", "--property=NotifyAccess", "--value", *unit},
                                             environment_without_prefix("TLVN_HANDOVER_")});
  if (!ran) return {true, false, "cannot inspect NotifyAccess for systemd unit " + *unit + ": " + ran.error()};
  // The command ran but reported failure, so its error output becomes the reason; a command that
  // could not be run was handled above.
  if (ran->exit_code != 0) {
    return {true, false,
            "cannot inspect NotifyAccess for systemd unit " + *unit + ": " +
                std::string(util::trim(util::lossy_utf8(ran->err)))};
  }
  // The output ends in a newline, so "all\n" has to be trimmed before the comparison. Any value
  // but "all" is refused, as the message about the new main PID may come from a process that a
  // narrower setting ignores.
  const std::string value(util::trim(util::lossy_utf8(ran->out)));
  if (value != "all") {
    return {true, false,
            "systemd unit " + *unit + " has NotifyAccess=" + value + "; reinstall it with NotifyAccess=all"};
  }
  // Connecting shows that the socket exists and accepts this process; the probe is closed again
  // without sending.
  if (auto probe = open_notify_socket(socket); !probe) return {true, false, probe.error().display()};
  return {true, true, "systemd notification socket is available for acknowledged MainPID transfer"};
}

}  // namespace tlvn::handover
