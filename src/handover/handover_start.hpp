#pragma once
// The handover hints that mark a process as the replacement of a running
// worker: the old process passes them in the environment when it spawns the
// new executable.
//   TLVN_HANDOVER_GENERATION    generation, trimmed, not blank
//   TLVN_HANDOVER_TOKEN         token, trimmed, not blank
//   TLVN_HANDOVER_GATEWAY_PORT  the replacement's data-gateway port, u16, not 0
//   TLVN_HANDOVER_OLD_PID       the old process id, i32, not 0
#include <cstdint>
#include <optional>
#include <string>

namespace tlvn::handover {

struct HandoverStart {
  std::string generation;
  std::string token;
  std::uint16_t gateway_port = 0;
  std::int32_t old_pid = 0;

  bool operator==(const HandoverStart&) const = default;
};

// Present only when all four variables are set and valid.
[[nodiscard]] std::optional<HandoverStart> read_handover_env();

// The generation of the hints until the replacement has completed its
// handover; nothing afterwards (and nothing for a process that is no
// replacement).
[[nodiscard]] std::optional<std::string> pending_handover_generation();

}  // namespace tlvn::handover
