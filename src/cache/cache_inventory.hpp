#pragma once
// The node's cache inventory: one entry per complete repository in the primary
// root, the extra read-only roots and (when the manifest asks) the shared
// origin, at most 512 in all, with a digest and a `truncated` flag. The last
// built inventory lives for the whole process; builds are serialised by one
// asynchronous build lock that the caller holds around a build.
//
// Entry wire form (keys in this order, absent keys left out):
//   {"hfRepo","revision" (string|null),"sizeGb","sizeBytes","disk" ("primary"|
//    "extra"|"shared"),"privateMetadata" (tlvn/ ids),"quants","quantSelections"
//    (local GGUF repositories)}
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/cache_roots.hpp"
#include "link/commands/module_context.hpp"

namespace tlvn::cache {

inline constexpr std::size_t kInventoryMaxEntries = 512;

struct CacheInventorySnapshot {
  std::vector<nlohmann::ordered_json> entries;
  std::string digest;  // empty before the first build
  bool truncated = false;
};

// Creates the process-wide state once; later calls do nothing.
void cache_inventory_state_once_init();

// Held for the length of one build; released when destroyed.
class InventoryBuildLock {
 public:
  InventoryBuildLock(InventoryBuildLock&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  InventoryBuildLock& operator=(InventoryBuildLock&&) = delete;
  ~InventoryBuildLock();

 private:
  friend boost::asio::awaitable<InventoryBuildLock> lock_inventory_build();
  InventoryBuildLock() : held_(true) {}
  bool held_;
};
// Waits until no other build holds the lock.
[[nodiscard]] boost::asio::awaitable<InventoryBuildLock> lock_inventory_build();

// Builds the inventory and replaces the stored one. The caller holds the
// build lock. The listing of the shared origin is reused for 60 s (on
// ctx->clock's monotonic time).
[[nodiscard]] boost::asio::awaitable<void> build_cache_inventory(CacheRoots roots,
                                                                 std::shared_ptr<const link::ModuleContext> ctx);

// A copy of the stored inventory; empty, digest "" and not truncated before the first build.
[[nodiscard]] CacheInventorySnapshot build_cache_inventory_snapshot();

// FNV-1a 64 (offset 0xcbf29ce484222325, prime 0x100000001b3) of the sorted
// lines hfRepo@revision@disk@quants@privateMetadata joined by "\n", as 16
// lower-case hex digits.
[[nodiscard]] std::string cache_inventory_digest(const std::vector<nlohmann::ordered_json>& entries);
// The same fields joined by NUL: how two inventories are compared. None when
// hfRepo is missing or not a string.
[[nodiscard]] std::optional<std::string> inventory_entry_key(const nlohmann::ordered_json& entry);

}  // namespace tlvn::cache
