#include "import/source_rules.hpp"

#include <cstdint>

#include "util/text.hpp"

namespace tlvn::import {

namespace {

constexpr std::size_t kMaxSlugBytes = 64;

bool is_path_separator(char c) { return c == '/' || c == '\\'; }

std::string_view trim_slug_punctuation(std::string_view s, bool front) {
  auto edge = [](char c) { return c == '-' || c == '.' || c == '_'; };
  while (front && !s.empty() && edge(s.front())) s.remove_prefix(1);
  while (!s.empty() && edge(s.back())) s.remove_suffix(1);
  return s;
}

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte,
// which then counts as one character of its own).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

}  // namespace

std::expected<void, ImportError> validate_user_path(std::string_view path) {
  if (util::trim(path).empty()) return std::unexpected(ImportError::bad_request("path is required"));
  if (path.empty() || path.front() != '/') {
    return std::unexpected(ImportError::bad_request("path must be absolute"));
  }
  // The system's path calls stop at a NUL: the folder acted on would be
  // another one than the text names.
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(ImportError::bad_request(std::string(kNulInPathText)));
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t stop = slash == std::string_view::npos ? path.size() : slash;
    if (path.substr(start, stop - start) == "..") {
      return std::unexpected(ImportError::other("path traversal ('..') is not allowed"));
    }
    start = stop + 1;
  }
  return {};
}

std::string normalize_model_slug(std::string_view text) {
  std::string_view name = util::trim(text);
  while (!name.empty() && is_path_separator(name.back())) name.remove_suffix(1);
  if (const auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);

  std::string slug;
  slug.reserve(name.size());
  auto put = [&](char c) {
    if (c == '.' && !slug.empty() && slug.back() == '.') return;
    if (c == '-' && !slug.empty() && slug.back() == '-') return;
    slug += c;
  };
  for (std::size_t i = 0; i < name.size();) {
    const auto lead = static_cast<unsigned char>(name[i]);
    if (lead < 0x80) {
      const char c = (lead >= 'A' && lead <= 'Z') ? static_cast<char>(lead - 'A' + 'a') : static_cast<char>(lead);
      const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
      put(keep ? c : '-');
      ++i;
      continue;
    }
    const std::size_t len = std::min(sequence_length(lead), name.size() - i);
    const std::string_view ch = name.substr(i, len);
    i += len;
    // Of all characters beyond ASCII only two lowercase into ASCII letters:
    // KELVIN SIGN into "k", and CAPITAL I WITH DOT ABOVE into "i" followed by
    // a combining dot (which, like every other such character, is a "-").
    if (ch == "\u212A") {
      put('k');
    } else if (ch == "\u0130") {
      put('i');
      put('-');
    } else {
      put('-');
    }
  }

  std::string_view out = trim_slug_punctuation(slug, true);
  out = trim_slug_punctuation(out.substr(0, std::min(out.size(), kMaxSlugBytes)), false);
  if (out.empty()) return "model";
  return std::string(out);
}

}  // namespace tlvn::import
