/*
 * Works out where models are stored and read from by merging the manifest, environment variables
 * and a recorded folder into one CacheRoots value. The manifest's disks come first, then a primary
 * is picked or synthesised, and only then are the shared origin and the extra roots derived, since
 * both are compared with the primary. The path helpers at the end supply those comparisons.
 * Nothing is cached here, so each resolution reads the environment again.
 */
#include "core/cache_roots.hpp"

#include <system_error>

#include "core/worker_state.hpp"
#include "util/env.hpp"
#include "util/text.hpp"

namespace tlvn {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kFallbackHostPath = "/var/lib/tolvane/hf-cache";
constexpr std::string_view kFallbackContainerPath = "/root/.cache/huggingface";

// The components of a path as written, with the empty name a trailing "/"
// leaves behind dropped.
std::vector<fs::path> components(const fs::path& p) {
  // "/a/b/" iterates as "/", "a", "b" and an empty name; dropping the last makes it equal to
  // "/a/b".
  std::vector<fs::path> out;
  for (const auto& part : p)
    if (!part.empty()) out.push_back(part);
  return out;
}

std::optional<SharedOrigin> resolve_shared_origin(const std::optional<Manifest>& manifest,
                                                  const std::optional<std::string>& shared_path,
                                                  const std::string& primary) {
  std::optional<SharedOrigin> origin;
  if (manifest && manifest->shared_origin) {
    // A copy, so normalizing leaves the caller's manifest as it was. The manifest's origin wins
    // over the environment's, which is not tried even if this one is dropped below.
    origin = *manifest->shared_origin;
    std::visit([](auto& kind) { kind.normalize(); }, *origin);
  } else if (shared_path) {
    origin = PathOrigin{*shared_path};
  }
  // A plain path that is the primary root would be the node's own cache seen
  // twice; an NFS export is never compared.
  if (origin) {
    const auto mounted = std::visit([](const auto& kind) { return kind.mounted_host_path(); }, *origin);
    if (mounted && same_directory(*mounted, primary)) origin.reset();
  }
  return origin;
}
}  // namespace

CacheRoots resolve_cache_roots(const std::optional<Manifest>& manifest,
                               const std::optional<std::string>& local_models_path, bool create_primary) {
  const auto cache_host_path = util::env_var("TLVN_CACHE_HOST_PATH");
  const auto hf_home = util::env_var("HF_HOME");
  const auto shared_path = util::env_var("TLVN_MODELS_SHARED_PATH");
  // HF_HOME serves twice: here as the container-side default for every root, and further down as a
  // possible host path.
  const std::string default_container_path = hf_home.value_or(std::string(kFallbackContainerPath));

  CacheRoots out;
  if (manifest) {
    for (const auto& disk : manifest->cache_disks) {
      CacheRoot root;
      root.budget_gb = disk.budget_gb;
      root.host_path = disk.host_path;
      // A container path of only blanks counts as unset, but one that is kept is stored untrimmed.
      root.container_path = disk.container_path && !util::trim(*disk.container_path).empty() ? *disk.container_path
                                                                                             : default_container_path;
      root.label = disk.label;
      root.read_only = disk.read_only;
      out.roots.push_back(std::move(root));
    }
    out.free_space_floor_gb = manifest->eviction.free_space_floor_gb;
    out.allow_unmanaged = manifest->eviction.allow_unmanaged;
    out.shared_origin_inventory = manifest->shared_origin_inventory;
  }
  bool have_primary = false;
  for (auto& root : out.roots) {
    if (!root.read_only) {
      // Set before the copy into out.primary, so the list entry and the copy both carry the flag.
      // The loop stops at the first writable disk, which keeps the flag on one root.
      root.is_default_download = true;
      out.primary = root;
      have_primary = true;
      break;
    }
  }
  if (!have_primary) {
    // No writable disk: a primary root of the node's own. The container-side
    // default never becomes a host path; only a set HF_HOME does.
    CacheRoot root;
    // With only HF_HOME=/data/hf set, host and container path both become /data/hf; with
    // TLVN_CACHE_HOST_PATH=/srv/c as well, the host path is /srv/c and the container path stays
    // /data/hf.
    root.host_path = cache_host_path     ? *cache_host_path
                     : hf_home           ? *hf_home
                     : local_models_path ? *local_models_path
                                         : std::string(kFallbackHostPath);
    root.container_path = default_container_path;
    root.label = "models-local";
    root.is_default_download = true;
    if (create_primary) {
      std::error_code ec;
      fs::create_directories(root.host_path, ec);
    }
    // Copied before the move on the next line empties root.
    out.primary = root;
    out.roots.push_back(std::move(root));
  }
  out.shared_origin = resolve_shared_origin(manifest, shared_path, out.primary.host_path);
  for (const auto& root : out.roots)
    if (root.read_only && !same_directory(root.host_path, out.primary.host_path))
      out.extra_roots.push_back(root.host_path);
  return out;
}

std::optional<std::string> recorded_local_models_path() {
  // Two layers: the read may fail, and a successful read may still hold no folder. Both come back
  // as nullopt.
  auto recorded = read_local_models_path(manifest_path());
  return recorded ? *recorded : std::nullopt;
}

CacheRoots resolve_cache_roots_from_worker_state(const std::optional<Manifest>& manifest) {
  return resolve_cache_roots(manifest, recorded_local_models_path(), true);
}

CacheRoots load_cache_roots(const fs::path& manifest_file) {
  std::optional<Manifest> manifest;
  if (auto loaded = load_manifest(manifest_file)) manifest = std::move(*loaded);
  return resolve_cache_roots_from_worker_state(manifest);
}

bool path_components_equal(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

bool path_components_within(const fs::path& inner, const fs::path& outer) {
  const auto in = components(inner);
  const auto out = components(outer);
  // The size test must come first: std::equal walks the whole of out and would run past the end of
  // a shorter in. "/a/bc" is not within "/a/b", because "bc" and "b" differ as whole names.
  return in.size() >= out.size() && std::equal(out.begin(), out.end(), in.begin());
}

bool same_directory(std::string_view a, std::string_view b) {
  std::error_code ea;
  std::error_code eb;
  const auto ca = fs::canonical(fs::path(a), ea);
  const auto cb = fs::canonical(fs::path(b), eb);
  // Both must resolve; comparing one canonical path with one as written could tell apart two
  // spellings of one folder.
  if (!ea && !eb) return path_components_equal(ca, cb);
  return path_components_equal(fs::path(a), fs::path(b));
}

bool canonical_path_within(const fs::path& folder, std::string_view base) {
  std::error_code ec;
  // Only base is resolved. A folder reached through a link is compared by its written path, so
  // callers wanting links followed must pass it in canonical form.
  const auto canonical_base = fs::canonical(fs::path(base), ec);
  if (ec) return false;
  return path_components_within(folder, canonical_base);
}

}  // namespace tlvn
