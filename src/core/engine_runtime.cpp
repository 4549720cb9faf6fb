/*
 * Derives the runtime's name from one boolean test, in which an unset variable counts as not
 * process.
 */
#include "core/engine_runtime.hpp"

#include "util/env.hpp"
#include "util/text.hpp"

namespace tlvn {

std::string_view selected_engine_runtime() { return is_process_runtime() ? "process" : "docker"; }

bool is_process_runtime() {
  auto value = util::env_var("TLVN_ENGINE_RUNTIME");
  return value && util::iequals_ascii(*value, "process");
}

}  // namespace tlvn
