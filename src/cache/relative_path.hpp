#pragma once
// The one rule for a relative path that names a file inside a tree the node
// owns (manifest entries, snapshot files): not empty, no leading "/", no
// backslash or NUL, and every "/"-separated piece non-empty, not "." and not "..".
#include <expected>
#include <string>
#include <string_view>

namespace tlvn::cache {

// Error: "invalid " + what + ": expected a canonical relative path" (the path
// itself is never echoed).
[[nodiscard]] std::expected<void, std::string> validate_canonical_relative_path(std::string_view text,
                                                                                std::string_view what);

// "a/b" and "c" joined as "a/b/c"; an empty side gives the other alone, so a
// name at the top of a folder (an empty parent, as util::split_rel gives it)
// never becomes a path with an empty piece, which every open below a
// descriptor refuses.
[[nodiscard]] std::string join_relative_path(std::string_view parent, std::string_view name);

}  // namespace tlvn::cache
