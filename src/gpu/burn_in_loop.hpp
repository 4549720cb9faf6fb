#pragma once
// A polite background compute load on one GPU: it holds the GPU only while
// nothing else wants it (a torture of the same GPU, another holder in the
// reservation registry, a foreign compute process) and takes it back by itself.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "gpu/reintegration_host.hpp"

namespace tlvn::gpu {

// Orders GPU UUID texts ignoring ASCII letter case: the driver writes them in
// lower case, the controller may not, and two spellings of one GPU must never
// carry two tests at once.
struct GpuUuidLess {
  using is_transparent = void;
  [[nodiscard]] static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
  [[nodiscard]] bool operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return lower(x) < lower(y); });
  }
};

// GPUs with a torture test in flight, one entry per GPU whatever the spelling.
struct TortureGpuSet {
  std::mutex mutex;
  std::set<std::string, GpuUuidLess> uuids;

  [[nodiscard]] bool insert(const std::string& uuid) {
    std::lock_guard lock(mutex);
    return uuids.insert(uuid).second;
  }
  void erase(const std::string& uuid) {
    std::lock_guard lock(mutex);
    uuids.erase(uuid);
  }
  [[nodiscard]] bool contains(const std::string& uuid) {
    std::lock_guard lock(mutex);
    return uuids.contains(uuid);
  }
};

struct BurnInInputs {
  std::string gpu_uuid;
  std::string label;
  std::shared_ptr<TortureGpuSet> tortures;
  std::shared_ptr<ReintegrationHost> host;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<bool>> held;  // true exactly while a session is open and reserved
};

// The "gpu-burn-in" thread body; returns once it has seen its cancel flag.
void run_burn_in(BurnInInputs inputs);

}  // namespace tlvn::gpu
