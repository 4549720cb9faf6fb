#pragma once
// Whether the node may write below a folder that others share (a hub of the
// model cache, the mounted origin). Writing there is safe only when nobody
// but root and the node's own user can move entries on the way to it: every
// folder from "/" down to it is owned by root or the node's uid, and is
// writable by group or others only with the sticky bit (the rule sshd's
// StrictModes and logrotate apply to the folders they write in). Anywhere
// else a user may rename a folder the node is working in and swap another
// in its place between two of the node's calls, however carefully each call
// is made.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

#include "util/io_error.hpp"

namespace tlvn::util {

// Checks every folder from "/" down to `target` (links in the configured
// path resolved first, then each folder opened without following a link and
// its owner and mode read from the descriptor). A missing tail is fine: the
// node makes it itself. The error of a folder that breaks the rule is EPERM
// with unsafe_root_message's text; another error is the I/O error met.
[[nodiscard]] std::expected<void, IoError> check_safe_root(const std::filesystem::path& target);

// The refusal, one text wherever a write is refused: names the root written,
// the folder that breaks the rule with its owner and mode, and the fix.
[[nodiscard]] std::string unsafe_root_message(const std::filesystem::path& target, const std::filesystem::path& folder,
                                              uid_t owner, mode_t mode);

}  // namespace tlvn::util
