#include "gateway/image_reference.hpp"

namespace tlvn::gateway {

std::string normalize_image_repository(std::string_view repository) {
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
  out.repository = normalize_image_repository(name);
  if (!out.has_digest()) out.tag = tag.empty() ? "latest" : std::string(tag);
  return out;
}

}  // namespace tlvn::gateway
