#pragma once
// The node's model cache roots, resolved afresh from the environment, the node
// manifest and the local models folder recorded in the worker state. Today
// this resolves the local roots and the primary root (where new models go);
// the shared origin and the read-only extra roots are added with the cache.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/manifest.hpp"

namespace tlvn {

struct CacheRoot {
  std::optional<double> budget_gb;
  std::string host_path;
  std::string container_path;  // where engine containers see this root
  std::optional<std::string> label;
  bool is_default_download = false;  // true for exactly one root: the primary
  bool read_only = false;
};

struct CacheRoots {
  CacheRoot primary;
  std::optional<double> free_space_floor_gb;
  bool allow_unmanaged = false;
  std::vector<CacheRoot> roots;  // the manifest's disks in order, then a synthesised primary when needed
  bool shared_origin_inventory = true;
};

// Never fails. The primary is the first writable cache disk; without one a
// root is synthesised from TLVN_CACHE_HOST_PATH, HF_HOME, the recorded local
// models folder or "/var/lib/tolvane/hf-cache" (first present wins), and its
// folder is created when create_primary is set (a failure is ignored).
[[nodiscard]] CacheRoots resolve_cache_roots(const std::optional<Manifest>& manifest,
                                             const std::optional<std::string>& local_models_path,
                                             bool create_primary);

// The local models folder recorded beside the manifest at manifest_path();
// an unreadable worker state counts as none.
[[nodiscard]] std::optional<std::string> recorded_local_models_path();

// resolve_cache_roots with the recorded folder, creating a synthesised primary.
[[nodiscard]] CacheRoots resolve_cache_roots_from_worker_state(const std::optional<Manifest>& manifest);

}  // namespace tlvn
