/*
 * Loads the node manifest and, on failure, returns the reader's error as one text with a prefix.
 */
#include "import/manifest_reading.hpp"

namespace tlvn::import {

std::expected<Manifest, std::string> read_manifest_or_message(const std::filesystem::path& path) {
  auto manifest = load_manifest(path);
  if (!manifest) return std::unexpected("cannot read manifest: " + manifest.error().display());
  return std::move(*manifest);
}

}  // namespace tlvn::import
