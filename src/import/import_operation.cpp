/*
 * Keeps the shared state of a running import: a sticky cancel flag and a result slot, each paired
 * with a notifier that wakes coroutines. The registry admits one operation at a time and hands out
 * shared pointers, so an operation outlives its entry while someone still waits on it. Cancelling
 * by id sets the flag, then waits until the import's own task stores a result.
 */
#include "import/import_operation.hpp"

#include <boost/asio/this_coro.hpp>

#include "import/import_source.hpp"

namespace tlvn::import {

namespace asio = boost::asio;

ModelImportOperationPtr new_import_operation(ImportRequest request) {
  auto operation = std::make_shared<ModelImportOperation>();
  operation->request = std::move(request);
  return operation;
}

void cancel_import_operation(ModelImportOperation& operation) {
  // The flag is set before the wake-up, otherwise a woken waiter could read false and go back to
  // sleep. Nothing here clears it again.
  operation.cancelled.store(true, std::memory_order_release);
  operation.cancel_notifier.notify_all();
}

ImportResult<void> check_operation_cancelled(const ModelImportOperation& operation) {
  if (import_cancelled(operation)) return std::unexpected(ModelImportError::cancelled());
  return {};
}

std::expected<void, ImportError> check_import_cancelled(const ModelImportOperation& operation) {
  if (import_cancelled(operation)) return std::unexpected(ImportError::other(std::string(kImportCancelledText)));
  return {};
}

asio::awaitable<void> wait_import_cancelled(ModelImportOperationPtr operation) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // Registered before the flag is read: a cancel in between still wakes us.
    auto registration = operation->cancel_notifier.register_waiter(executor);
    if (import_cancelled(*operation)) co_return;
    co_await registration.wait();
  }
}

void store_import_result(ModelImportOperation& operation, ImportOperationResult result) {
  {
    const std::lock_guard hold(operation.result_mutex);
    operation.result = std::move(result);
  }
  // Notified after the lock is released, so woken waiters do not run into a mutex still held here.
  operation.done_notifier.notify_all();
}

asio::awaitable<ImportOperationResult> wait_import_result(ModelImportOperationPtr operation) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // Registering before looking at the slot closes the gap in which a result stored between the
    // look and the wait would go unnoticed.
    auto registration = operation->done_notifier.register_waiter(executor);
    {
      const std::lock_guard hold(operation->result_mutex);
      // Copied, not moved, so several waiters and later callers get the same result. The inner
      // scope frees the mutex before the coroutine suspends.
      if (operation->result) co_return *operation->result;
    }
    co_await registration.wait();
  }
}

// Decides whether a repeated request may join the running import. A field added to ImportRequest
// must be compared here too, or a request differing only in it would join silently.
bool same_import_request(const ImportRequest& a, const ImportRequest& b) {
  return a.operation_id == b.operation_id && a.path == b.path && a.mode == b.mode && a.slug == b.slug &&
         a.expected_root_sha256 == b.expected_root_sha256 && import_plan_eq(a.expected, b.expected) &&
         a.selected_unit_ids == b.selected_unit_ids;
}

std::expected<ModelImportOperationRegistry::Registered, std::string> ModelImportOperationRegistry::register_request(
    const ImportRequest& request) {
  // Held from lookup to insertion, so two concurrent requests cannot both find the registry empty.
  const std::lock_guard hold(mutex_);
  // The id is checked before the busy test so a retry can join. With "a" running, "a" with the
  // same plan gets the existing operation and false, "a" with another plan is an error, and "b" is
  // refused below.
  if (const auto found = entries_.find(request.operation_id); found != entries_.end()) {
    if (!same_import_request(found->second->request, request)) {
      return std::unexpected("model import operation " + request.operation_id +
                             " is already running with a different plan");
    }
    return Registered{found->second, false};
  }
  if (!entries_.empty()) {
    return std::unexpected("model import operation " + entries_.begin()->first + " is already active on this node");
  }
  auto operation = new_import_operation(request);
  entries_.emplace(request.operation_id, operation);
  return Registered{std::move(operation), true};
}

ModelImportOperationPtr ModelImportOperationRegistry::find(const std::string& operation_id) const {
  const std::lock_guard hold(mutex_);
  const auto found = entries_.find(operation_id);
  return found == entries_.end() ? nullptr : found->second;
}

std::vector<ModelImportOperationPtr> ModelImportOperationRegistry::all() const {
  const std::lock_guard hold(mutex_);
  // A snapshot: callers can walk it without the lock while entries come and go.
  std::vector<ModelImportOperationPtr> out;
  for (const auto& [id, operation] : entries_) out.push_back(operation);
  return out;
}

void ModelImportOperationRegistry::remove_if_same(const std::string& operation_id,
                                                  const ModelImportOperation* operation) {
  const std::lock_guard hold(mutex_);
  // The pointer is compared as well as the id, because an id can be registered again after removal
  // and a late call for the old operation must not erase its successor.
  if (const auto found = entries_.find(operation_id); found != entries_.end() && found->second.get() == operation) {
    entries_.erase(found);
  }
}

std::size_t ModelImportOperationRegistry::size() const {
  const std::lock_guard hold(mutex_);
  return entries_.size();
}

asio::awaitable<bool> cancel_import_by_id(ModelImportOperationRegistryPtr registry, std::string operation_id) {
  auto operation = registry->find(operation_id);
  if (!operation) co_return false;
  cancel_import_operation(*operation);
  // Returns only once a result is stored, whatever it is: true means the id was found, not that
  // the import was stopped before finishing.
  auto waiting = wait_import_result(operation);
  (void)co_await std::move(waiting);
  co_return true;
}

}  // namespace tlvn::import
