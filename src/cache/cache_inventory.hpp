#pragma once
// The node's cache inventory: one entry per complete repository in the primary
// root, the extra read-only roots and (when the manifest asks) the shared
// origin, at most 512 in all, with a digest and a `truncated` flag. The last
// built inventory lives for the whole process, in the command state
// (core/command_state.hpp): a reconnect's baseline replaces it and later
// changes are told as differences from it. Builds are serialised by one
// asynchronous build lock that the caller holds around a build.
//
// Entry wire form (keys in this order, absent keys left out):
//   {"hfRepo","revision" (string|null),"sizeGb","sizeBytes","disk" ("primary"|
//    "extra"|"shared"),"privateMetadata" (tlvn/ ids),"quants","quantSelections"
//    (local GGUF repositories)}
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/cache_roots.hpp"
#include "core/command_state.hpp"
#include "link/commands/module_context.hpp"

namespace tlvn::cache {

inline constexpr std::size_t kInventoryMaxEntries = 512;

struct CacheInventorySnapshot {
  std::vector<nlohmann::ordered_json> entries;
  std::string digest;  // empty before the first build
  bool truncated = false;
};

class CacheInventoryState;

// Held for the length of one build; released when destroyed.
class InventoryBuildLock {
 public:
  InventoryBuildLock(InventoryBuildLock&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
  InventoryBuildLock& operator=(InventoryBuildLock&&) = delete;
  ~InventoryBuildLock();

 private:
  friend class CacheInventoryState;
  explicit InventoryBuildLock(CacheInventoryState* owner) : owner_(owner) {}
  CacheInventoryState* owner_;
};

// The process's last inventory and the lock around its builds; the command
// state's part of the cache inventory.
class CacheInventoryState {
 public:
  CacheInventoryState() = default;
  CacheInventoryState(const CacheInventoryState&) = delete;
  CacheInventoryState& operator=(const CacheInventoryState&) = delete;

  // Waits until no other build holds the lock.
  [[nodiscard]] boost::asio::awaitable<InventoryBuildLock> lock_build();
  // A copy of the stored inventory; empty, digest "" and not truncated before the first build.
  [[nodiscard]] CacheInventorySnapshot snapshot() const;
  void replace(CacheInventorySnapshot built);

 private:
  friend class InventoryBuildLock;
  // One slot: a build holds it by having sent into it.
  using BuildSlot = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  mutable std::mutex mutex_;
  std::optional<CacheInventorySnapshot> stored_;  // under mutex_
  BuildSlot build_slot_{boost::asio::system_executor(), 1};
};

// Builds the inventory and replaces the one stored in the context's command
// state. The caller holds that state's build lock. The listing of the shared origin is reused for 60 s (on
// ctx->clock's monotonic time).
[[nodiscard]] boost::asio::awaitable<void> build_cache_inventory(CacheRoots roots,
                                                                 std::shared_ptr<const link::ModuleContext> ctx);

// The stored inventory of `state` (CacheInventoryState::snapshot).
[[nodiscard]] CacheInventorySnapshot build_cache_inventory_snapshot(CommandState& state);

// FNV-1a 64 (offset 0xcbf29ce484222325, prime 0x100000001b3) of the sorted
// lines hfRepo@revision@disk@quants@privateMetadata joined by "\n", as 16
// lower-case hex digits.
[[nodiscard]] std::string cache_inventory_digest(const std::vector<nlohmann::ordered_json>& entries);
// The same fields joined by NUL: how two inventories are compared. None when
// hfRepo is missing or not a string.
[[nodiscard]] std::optional<std::string> inventory_entry_key(const nlohmann::ordered_json& entry);

}  // namespace tlvn::cache
