#pragma once
// I/O errors as values: either an operating-system error number or a message
// the program made itself. Displays like "Permission denied (os error 13)".
#include <string>
#include <system_error>

namespace tlvn::util {

class IoError {
 public:
  IoError() = default;
  explicit IoError(std::error_code ec) : ec_(ec) {}
  explicit IoError(std::string message) : message_(std::move(message)) {}
  // An error of a known kind (e.g. std::errc::timed_out) that displays the
  // given message instead of the kind's own text.
  IoError(std::error_code kind, std::string message) : ec_(kind), message_(std::move(message)) {}
  static IoError from_errno(int err) { return IoError(std::error_code(err, std::generic_category())); }
  static IoError last() { return from_errno(errno); }

  [[nodiscard]] const std::error_code& code() const { return ec_; }
  [[nodiscard]] int raw_os_error() const { return ec_ ? ec_.value() : 0; }
  [[nodiscard]] std::string display() const;

 private:
  std::error_code ec_;
  std::string message_;
};

}  // namespace tlvn::util
