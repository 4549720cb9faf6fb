#pragma once
// One accepted import: its request, its cancel flag and the notifier that
// wakes whoever waits for the cancellation; and ModelImportError, the error of
// every import step. The flag is written once, from false to true, and read
// without a lock by the engines' blocking jobs.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/wake_all_signal.hpp"
#include "modules/model_import/import_payloads.hpp"

namespace tlvn::modules::model_import {

inline constexpr std::string_view kImportCancelledText = "Model folder import cancelled by the operator";

class ModelImportError {
 public:
  enum class Kind : std::uint8_t {
    Message,
    Cancelled,
    TaskFailed,  // a blocking job that ended without a result
  };
  [[nodiscard]] static ModelImportError message(std::string text) { return {Kind::Message, std::move(text)}; }
  [[nodiscard]] static ModelImportError cancelled() { return {Kind::Cancelled, std::string(kImportCancelledText)}; }
  // "<what>: <failure>", what being the caller's fixed text.
  [[nodiscard]] static ModelImportError task_failed(std::string_view what, std::string_view failure) {
    return {Kind::TaskFailed, std::string(what) + ": " + std::string(failure)};
  }
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool is_cancelled() const { return kind_ == Kind::Cancelled; }
  // The text the command's reply carries.
  [[nodiscard]] const std::string& display() const { return text_; }

 private:
  ModelImportError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

template <class T>
using ImportResult = std::expected<T, ModelImportError>;

struct ModelImportOperation {
  ImportModelFolderPayload request;  // never changed after creation
  WakeAllSignal cancel_notifier;
  std::atomic<bool> cancelled{false};
};
using ModelImportOperationPtr = std::shared_ptr<ModelImportOperation>;

[[nodiscard]] ModelImportOperationPtr new_import_operation(ImportModelFolderPayload request);

// Sets the flag, then wakes every cancellation waiter; again changes nothing.
void cancel_import_operation(ModelImportOperation& operation);
[[nodiscard]] inline bool import_cancelled(const ModelImportOperation& operation) {
  return operation.cancelled.load(std::memory_order_acquire);
}
// Cancelled when the flag is set, else success.
[[nodiscard]] ImportResult<void> check_operation_cancelled(const ModelImportOperation& operation);
// Returns once the flag is set (at once when it already is).
[[nodiscard]] boost::asio::awaitable<void> wait_import_cancelled(ModelImportOperationPtr operation);

}  // namespace tlvn::modules::model_import
