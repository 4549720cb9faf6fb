#pragma once
// A caller that takes its answer at a fixed rate, as a client on a slow
// link or a consumer that processes as it reads does, and the check of what
// it got.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <thread>

namespace tlvn::testing {

// Readies a socket, before it connects, to read as a paced caller: the
// least receive buffer, so that what the server cannot send waits in the
// server's own send queue, not in the reader's, and the reader's window
// opens a few KiB at a time as it reads; and the segment size of an
// Ethernet link instead of loopback's 64 KiB, which sizes the server's send
// buffer as such a link would at first (hundreds of KiB, not MiB), so that
// an answer larger than the buffers is read at a slow rate within seconds.
inline void pace_socket(int fd) {
  const int receive_buffer = 1;  // raised to the kernel's least
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  const int segment = 1448;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
}

struct PacedRead {
  std::string received;
  boost::system::error_code end;  // how the stream ended, when it did
  std::chrono::steady_clock::time_point last_read;
};

// Reads `stream` (any stream with a synchronous read_some) in pieces of at
// most 1 KiB, each taken only when its time at `bytes_per_second` has come,
// until the stream ends or `stop_after` bytes have come.
template <class Stream>
PacedRead read_at_rate(Stream& stream, std::size_t bytes_per_second,
                       std::size_t stop_after = std::numeric_limits<std::size_t>::max()) {
  PacedRead read;
  const auto start = std::chrono::steady_clock::now();
  char piece[1024];
  while (read.received.size() < stop_after) {
    const auto due =
        start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(
                    static_cast<double>(read.received.size()) / static_cast<double>(bytes_per_second)));
    std::this_thread::sleep_until(due);
    const auto want = std::min(sizeof piece, stop_after - read.received.size());
    const auto n = stream.read_some(boost::asio::buffer(piece, want), read.end);
    read.received.append(piece, n);
    read.last_read = std::chrono::steady_clock::now();
    if (read.end) break;
  }
  return read;
}

// The body of the one HTTP answer in `bytes`, when the answer is whole.
inline std::optional<std::string> whole_answer_body(const std::string& bytes) {
  boost::beast::http::response_parser<boost::beast::http::string_body> parser;
  parser.body_limit(boost::none);
  parser.eager(true);
  boost::beast::error_code ec;
  std::size_t at = 0;
  while (at < bytes.size() && !parser.is_done()) {
    const auto used = parser.put(boost::asio::buffer(bytes.data() + at, bytes.size() - at), ec);
    if (ec || used == 0) break;
    at += used;
  }
  // A body that ends with the connection ends here.
  if (!parser.is_done() && !ec) parser.put_eof(ec);
  if (ec || !parser.is_done()) return std::nullopt;
  return parser.get().body();
}

}  // namespace tlvn::testing
