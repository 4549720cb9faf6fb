/*
 * Works on image names as plain text, with no I/O. parse_image_reference cuts off the digest, then
 * the tag, and hands the rest to normalize_image_reference, which settles the registry part.
 * decode_lan_repository stands apart: it unpacks a hex-coded name and returns it without
 * normalising it.
 */
#include "gateway/image_reference.hpp"

#include "util/text.hpp"

namespace tlvn::gateway {

std::string normalize_image_reference(std::string_view repository) {
  // "app" becomes "docker.io/library/app", "team/app" becomes "docker.io/team/app", and
  // "host:5000/app" stays as it is.
  const auto slash = repository.find('/');
  if (slash != std::string_view::npos) {
    const auto first = repository.substr(0, slash);
    if (first.find_first_of(".:") != std::string_view::npos || first == "localhost") return std::string(repository);
    return std::string(kDefaultRegistryDomain) + "/" + std::string(repository);
  }
  return std::string(kDefaultRegistryDomain) + "/library/" + std::string(repository);
}

ImageReference parse_image_reference(std::string_view reference) {
  ImageReference out;
  std::string_view name = reference;
  // The digest must go first: the ':' inside "sha256:..." would otherwise be found below as the
  // start of a tag.
  if (const auto at = name.find('@'); at != std::string_view::npos) {
    out.digest = std::string(name.substr(at + 1));
    name = name.substr(0, at);
  }
  // A tag is the text after the last ':' that follows the last '/', so a
  // registry port ("host:5000/app") is never read as one.
  const auto slash = name.rfind('/');
  const auto colon = name.rfind(':');
  std::string_view tag;
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    tag = name.substr(colon + 1);
    name = name.substr(0, colon);
  }
  out.repository = normalize_image_reference(name);
  // A tag beside a digest is cut from the name but not kept; an empty one, as in "app:", counts as
  // "latest".
  if (!out.has_digest()) out.tag = tag.empty() ? "latest" : std::string(tag);
  return out;
}

namespace {

int lan_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> decode_lan_repository(std::string_view name) {
  constexpr std::string_view kPrefix = "tlvn/";
  constexpr std::size_t kMaxHexDigits = 510;
  if (!name.starts_with(kPrefix)) return std::nullopt;
  const auto hex = name.substr(kPrefix.size());
  // The even length keeps hex[i + 1] in range below; 510 digits make 255 bytes.
  if (hex.empty() || hex.size() % 2 != 0 || hex.size() > kMaxHexDigits) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = lan_hex_value(hex[i]);
    const int low = lan_hex_value(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // "61" gives 6 * 16 + 1 = 97, the letter "a".
    out.push_back(static_cast<char>(high * 16 + low));
  }
  if (!util::is_valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace tlvn::gateway
