#pragma once
// How the listeners tell a caller that reads slowly from one that stopped
// reading. A write entering the socket says little: with a send buffer of
// several MiB, a reader at a few KiB/s finds room for the next write only
// after the tens of seconds it takes to drain a third of it. What the
// caller's end acknowledged is what it took: its window opens only as it
// reads.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace tlvn::gateway {

// The bytes the peer of a TCP socket has acknowledged since the connection
// began; none when the kernel does not say.
[[nodiscard]] std::optional<std::uint64_t> bytes_taken_by_peer(int socket);

// How often a progress limit looks at what its caller took. A look finds
// only that bytes were taken since the last one, not when: the caller is
// given the benefit of the doubt, so a caller that stops is ended between
// the limit and a quarter more after its last byte.
[[nodiscard]] constexpr std::chrono::milliseconds taken_bytes_look_interval(std::chrono::milliseconds limit) {
  return std::max(limit / 4, std::chrono::milliseconds(1));
}

}  // namespace tlvn::gateway
