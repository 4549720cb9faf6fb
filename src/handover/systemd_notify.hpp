#pragma once
// systemd's notification protocol, spoken directly: one-line status texts and
// the acknowledged MainPID transfer that lets a handover replacement become
// the service's main process. NOTIFY_SOCKET is read at each call; without it
// (no service manager) the senders do nothing.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "handover/handover_error.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::handover {

// A connected AF_UNIX datagram socket to `address`: a filesystem path, or an
// abstract name written with a leading "@".
[[nodiscard]] HandoverResult<util::UniqueFd> open_notify_socket(std::string_view address);

// Sends "STATUS=<text>". Refuses a text with a line break before any socket
// is opened.
[[nodiscard]] HandoverResult<void> sd_notify_status(std::string_view text);

inline constexpr std::chrono::milliseconds kBarrierAckTimeout{5000};

// Sends "MAINPID=<pid>\nSTATUS=Worker handover generation active", then
// "BARRIER=1" carrying the write end of a pipe, and waits (ack_timeout, the
// service manager's limit in production) until the manager closes its copy.
// Without NOTIFY_SOCKET and INVOCATION_ID (not supervised) it does nothing.
[[nodiscard]] HandoverResult<void> systemd_transfer_main_pid(
    pid_t pid, std::chrono::milliseconds ack_timeout = kBarrierAckTimeout);

// Whether a MainPID handover can be carried out now; reported to the
// controller as "systemdHandover".
struct SystemdHandoverCheck {
  bool required = false;  // systemd supervises the worker
  bool ready = false;
  std::string detail;
};

inline constexpr const char* kProcSelfCgroup = "/proc/self/cgroup";

// The unit is the first ".service" last path component of `cgroup_file`
// (this process's own in production); "systemctl show" from the search path
// tells its NotifyAccess. systemctl gets the worker's environment without
// its TLVN_HANDOVER_ variables. Never fails: problems become ready false.
[[nodiscard]] SystemdHandoverCheck check_systemd_main_pid_transfer(
    const std::filesystem::path& cgroup_file = kProcSelfCgroup);

}  // namespace tlvn::handover
