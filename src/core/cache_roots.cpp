#include "core/cache_roots.hpp"

#include "core/worker_state.hpp"
#include "util/env.hpp"
#include "util/text.hpp"

namespace tlvn {

namespace {
constexpr std::string_view kFallbackHostPath = "/var/lib/tolvane/hf-cache";
constexpr std::string_view kFallbackContainerPath = "/root/.cache/huggingface";
}  // namespace

CacheRoots resolve_cache_roots(const std::optional<Manifest>& manifest,
                               const std::optional<std::string>& local_models_path, bool create_primary) {
  const auto cache_host_path = util::env_var("TLVN_CACHE_HOST_PATH");
  const auto hf_home = util::env_var("HF_HOME");
  const std::string default_container_path = hf_home.value_or(std::string(kFallbackContainerPath));

  CacheRoots out;
  if (manifest) {
    for (const auto& disk : manifest->cache_disks) {
      CacheRoot root;
      root.budget_gb = disk.budget_gb;
      root.host_path = disk.host_path;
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
  for (auto& root : out.roots) {
    if (!root.read_only) {
      root.is_default_download = true;
      out.primary = root;
      return out;
    }
  }
  // No writable disk: a primary root of the node's own. The container-side
  // default never becomes a host path; only a set HF_HOME does.
  CacheRoot root;
  root.host_path = cache_host_path ? *cache_host_path
                   : hf_home       ? *hf_home
                   : local_models_path ? *local_models_path
                                       : std::string(kFallbackHostPath);
  root.container_path = default_container_path;
  root.label = "models-local";
  root.is_default_download = true;
  if (create_primary) {
    std::error_code ec;
    std::filesystem::create_directories(root.host_path, ec);
  }
  out.primary = root;
  out.roots.push_back(std::move(root));
  return out;
}

std::optional<std::string> recorded_local_models_path() {
  auto recorded = read_local_models_path(manifest_path());
  return recorded ? *recorded : std::nullopt;
}

CacheRoots resolve_cache_roots_from_worker_state(const std::optional<Manifest>& manifest) {
  return resolve_cache_roots(manifest, recorded_local_models_path(), true);
}

}  // namespace tlvn
