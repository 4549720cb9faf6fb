/*
 * Sends one plain HTTP GET for /health over a raw socket and returns the status code from the
 * reply's first line. The address is parsed without any name lookup, the connect runs non-blocking
 * so that its wait is bounded, and the socket then returns to blocking mode for a timed send and
 * receive. A status that parses is a success here, 503 as much as 200, so judging it is left to
 * the caller.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <optional>

#include "hostapp/app_container.hpp"
#include "util/io_error.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::hostapp {

namespace {

constexpr int kProbeConnectMillis = 2000;
// Limits each send or receive call, not the exchange as a whole.
constexpr int kProbeIoSeconds = 3;
constexpr std::size_t kProbeReadBytes = 256;

struct ProbeAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

std::optional<std::uint16_t> parse_u16(std::string_view text) {
  std::uint16_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character it cannot use, so "80x" is refused by the end check
  // and "65536" by the range error.
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// An IPv4 address, or an IPv6 one in square brackets, then ":" and a port.
std::optional<ProbeAddress> parse_probe_address(std::string_view text) {
  // Splitting at the last colon keeps an IPv6 host whole: "[::1]:8080" gives "[::1]" and 8080.
  // Without brackets the host "::1" goes to the IPv4 parser, which refuses it.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_u16(text.substr(colon + 1));
  if (!port) return std::nullopt;
  const auto host = text.substr(0, colon);
  ProbeAddress out;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(*port);
    // inet_pton needs a terminated string, which a slice of a string_view is not, hence the copy.
    if (::inet_pton(AF_INET6, std::string(host.substr(1, host.size() - 2)).c_str(), &v6->sin6_addr) != 1)
      return std::nullopt;
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(*port);
  if (::inet_pton(AF_INET, std::string(host).c_str(), &v4->sin_addr) != 1) return std::nullopt;
  out.length = sizeof(sockaddr_in);
  return out;
}

std::expected<util::UniqueFd, util::IoError> connect_within(const ProbeAddress& address, int millis) {
  util::UniqueFd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(util::IoError::last());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect; other errors end the attempt at
    // once.
    if (errno != EINPROGRESS) return std::unexpected(util::IoError::last());
    pollfd p{fd.get(), POLLOUT, 0};
    int ready = 0;
    while ((ready = ::poll(&p, 1, millis)) < 0 && errno == EINTR) {
    }
    if (ready < 0) return std::unexpected(util::IoError::last());
    if (ready == 0) return std::unexpected(util::IoError::from_errno(ETIMEDOUT));
    // Becoming writable only means the connect has finished, not that it worked. SO_ERROR holds
    // the outcome, such as ECONNREFUSED.
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return std::unexpected(util::IoError::last());
    if (error != 0) return std::unexpected(util::IoError::from_errno(error));
  }
  // Send and receive timeouts matter only on a blocking socket; left non-blocking, a receive
  // before the reply arrived would fail at once with EAGAIN.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(util::IoError::last());
  return fd;
}

}  // namespace

std::expected<std::uint16_t, std::string> probe_http_health(std::string_view host, std::uint16_t port) {
  const std::string address_text = std::string(host) + ":" + std::to_string(port);
  const auto address = parse_probe_address(address_text);
  if (!address) return std::unexpected("bad address " + address_text + ": invalid socket address syntax");
  auto connected = connect_within(*address, kProbeConnectMillis);
  if (!connected) return std::unexpected("connect " + address_text + ": " + connected.error().display());
  const int fd = connected->get();
  const timeval limit{kProbeIoSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

  const std::string request = "GET /health HTTP/1.0\r\nHost: " + address_text + "\r\nConnection: close\r\n\r\n";
  for (std::size_t sent = 0; sent < request.size();) {
    // A container that hung up must not end the worker with SIGPIPE.
    const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("write: " + util::IoError::last().display());
    }
    // A send may take only part of the request, so the loop continues from the first unsent byte.
    sent += static_cast<std::size_t>(n);
  }
  std::array<char, kProbeReadBytes> buf{};
  ssize_t got = 0;
  while ((got = ::recv(fd, buf.data(), buf.size(), 0)) < 0 && errno == EINTR) {
  }
  if (got < 0) return std::unexpected("read: " + util::IoError::last().display());

  // If the peer closes without replying, got is 0, the line and its tokens are empty, and the
  // result is the status line error.
  const std::string_view reply(buf.data(), static_cast<std::size_t>(got));
  const auto line = reply.substr(0, reply.find('\n'));
  // The second white-space separated token of the status line.
  std::size_t at = 0;
  const auto next_token = [&]() -> std::string_view {
    while (at < line.size() && util::is_ascii_space(line[at])) ++at;
    const auto begin = at;
    while (at < line.size() && !util::is_ascii_space(line[at])) ++at;
    return line.substr(begin, at - begin);
  };
  // Drops the protocol token: from "HTTP/1.1 200 OK" the first call takes "HTTP/1.1" and the next
  // gives "200".
  next_token();
  const auto status = parse_u16(next_token());
  if (!status) return std::unexpected(std::string("could not parse HTTP status line"));
  return *status;
}

}  // namespace tlvn::hostapp
