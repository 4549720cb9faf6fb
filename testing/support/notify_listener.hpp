#pragma once
// Stands in for the service manager's notification socket: an AF_UNIX
// datagram socket with SO_PASSCRED, bound to a path or an abstract name
// ("@name"). A test reads each datagram with the descriptors it carried and
// answers a barrier the way it wants: close the pipe at once (acknowledged),
// hold it (never acknowledged), or write a byte into it.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "util/unique_fd.hpp"

namespace tlvn::testing {

struct NotifyDatagram {
  std::string text;
  std::vector<util::UniqueFd> fds;
  std::optional<pid_t> sender;
};

enum class BarrierAnswer { Close, Hold, WriteByte };

class NotifyListener {
 public:
  explicit NotifyListener(const std::string& address);

  // The next datagram, or nothing when none came within `limit`.
  std::optional<NotifyDatagram> receive(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The next datagram whose text starts with `prefix`; others are dropped.
  std::optional<NotifyDatagram> receive_starting_with(const std::string& prefix,
                                                      std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Answers the barrier `d` carries; a held pipe stays open until the
  // listener is destroyed.
  void answer(NotifyDatagram& d, BarrierAnswer how);

 private:
  util::UniqueFd fd_;
  std::vector<util::UniqueFd> held_;
};

}  // namespace tlvn::testing
