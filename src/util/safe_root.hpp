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

// Checks every folder from "/" down to `target` as the kernel resolves it,
// component by component through descriptors: each folder on the way, and
// for each link on the way the folder holding it, must meet the rule, and
// the link must be root's or the node's. A path holding ".." is refused (the
// writers could resolve it elsewhere). A missing tail is fine for this
// report: ensure_safe_root makes it. The error of a folder or link that
// breaks the rule is EPERM with the refusal's text; another error is the I/O
// error met.
[[nodiscard]] std::expected<void, IoError> check_safe_root(const std::filesystem::path& target);

// The gate of every write: check_safe_root, with the missing tail made by
// the node itself (0755) below folders just checked, then the whole path
// judged again, so that a folder another user made first on the way is
// refused, never written in.
[[nodiscard]] std::expected<void, IoError> ensure_safe_root(const std::filesystem::path& target);

// Whether an error of check_safe_root or ensure_safe_root is the rule's
// refusal (its text says what to fix) rather than an I/O error met on the
// way, such as the failure to make a missing folder.
[[nodiscard]] bool is_safe_root_refusal(const IoError& error);

// The refusal, one text wherever a write is refused: names the root written,
// the folder that breaks the rule with its owner and mode, and the fix.
[[nodiscard]] std::string unsafe_root_message(const std::filesystem::path& target, const std::filesystem::path& folder,
                                              uid_t owner, mode_t mode);

}  // namespace tlvn::util
