#pragma once
// The node's model cache roots, resolved afresh from the environment, the node
// manifest and the local models folder recorded in the worker state: the
// local roots with the primary one (where new models go), the read-only extra
// roots models may be read from, and the shared model origin.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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
  // Host paths of the read-only roots in `roots` order, leaving out one that
  // is the primary's own directory.
  std::vector<std::string> extra_roots;
  std::optional<SharedOrigin> shared_origin;
  bool shared_origin_inventory = true;
};

// Never fails. The primary is the first writable cache disk; without one a
// root is synthesised from TLVN_CACHE_HOST_PATH, HF_HOME, the recorded local
// models folder or "/var/lib/tolvane/hf-cache" (first present wins), and its
// folder is created when create_primary is set (a failure is ignored). The
// shared origin is the manifest's, else TLVN_MODELS_SHARED_PATH as a plain
// path; a plain path that is the primary's own directory is dropped.
[[nodiscard]] CacheRoots resolve_cache_roots(const std::optional<Manifest>& manifest,
                                             const std::optional<std::string>& local_models_path, bool create_primary);

// The local models folder recorded beside the manifest at manifest_path();
// an unreadable worker state counts as none.
[[nodiscard]] std::optional<std::string> recorded_local_models_path();

// resolve_cache_roots with the recorded folder, creating a synthesised primary.
[[nodiscard]] CacheRoots resolve_cache_roots_from_worker_state(const std::optional<Manifest>& manifest);

// The roots as they stand now: the manifest at `manifest_file` (unreadable or
// invalid counts as none) and the worker state, creating a synthesised
// primary folder. Read afresh at every call so a manifest change takes effect
// at the next one.
[[nodiscard]] CacheRoots load_cache_roots(const std::filesystem::path& manifest_file);

// Paths compared as written, whole component by component; a trailing "/"
// does not count. `within`: `inner` equals `outer` or lies under it.
[[nodiscard]] bool path_components_equal(const std::filesystem::path& a, const std::filesystem::path& b);
[[nodiscard]] bool path_components_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// Both resolved to canonical form and compared; when either cannot be
// resolved, the texts as written are compared component by component (so
// /a/b/ equals /a/b).
[[nodiscard]] bool same_directory(std::string_view a, std::string_view b);

// True when `folder`, taken as written, is the canonical form of `base` or
// lies under it (whole components); false when `base` cannot be resolved.
[[nodiscard]] bool canonical_path_within(const std::filesystem::path& folder, std::string_view base);

}  // namespace tlvn
