/*
 * Loads the manifest without taking the ManifestLock, so a rewrite based on this result could undo
 * another writer's change.
 */
#include "core/manifest_reading.hpp"

namespace tlvn {

std::expected<Manifest, std::string> read_manifest_or_message(const std::filesystem::path& path) {
  auto manifest = load_manifest(path);
  if (!manifest) return std::unexpected("cannot read manifest: " + manifest.error().display());
  return std::move(*manifest);
}

// Taken by value so that the manifest can be moved out.
std::optional<Manifest> manifest_result_discard_error(std::expected<Manifest, std::string> result) {
  if (!result) return std::nullopt;
  return std::move(*result);
}

}  // namespace tlvn
