/*
 * Judges a folder by its text alone: exact matches with a bare root are refused first, then
 * anything at or below a system directory, and what is left is allowed.
 */
#include "cache/folder_policy.hpp"

#include <array>

#include "core/cache_roots.hpp"

namespace tlvn::cache {

namespace {
// Matched exactly: "/home" is refused, "/home/models" is not. "/" belongs here and not in the list
// below, where it would refuse every absolute path.
constexpr std::array<std::string_view, 4> kBareRoots = {"/", "/root", "/home", "/var"};
// Tried in this order; the first match names the refusal.
// clang-format off
constexpr std::array<std::string_view, 17> kSystemDirectories = {
    "/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/libx32", "/proc", "/run", "/sbin", "/sys", "/usr",
    "/var/lib/containerd", "/var/lib/docker", "/var/lib/kubelet", "/var/run"};
// clang-format on
}  // namespace

CacheFolderVerdict evaluate_cache_folder_policy(std::string_view path) {
  for (auto bare : kBareRoots)
    if (path_components_equal(path, bare))
      return {"Browse to a specific subdirectory before selecting a cache folder.", CacheFolderPolicy::BareRoot};
  for (auto system : kSystemDirectories) {
    if (path_components_within(path, system))
      return {"\"" + std::string(path) + "\" is at or under the system directory " + std::string(system),
              CacheFolderPolicy::SystemDirectory};
  }
  return {"Allowed by the fixed node policy.", CacheFolderPolicy::Allowed};
}

}  // namespace tlvn::cache
