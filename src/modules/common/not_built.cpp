/*
 * Builds the refusal text by putting the command kind before a fixed ending.
 */
#include "modules/common/not_built.hpp"

namespace tlvn::modules {

std::string not_built_yet_text(std::string_view kind) {
  return std::string(kind) + " is not available in this build yet";
}

}  // namespace tlvn::modules
