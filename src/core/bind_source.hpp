#pragma once
// The check every host path passes before it is bind-mounted into a
// container: trimmed, resolved to its canonical form (links followed), and
// judged by the node's host path policy.
#include <expected>
#include <string>
#include <string_view>

namespace tlvn {

// The resolved path, or the refusal's text: "refusing an empty bind-mount
// source", "refusing to bind-mount \"p\": cannot resolve path (error)". No
// effect on disk. The fixed policy on system folders joins here when the host
// application's path policy is built.
[[nodiscard]] std::expected<std::string, std::string> policy_checked_host_path(std::string_view path);

}  // namespace tlvn
