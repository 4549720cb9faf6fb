/*
 * Creates import operations and carries their cancellation. Code that runs in steps polls the flag
 * through check_operation_cancelled, while a coroutine suspends in wait_import_cancelled until
 * cancel_import_operation wakes it.
 */
#include "modules/model_import/import_operation.hpp"

#include <boost/asio/this_coro.hpp>

namespace tlvn::modules::model_import {

namespace asio = boost::asio;

ModelImportOperationPtr new_import_operation(ImportModelFolderPayload request) {
  auto operation = std::make_shared<ModelImportOperation>();
  operation->request = std::move(request);
  return operation;
}

void cancel_import_operation(ModelImportOperation& operation) {
  // The flag is set before the wake: a woken waiter reads it again, and would go back to waiting
  // if it were still false.
  operation.cancelled.store(true, std::memory_order_release);
  operation.cancel_notifier.notify_all();
}

ImportResult<void> check_operation_cancelled(const ModelImportOperation& operation) {
  if (import_cancelled(operation)) return std::unexpected(ModelImportError::cancelled());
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

}  // namespace tlvn::modules::model_import
