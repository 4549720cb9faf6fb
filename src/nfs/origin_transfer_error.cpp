/*
 * An error either holds its own text or wraps the last error of a series of attempts. The display
 * text and the failure class are worked out on demand, passing through wrapped errors down to one
 * with its own text, and into_failure joins the two into the link's error type.
 */
#include "nfs/origin_transfer_error.hpp"

#include <fmt/format.h>

namespace tlvn::nfs {

OriginTransferError OriginTransferError::copy(std::string text, std::optional<std::uint8_t> copy_class) {
  OriginTransferError error(Kind::Copy, std::move(text));
  error.copy_class_ = copy_class;
  return error;
}

OriginTransferError OriginTransferError::attempts_exhausted(std::uint32_t attempts, OriginTransferError last) {
  OriginTransferError error(Kind::AttemptsExhausted, {});
  error.attempts_ = attempts;
  // The class cannot contain itself by value, hence the pointer; copies of the outer error share
  // this one, which is const.
  error.last_ = std::make_shared<const OriginTransferError>(std::move(last));
  return error;
}

std::string OriginTransferError::display() const {
  if (kind_ == Kind::AttemptsExhausted) {
    return fmt::format("nfs origin: seed failed after {} attempts: {}", attempts_, last_ ? last_->display() : "");
  }
  return text_;
}

link::ModuleError OriginTransferError::into_failure() const {
  const auto failure_class = this->failure_class();
  if (!failure_class) return link::ModuleError::other(display());
  return link::ModuleError::other_with_class(display(), *failure_class);
}

std::optional<std::uint8_t> OriginTransferError::failure_class() const {
  switch (kind_) {
    case Kind::Origin:
      return 9;
    case Kind::Local:
      return 10;
    case Kind::PlanMismatch:
      return 8;
    case Kind::Copy:
      return copy_class_;
    case Kind::PublishConflict:
      return std::nullopt;
    case Kind::AttemptsExhausted:
      return last_ ? last_->failure_class() : std::nullopt;
  }
  // Reached only by a value outside the enum. Without a default label, compilers can warn when a
  // new kind is not handled above.
  return std::nullopt;
}

}  // namespace tlvn::nfs
