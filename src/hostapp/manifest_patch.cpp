/*
 * Applies a patch to the stored manifest as one load, change and write sequence, then derives the
 * models folder from the result and records it separately. The two records are not written
 * atomically: a failure in the second step is reported as an error although the patched manifest
 * is already stored.
 */
#include "hostapp/manifest_patch.hpp"

#include <fmt/format.h>

#include "core/cache_roots.hpp"
#include "core/manifest.hpp"
#include "core/worker_state.hpp"

namespace tlvn::hostapp {

std::expected<nlohmann::ordered_json, std::string> persist_manifest_and_models_path(
    const std::filesystem::path& manifest_path, const nlohmann::ordered_json& patch) {
  const auto where = manifest_path.string();
  // Held until return, so the worker state update below also runs under it.
  auto lock = lock_manifest_file(manifest_path);
  if (!lock) return std::unexpected(fmt::format("cannot lock the manifest at {}: {}", where, lock.error().display()));
  auto manifest = load_manifest(manifest_path);
  if (!manifest) {
    const auto& error = manifest.error();
    if (error.code() == std::errc::no_such_file_or_directory) {
      return std::unexpected(
          fmt::format("no manifest to patch at {} ({}); it is written locally at install", where, error.display()));
    }
    return std::unexpected(fmt::format(
        "manifest is unreadable at {} ({}); regenerate it explicitly with: tlvn install --reset-manifest (an "
        "installed controller) or sudo ./dev.sh update worker --reset-manifest <data-root> (a dev worker)",
        where, error.display()));
  }
  // Changes only the copy in memory, so a rejected patch leaves the file as it was.
  if (auto patched = apply_manifest_patch(*manifest, patch); !patched)
    return std::unexpected(std::move(patched).error());
  if (auto written = write_manifest(*manifest, manifest_path); !written)
    return std::unexpected(fmt::format("cannot persist manifest at {}: {}", where, written.error().display()));

  // A failed read counts as no recorded path and does not stop the patch.
  auto recorded = read_local_models_path(manifest_path);
  const auto roots =
      resolve_cache_roots(*manifest, recorded ? std::move(*recorded) : std::optional<std::string>{}, true);
  if (auto saved = set_local_models_path(manifest_path, roots.primary.host_path); !saved) {
    return std::unexpected("manifest persisted but local worker state could not save models path: " +
                           saved.error().display());
  }
  return nlohmann::ordered_json{{"ok", true}, {"manifest", manifest_summary(*manifest)}};
}

}  // namespace tlvn::hostapp
