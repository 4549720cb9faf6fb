/*
 * Recognises workload containers by name prefix and keeps a mutex-guarded list of them with a
 * digest of its contents. A new listing goes through publish, which sorts it, drops ids already
 * given to forget and recomputes the digest, while forget edits the stored list in place. snapshot
 * copies list and digest under the same lock, so the two match.
 */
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

namespace {

std::string digest_of(const std::vector<ManagedContainer>& containers) {
  std::string text;
  // Order counts here: a/x then b/y hashes "a/x\nb/y", so the list must already be sorted by id.
  for (std::size_t i = 0; i < containers.size(); ++i) {
    if (i) text += '\n';
    text += containers[i].id;
    text += '/';
    text += containers[i].name;
  }
  return fnv1a64_hex(text);
}

}  // namespace

void RunningContainers::publish(std::vector<ManagedContainer> containers) {
  std::stable_sort(containers.begin(), containers.end(),
                   [](const ManagedContainer& a, const ManagedContainer& b) { return a.id < b.id; });
  std::lock_guard lock(mu_);
  // Done under the lock, so an id forgotten while this listing was being gathered is dropped too.
  std::erase_if(containers, [&](const ManagedContainer& c) { return removed_.contains(c.id); });
  view_.digest = digest_of(containers);
  view_.containers = std::move(containers);
}

void RunningContainers::forget(const std::string& container_id) {
  std::lock_guard lock(mu_);
  removed_.insert(container_id);
  const auto gone = std::erase_if(view_.containers, [&](const ManagedContainer& c) { return c.id == container_id; });
  // Erasing keeps the sort order, so no new sort is needed before hashing.
  if (gone > 0) view_.digest = digest_of(view_.containers);
}

RunningContainersView RunningContainers::snapshot() const {
  std::lock_guard lock(mu_);
  return view_;
}

}  // namespace tlvn::docker
