#pragma once
// Model target locks: one asynchronous mutual-exclusion lock per repository
// directory of one cache root (the primary hub or the shared origin), so that
// imports, staging runs and deletions of the same target take turns.
//
// A registry maps "<kind>\0<name>" to a weak handle: a lock lives exactly as
// long as somebody holds or waits for it, and dead entries are swept at the
// next registry call. The worker keeps one registry per process, in its
// command state, and hands it to every writer and remover of a cache: only
// locks of one registry keep each other out. Waiters are served in the order
// they began waiting; a waiter whose task is cancelled leaves the queue
// without taking the lock.
//
//   auto& locks = ctx->state->part<ModelTargetLockRegistry>();
//   auto lock = locks.lock({repo_id, ModelTargetKind::Primary});
//   auto guard = co_await acquire_model_target_lock_async(lock);
//   if (!guard) co_return;  // cancelled while waiting
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tlvn {

enum class ModelTargetKind { Primary, Shared };
[[nodiscard]] std::string_view model_target_kind_text(ModelTargetKind kind);  // "primary" / "shared"

struct ModelTargetKey {
  std::string name;  // the repository id
  ModelTargetKind kind = ModelTargetKind::Primary;
};

struct ModelTargetMutex;  // one permit and its queue of waiters

// A shared handle to one target's lock.
using ModelTargetLock = std::shared_ptr<ModelTargetMutex>;

// Exclusive hold of a target; released when dropped. Keeps the lock alive.
class ModelTargetGuard {
 public:
  ModelTargetGuard(ModelTargetGuard&&) noexcept = default;
  ModelTargetGuard& operator=(ModelTargetGuard&&) = delete;
  ModelTargetGuard(const ModelTargetGuard&) = delete;
  ModelTargetGuard& operator=(const ModelTargetGuard&) = delete;
  ~ModelTargetGuard();

 private:
  friend struct ModelTargetMutex;
  explicit ModelTargetGuard(ModelTargetLock lock) : lock_(std::move(lock)) {}
  ModelTargetLock lock_;
};

// A copy is a handle on the same registry, which a task may keep across its
// waits.
class ModelTargetLockRegistry {
 public:
  ModelTargetLockRegistry();
  // A moved handle is a copy, so no handle is ever left without its registry.
  ModelTargetLockRegistry(const ModelTargetLockRegistry&) = default;
  ModelTargetLockRegistry& operator=(const ModelTargetLockRegistry&) = default;

  // The target's lock, created when none is alive. Waits only for the
  // registry's own mutex, held for a sweep, one lookup and one insertion.
  [[nodiscard]] ModelTargetLock lock(const ModelTargetKey& key) const;
  // Entries in the map, dead ones included until the next call sweeps them.
  [[nodiscard]] std::size_t entry_count() const;

 private:
  struct Entries {
    std::mutex mutex;
    std::unordered_map<std::string, std::weak_ptr<ModelTargetMutex>> map;  // under mutex
  };
  std::shared_ptr<Entries> entries_;
};

// A lock of the same kind kept outside the registry, for other state that
// tasks take in arrival order (a bandwidth limiter's schedule).
[[nodiscard]] ModelTargetLock new_unregistered_target_lock();

// Waits until the target is free; no guard when the caller's task was
// cancelled while waiting (it then leaves the queue).
[[nodiscard]] boost::asio::awaitable<std::optional<ModelTargetGuard>> acquire_model_target_lock_async(
    ModelTargetLock lock);
// The guard when the target is free now, else none.
[[nodiscard]] std::optional<ModelTargetGuard> try_acquire_model_target_lock(const ModelTargetLock& lock);
// Tasks waiting for the target now; for tests that must see a task queued.
[[nodiscard]] std::size_t model_target_lock_waiters(const ModelTargetLock& lock);

// Both targets of one repository: the primary cache's and the shared
// origin's. Seeding reads the local copy and writes the origin's; removing
// from the origin takes away the copy that local stagings read. Taken in this
// one order (primary, then shared), which every holder of both keeps.
struct ModelTargetPairGuard {
  ModelTargetGuard primary;
  ModelTargetGuard shared;
};
// Waits for both; none when the caller's task was cancelled while waiting
// (what was taken is given back).
[[nodiscard]] boost::asio::awaitable<std::optional<ModelTargetPairGuard>> acquire_model_target_pair_async(
    ModelTargetLockRegistry locks, std::string repo_id);

}  // namespace tlvn
