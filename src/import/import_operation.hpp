#pragma once
// One accepted import: its request, its cancel flag, its result once the run
// has ended and the notifiers that wake whoever waits for either; the
// module's registry of running imports; and ModelImportError, the error of
// every import step.
//
// The cancel flag is written once, from false to true, and read without a
// lock by the engines' blocking jobs. Every waiter registers with a notifier
// before it reads the state the notifier announces, and every writer changes
// that state before it wakes the waiters, so no wake-up is lost.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/wake_all_signal.hpp"
#include "import/import_error.hpp"
#include "import/import_request.hpp"

namespace tlvn::import {

inline constexpr std::string_view kImportCancelledText = "Model folder import cancelled by the operator";

class ModelImportError {
 public:
  enum class Kind : std::uint8_t {
    Message,
    Cancelled,
    TaskFailed,     // a blocking job that ended without a result
    Serialisation,  // the outcome could not be written as JSON
    Check,          // an error of the probe or of the cancellation check
  };
  [[nodiscard]] static ModelImportError message(std::string text) { return {Kind::Message, std::move(text)}; }
  [[nodiscard]] static ModelImportError cancelled() { return {Kind::Cancelled, std::string(kImportCancelledText)}; }
  // "<what>: <failure>", what being the caller's fixed text.
  [[nodiscard]] static ModelImportError task_failed(std::string_view what, std::string_view failure) {
    return {Kind::TaskFailed, std::string(what) + ": " + std::string(failure)};
  }
  [[nodiscard]] static ModelImportError serialisation(std::string_view error) {
    return {Kind::Serialisation, "cannot serialize model import result: " + std::string(error)};
  }
  // Carries the check's own display text.
  [[nodiscard]] static ModelImportError check_failed(const ImportError& error) {
    return {Kind::Check, error.display()};
  }
  [[nodiscard]] Kind kind() const { return kind_; }
  // The operator's cancellation, however it was noticed: a probe or walk
  // that saw the flag reports it as a check error of the same text.
  [[nodiscard]] bool is_cancelled() const {
    return kind_ == Kind::Cancelled || (kind_ == Kind::Check && text_ == kImportCancelledText);
  }
  // The text the command's reply carries.
  [[nodiscard]] const std::string& display() const { return text_; }

 private:
  ModelImportError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

template <class T>
using ImportResult = std::expected<T, ModelImportError>;

// What every caller waiting on one operation receives: the outcome (a copy
// each) or one shared error.
using ImportOperationResult = std::expected<ImportOutcome, std::shared_ptr<const ModelImportError>>;

struct ModelImportOperation {
  ImportRequest request;  // never changed after creation
  WakeAllSignal cancel_notifier;
  std::mutex result_mutex;
  std::optional<ImportOperationResult> result;  // guarded by result_mutex; none while running
  WakeAllSignal done_notifier;
  std::atomic<bool> cancelled{false};
};
using ModelImportOperationPtr = std::shared_ptr<ModelImportOperation>;

[[nodiscard]] ModelImportOperationPtr new_import_operation(ImportRequest request);

// Sets the flag, then wakes every cancellation waiter; again changes nothing.
void cancel_import_operation(ModelImportOperation& operation);
[[nodiscard]] inline bool import_cancelled(const ModelImportOperation& operation) {
  return operation.cancelled.load(std::memory_order_acquire);
}
// Cancelled when the flag is set, else success.
[[nodiscard]] ImportResult<void> check_operation_cancelled(const ModelImportOperation& operation);
// The same as the plain check error the probe and the reconciliation
// report ("Model folder import cancelled by the operator").
[[nodiscard]] std::expected<void, ImportError> check_import_cancelled(const ModelImportOperation& operation);
// Returns once the flag is set (at once when it already is).
[[nodiscard]] boost::asio::awaitable<void> wait_import_cancelled(ModelImportOperationPtr operation);

// Stores the result, then wakes every waiter of the done notifier.
void store_import_result(ModelImportOperation& operation, ImportOperationResult result);
// The stored result (at once when it is already there).
[[nodiscard]] boost::asio::awaitable<ImportOperationResult> wait_import_result(ModelImportOperationPtr operation);

// The module's running imports by operation id. By the registration rule it
// holds at most one entry: one import runs per module at a time.
class ModelImportOperationRegistry {
 public:
  struct Registered {
    ModelImportOperationPtr operation;
    bool started_here = false;  // new: the caller starts its task; else joined
  };
  // Under one hold of the lock: joins an entry of the same id and the same
  // request, refuses one of the same id and another request, refuses while
  // any other operation is registered, else inserts a new operation.
  [[nodiscard]] std::expected<Registered, std::string> register_request(const ImportRequest& request);
  [[nodiscard]] ModelImportOperationPtr find(const std::string& operation_id) const;
  [[nodiscard]] std::vector<ModelImportOperationPtr> all() const;
  // Removes the entry only when it is this very operation.
  void remove_if_same(const std::string& operation_id, const ModelImportOperation* operation);
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ModelImportOperationPtr> entries_;
};
using ModelImportOperationRegistryPtr = std::shared_ptr<ModelImportOperationRegistry>;

// Every field the controller sent, `expected` compared as a probe reply,
// the selected ids in order.
[[nodiscard]] bool same_import_request(const ImportRequest& a, const ImportRequest& b);

// Cancel by id: true when the operation was registered; returns once it has
// ended.
[[nodiscard]] boost::asio::awaitable<bool> cancel_import_by_id(ModelImportOperationRegistryPtr registry,
                                                               std::string operation_id);

}  // namespace tlvn::import
