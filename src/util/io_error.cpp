/*
 * Renders an I/O error as text.
 */
#include "util/io_error.hpp"

#include <cstring>

namespace tlvn::util {

std::string IoError::display() const {
  // A message of the program's own wins over the code; with neither, the text is empty.
  if (!ec_ || !message_.empty()) return message_;
  std::string text;
  if (ec_.category() == std::generic_category() || ec_.category() == std::system_category()) {
    text = std::strerror(ec_.value());
  } else {
    text = ec_.message();
  }
  text += " (os error " + std::to_string(ec_.value()) + ")";
  return text;
}

}  // namespace tlvn::util
