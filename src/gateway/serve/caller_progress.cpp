#include "gateway/serve/caller_progress.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstddef>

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

}  // namespace

std::optional<std::uint64_t> bytes_taken_by_peer(int socket) {
  TcpInfoWithCounts info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  // A kernel older than the count fills less of the record.
  if (size < sizeof info) return std::nullopt;
  return info.bytes_acked;
}

}  // namespace tlvn::gateway
