/*
 * Checks relative paths by their text alone, never touching the filesystem, and joins two of them;
 * the join validates neither side.
 */
#include "cache/relative_path.hpp"

namespace tlvn::cache {

std::expected<void, std::string> validate_canonical_relative_path(std::string_view text, std::string_view what) {
  const auto fail = [&] {
    return std::unexpected("invalid " + std::string(what) + ": expected a canonical relative path");
  };
  if (text.empty() || text.front() == '/') return fail();
  if (text.find('\\') != std::string_view::npos || text.find('\0') != std::string_view::npos) return fail();
  std::size_t start = 0;
  for (;;) {
    const auto slash = text.find('/', start);
    const auto piece = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // A trailing slash fails here too: for "a/" start becomes 2, the text's size, where substr
    // still is valid and yields an empty piece.
    if (piece.empty() || piece == "." || piece == "..") return fail();
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

std::string join_relative_path(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  if (name.empty()) return std::string(parent);
  std::string out;
  // The 1 is for the slash, so the appends below need no second allocation.
  out.reserve(parent.size() + 1 + name.size());
  out.append(parent).append(1, '/').append(name);
  return out;
}

}  // namespace tlvn::cache
