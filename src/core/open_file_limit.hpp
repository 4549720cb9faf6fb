#pragma once

#include <cstdint>

namespace tlvn {

// Descriptors the process keeps apart from its callers: its own files,
// sockets, pipes, log and journal.
inline constexpr std::uint64_t kOpenFileReserve = 128;

// Raises the soft limit on open descriptors to the hard one (systemd starts
// services at 1,024 soft, far below the hard limit) and logs the figures.
// Once, at start, before anything reads the listener limits.
void raise_open_file_limit();

// The process's soft limit on open descriptors, as it stands now.
[[nodiscard]] std::uint64_t open_file_limit();

struct ListenerCaps {
  std::uint64_t data_gateway = 0;
  std::uint64_t model_transfer = 0;
  bool operator==(const ListenerCaps&) const = default;
};

// The listeners' caps lowered, where they must be, so that every caller
// they admit has its two descriptors (its connection, and its relay's to an
// engine or the file it is sent) beside the reserve: each keeps at least
// one, and the two keep their proportion.
[[nodiscard]] ListenerCaps fit_listener_caps(ListenerCaps configured, std::uint64_t open_file_limit);

}  // namespace tlvn
