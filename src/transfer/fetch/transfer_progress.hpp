#pragma once
// How one transfer attempt of a planned file reports into the operation's
// activity table: bytes under its source label, resumption, verification, and
// whether the operation was cancelled. Without an activity every report does
// nothing; without an operation nothing is ever cancelled.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "stage_operation/activity.hpp"
#include "stage_operation/stage_operation.hpp"

namespace tlvn::transfer {

class TransferProgress {
 public:
  TransferProgress(std::optional<staging::TransferProgressHandle> activity,
                   std::shared_ptr<staging::StageOperation> operation, std::string rel_path, std::string label)
      : activity_(std::move(activity)),
        operation_(std::move(operation)),
        rel_path_(std::move(rel_path)),
        label_(std::move(label)) {}

  void add_bytes(std::uint64_t n) const {
    if (activity_) staging::track_resumed_transfer(*activity_, rel_path_, label_, staging::TransferBytesMode::Add, n);
  }
  void resume_at(std::uint64_t n) const {
    if (activity_)
      staging::track_resumed_transfer(*activity_, rel_path_, label_, staging::TransferBytesMode::Resume, n);
  }
  void begin_verify_now() const {
    if (activity_) staging::record_file_progress(*activity_, rel_path_, true);
  }
  void verify_progress() const {
    if (activity_) staging::activity_update_progress(*activity_, rel_path_);
  }
  [[nodiscard]] bool is_cancelled() const { return activity_ && operation_ && operation_->cancelled(); }
  // No operation: nothing (and not cancelled). A running operation: a permit
  // that keeps it counted as working while held. A cancelled one: the text.
  [[nodiscard]] std::expected<std::optional<staging::WorkPermit>, std::string> check_cancelled() const {
    if (!activity_ || !operation_) return std::optional<staging::WorkPermit>{};
    auto permit = staging::check_transfer_cancelled(operation_);
    if (!permit) return std::unexpected(std::move(permit.error()));
    return std::optional<staging::WorkPermit>(std::move(*permit));
  }

  [[nodiscard]] const std::string& label() const { return label_; }

 private:
  std::optional<staging::TransferProgressHandle> activity_;
  std::shared_ptr<staging::StageOperation> operation_;
  std::string rel_path_;
  std::string label_;
};

}  // namespace tlvn::transfer
