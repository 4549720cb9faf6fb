#pragma once
// systemd's notification protocol, spoken directly: one-line status texts and
// the acknowledged MainPID transfer that lets a handover replacement become
// the service's main process. NOTIFY_SOCKET is read at each call; without it
// (no service manager) the senders do nothing.
#include <sys/types.h>

#include <chrono>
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

}  // namespace tlvn::handover
