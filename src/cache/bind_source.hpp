#pragma once
// The check every host path passes before it is bind-mounted into a
// container: trimmed, resolved to its canonical form (links followed), and
// judged by the node's fixed folder policy, which only lets a selectable
// folder through.
#include <expected>
#include <string>
#include <string_view>

namespace tlvn::cache {

struct BindSourceError {
  enum class Kind { Empty, Unresolvable, Refused };
  Kind kind = Kind::Empty;
  std::string path;    // Unresolvable: the trimmed path
  std::string detail;  // Unresolvable: the system's error; Refused: the policy's reason
  // "refusing an empty bind-mount source", "refusing to bind-mount \"p\":
  // cannot resolve path (error)", or the policy's reason alone.
  [[nodiscard]] std::string text() const;
};

// The canonical path; the caller mounts the path as it was written, this only
// decides whether it may. No effect on disk.
[[nodiscard]] std::expected<std::string, BindSourceError> policy_checked_host_path(std::string_view path);

}  // namespace tlvn::cache
