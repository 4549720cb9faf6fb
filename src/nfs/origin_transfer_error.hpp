#pragma once
// The error of origin transfers (reads into the cache, seeding): six kinds,
// each with its display text and the failure class a staging reports it with.
//
//   return std::unexpected(OriginTransferError::origin("nfs origin commit: NFS3ERR_IO"));
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "link/commands/module.hpp"

namespace tlvn::nfs {

class OriginTransferError {
 public:
  enum class Kind : std::uint8_t {
    Origin,             // the origin cannot be reached, read or written; class 9
    Local,              // a local file or directory is missing or unusable; class 10
    PlanMismatch,       // the data differs from what was planned; class 8
    Copy,               // a copy error's text, with that error's class
    PublishConflict,    // no class
    AttemptsExhausted,  // "nfs origin: seed failed after {} attempts: {}", the carried error's class
  };

  static OriginTransferError origin(std::string text) { return {Kind::Origin, std::move(text)}; }
  static OriginTransferError local(std::string text) { return {Kind::Local, std::move(text)}; }
  static OriginTransferError plan_mismatch(std::string text) { return {Kind::PlanMismatch, std::move(text)}; }
  // The cache's copy error, by its display text and class (none: no class).
  static OriginTransferError copy(std::string text, std::optional<std::uint8_t> copy_class);
  static OriginTransferError publish_conflict(std::string text) { return {Kind::PublishConflict, std::move(text)}; }
  static OriginTransferError attempts_exhausted(std::uint32_t attempts, OriginTransferError last);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string display() const;
  // The failure class, or none.
  [[nodiscard]] std::optional<std::uint8_t> failure_class() const;
  // The command's failure: the display, with the failure class unless there is none.
  [[nodiscard]] link::ModuleError into_failure() const;
  // The error an exhausted series of attempts carries.
  [[nodiscard]] const OriginTransferError* last_error() const { return last_.get(); }

  bool operator==(const OriginTransferError& other) const {
    return kind_ == other.kind_ && display() == other.display() && failure_class() == other.failure_class();
  }

 private:
  OriginTransferError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::optional<std::uint8_t> copy_class_;
  std::uint32_t attempts_ = 0;
  std::shared_ptr<const OriginTransferError> last_;
};

}  // namespace tlvn::nfs
