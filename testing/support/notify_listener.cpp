/*
 * Receives datagrams on a Unix socket bound to a given address and hands each out as text, sender
 * pid and passed descriptors. receive() takes the next one, receive_starting_with() repeats that
 * until a prefix matches, and answer() then settles what becomes of the descriptors that came
 * along.
 */
#include "support/notify_listener.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace tlvn::testing {

NotifyListener::NotifyListener(const std::string& address) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socklen_t len = 0;
  if (address.starts_with('@')) {
    // A leading '@' means an abstract name: byte 0 stays NUL and the rest follows with no
    // terminator, so the length must be exact. "@abc" counts 4 bytes, while the path "/abc" counts
    // 5 with its NUL.
    std::memcpy(addr.sun_path + 1, address.data() + 1, address.size() - 1);
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  } else {
    std::memcpy(addr.sun_path, address.data(), address.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + 1);
  }
  const int on = 1;
  // Set before the bind, so no datagram can arrive while credentials are still off.
  EXPECT_EQ(::setsockopt(fd_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
  EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
}

std::optional<NotifyDatagram> NotifyListener::receive(std::chrono::milliseconds limit) {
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
  NotifyDatagram d;
  d.text.assign(buf, static_cast<std::size_t>(n));
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_RIGHTS) {
      // The payload is what remains after the header: on a 64-bit system a cmsg_len of 24 less 16
      // leaves 8 bytes, two descriptors.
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

std::optional<NotifyDatagram> NotifyListener::receive_starting_with(const std::string& prefix,
                                                                    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The deadline is fixed once, so skipped datagrams, which are gone for later calls, do not
    // extend the wait. Stopping at 0 also keeps a negative timeout, which poll takes as no limit,
    // from reaching receive().
    if (left.count() <= 0) return std::nullopt;
    auto d = receive(left);
    if (!d) return std::nullopt;
    if (d->text.starts_with(prefix)) return d;
  }
}

void NotifyListener::answer(NotifyDatagram& d, BarrierAnswer how) {
  switch (how) {
    case BarrierAnswer::Close:
      d.fds.clear();
      break;
    case BarrierAnswer::Hold:
      // Moved into the listener, the descriptors outlive `d`. Each case leaves d.fds empty, so a
      // second answer() finds nothing to do.
      for (auto& fd : d.fds) held_.push_back(std::move(fd));
      d.fds.clear();
      break;
    case BarrierAnswer::WriteByte:
      for (auto& fd : d.fds) EXPECT_EQ(::write(fd.get(), "x", 1), 1);
      d.fds.clear();
      break;
  }
}

}  // namespace tlvn::testing
