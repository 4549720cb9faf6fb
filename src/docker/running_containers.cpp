#include "docker/running_containers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace tlvn::docker {

bool is_managed_workload_container(std::string_view name) {
  return std::any_of(kManagedContainerPrefixes.begin(), kManagedContainerPrefixes.end(),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

bool is_managed_container_name(std::string_view name) {
  if (name.starts_with('/')) name.remove_prefix(1);
  return is_managed_workload_container(name);
}

std::string_view strip_leading_slashes(std::string_view name) {
  while (name.starts_with('/')) name.remove_prefix(1);
  return name;
}

std::string fnv1a64_hex(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 0x1000000001b3ull;
  }
  return fmt::format("{:016x}", h);
}

void RunningContainers::publish(std::vector<ManagedContainer> containers) {
  std::stable_sort(containers.begin(), containers.end(),
                   [](const ManagedContainer& a, const ManagedContainer& b) { return a.id < b.id; });
  std::string text;
  for (std::size_t i = 0; i < containers.size(); ++i) {
    if (i) text += '\n';
    text += containers[i].id;
    text += '/';
    text += containers[i].name;
  }
  std::string digest = fnv1a64_hex(text);
  std::lock_guard lock(mu_);
  view_.containers = std::move(containers);
  view_.digest = std::move(digest);
}

RunningContainersView RunningContainers::snapshot() const {
  std::lock_guard lock(mu_);
  return view_;
}

}  // namespace tlvn::docker
