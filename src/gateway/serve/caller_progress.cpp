#include "gateway/serve/caller_progress.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <utility>

#include "core/settings.hpp"

namespace tlvn::gateway {

namespace {

// The kernel's record goes on past the part the C library declares; the
// byte counts follow it, in the kernel's order. The kernel's own header
// cannot stand beside the C library's, which Asio includes everywhere.
struct TcpInfoWithCounts {
  tcp_info declared;
  std::uint64_t pacing_rate;
  std::uint64_t max_pacing_rate;
  std::uint64_t bytes_acked;
};
static_assert(sizeof(tcp_info) == 104 && offsetof(TcpInfoWithCounts, bytes_acked) == 120,
              "the kernel's tcp_info puts tcpi_bytes_acked at byte 120");

// The socket's record with the bytes its peer has acknowledged since the
// connection began; none when the kernel does not say.
std::optional<TcpInfoWithCounts> tcp_info_with_counts(int socket) {
  TcpInfoWithCounts info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  // A kernel older than the count fills less of the record.
  if (size < sizeof info) return std::nullopt;
  return info;
}

}  // namespace

DropEnd drop_received(int socket, std::size_t& dropped, std::size_t until) {
  std::array<char, 16 * 1024> piece;
  while (dropped < until) {
    const auto n = ::recv(socket, piece.data(), piece.size(), 0);
    if (n > 0) {
      dropped += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return DropEnd::ended;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return DropEnd::wait;
    return DropEnd::ended;
  }
  return DropEnd::bound;
}

void reset_on_close(int socket) {
  const ::linger drop{.l_onoff = 1, .l_linger = 0};
  (void)::setsockopt(socket, SOL_SOCKET, SO_LINGER, &drop, sizeof drop);
}

std::optional<std::uint64_t> bytes_not_taken(int socket) {
  int queued = 0;
  if (::ioctl(socket, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<std::uint64_t>(queued);
}

std::optional<std::chrono::milliseconds> since_last_acknowledgement(int socket) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_last_ack_recv) + sizeof info.tcpi_last_ack_recv)
    return std::nullopt;
  return std::chrono::milliseconds(info.tcpi_last_ack_recv);
}

std::optional<std::uint64_t> LastTaken::look(int socket, std::chrono::steady_clock::time_point now) {
  // The count and the time of the last acknowledgement from one record:
  // the acknowledgement that moved the count is among those it times.
  const auto info = tcp_info_with_counts(socket);
  const auto previous = std::exchange(previous_look_, now);
  if (!info) return std::nullopt;
  if (info->bytes_acked != taken_) {
    taken_ = info->bytes_acked;
    // The socket counts in the kernel's ticks (10 ms at the coarsest), so
    // an acknowledgement may look up to one older than it is: one is given
    // back, from a time read once the socket told it.
    constexpr std::chrono::milliseconds kTick{10};
    const auto told = std::chrono::steady_clock::now();
    const std::chrono::milliseconds since(info->declared.tcpi_last_ack_recv);
    at_ = std::clamp(told - since + kTick, std::min(previous, told), told);
  }
  return info->bytes_acked;
}

RateFloor listener_rate_floor() { return RateFloor{.bytes_per_second = listener_min_rate()}; }

bool TakenWindow::below_floor(std::chrono::steady_clock::time_point now, std::uint64_t taken, bool caught_up,
                              std::uint64_t floor) {
  if (caught_up) count_ = 0;
  // Looks closer together than the interval (a transfer that starts between
  // two) are not kept: the looks kept must span the whole limit.
  const bool spaced = count_ == 0 || now - looks_[(first_ + count_ - 1) % kKept].at >= look_interval() * 3 / 4;
  if (spaced) {
    if (count_ == kKept) {
      first_ = (first_ + 1) % kKept;
      --count_;
    }
    looks_[(first_ + count_) % kKept] = Look{now, taken};
    ++count_;
  }
  // The newest look a whole limit old: what was taken since is what the
  // caller took over the limit (a little more, for the caller's good).
  const Look* from = nullptr;
  for (std::size_t i = 0; i < count_; ++i) {
    const Look& look = looks_[(first_ + i) % kKept];
    if (now - look.at < limit_) break;
    from = &look;
  }
  if (from == nullptr) return false;
  // Looks older than that one are needed no more.
  while (&looks_[first_] != from) {
    first_ = (first_ + 1) % kKept;
    --count_;
  }
  const auto window = std::chrono::duration<double>(now - from->at).count();
  const auto least = static_cast<double>(floor) * std::min(window, std::chrono::duration<double>(limit_).count());
  return static_cast<double>(taken - from->taken) < least;
}

}  // namespace tlvn::gateway
