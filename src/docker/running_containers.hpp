#pragma once
// The node's own workload containers, recognised by name, and the
// snapshot of them with the digest that the heartbeat carries
// so the controller notices changes without receiving the list.
#include <array>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tlvn::docker {

// Tested in this order; compared byte for byte. Companion application
// containers ("tlvn-app-") are deliberately not among them.
inline constexpr std::array<std::string_view, 4> kManagedContainerPrefixes = {"recipe-", "bench-infer-", "engine-test-",
                                                                              "infer-"};

// True when the name, after one leading "/" is removed, begins with a managed prefix.
[[nodiscard]] bool is_managed_container_name(std::string_view name);
// The same test on the name exactly as given (callers already stripped the "/").
[[nodiscard]] bool is_managed_workload_container(std::string_view name);
// A listed name with every leading "/" removed.
[[nodiscard]] std::string_view strip_leading_slashes(std::string_view name);

struct ManagedContainer {
  std::string id;
  std::string name;
  bool operator==(const ManagedContainer&) const = default;
};

struct RunningContainersView {
  std::vector<ManagedContainer> containers;  // sorted by id
  std::string digest;                        // empty before the first publication
};

// FNV-1a over 64 bits with the multiplier 0x1000000001b3 (not the published
// 0x100000001b3): digests already compared by the controller use it. 16
// lower-case hexadecimal digits.
[[nodiscard]] std::string fnv1a64_hex(std::string_view bytes);

// The node's running managed containers as last published: one per process
// (a part of its CommandState), published by the connection start, the
// watchdog and the events watcher, read by the heartbeat and the inventory.
class RunningContainers {
 public:
  // Sorts by id (stable), computes the digest of the lines "id/name" joined
  // by "\n", and replaces list and digest together.
  // A container removed since the last publication (or during a listing that
  // is not published yet) leaves the list and its digest at once.
  void publish(std::vector<ManagedContainer> containers);
  // The container is gone (the start's removal of an earlier worker's
  // engines took it): it leaves the list now, without waiting for the next
  // full listing, and no listing taken before its removal brings it back.
  // Ids are never reused, so the few such ids are kept for the process's life.
  void forget(const std::string& container_id);
  // A copy of the last publication.
  [[nodiscard]] RunningContainersView snapshot() const;

 private:
  mutable std::mutex mu_;
  RunningContainersView view_;  // under mu_
  std::set<std::string> removed_;  // under mu_
};

}  // namespace tlvn::docker
