#pragma once
// The node's cache inventory: one entry per complete repository in the primary
// root, the extra read-only roots and (when the manifest asks) the shared
// origin, at most 512 in all, with a digest and a `truncated` flag. The last
// built inventory lives for the whole process, in the command state
// (core/command_state.hpp): a reconnect's baseline replaces it and later
// changes are told as differences from it. Builds are serialised by one
// asynchronous build lock that the caller holds around a build; a waiter for
// it waits on its own executor, so an aborted waiter whose context goes first
// leaves nothing in the lock for the process's exit to destroy.
//
// Entry wire form (keys in this order, absent keys left out):
//   {"hfRepo","revision" (string|null),"sizeGb","sizeBytes","disk" ("primary"|
//    "extra"|"shared"),"privateMetadata" (tlvn/ ids),"quants","quantSelections"
//    (local GGUF repositories)}
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/cache_roots.hpp"
#include "core/command_state.hpp"
#include "core/model_target_lock.hpp"
#include "link/commands/module_context.hpp"

namespace tlvn::cache {

inline constexpr std::size_t kInventoryMaxEntries = 512;

struct CacheInventorySnapshot {
  std::vector<nlohmann::ordered_json> entries;
  std::string digest;  // empty before the first build
  bool truncated = false;
};

// Held for the length of one build; released when destroyed.
using InventoryBuildLock = ModelTargetGuard;

// The process's last inventory and the lock around its builds; the command
// state's part of the cache inventory.
class CacheInventoryState {
 public:
  CacheInventoryState() = default;
  CacheInventoryState(const CacheInventoryState&) = delete;
  CacheInventoryState& operator=(const CacheInventoryState&) = delete;

  // Waits until no other build holds the lock; throws operation_aborted
  // when the caller's task is cancelled while it waits.
  [[nodiscard]] boost::asio::awaitable<InventoryBuildLock> lock_build();
  // A copy of the stored inventory; empty, digest "" and not truncated before the first build.
  [[nodiscard]] CacheInventorySnapshot snapshot() const;
  void replace(CacheInventorySnapshot built);

 private:
  mutable std::mutex mutex_;
  std::optional<CacheInventorySnapshot> stored_;  // under mutex_
  ModelTargetLock build_lock_ = new_unregistered_target_lock();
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
