/*
 * Reads environment variables in three layers, each calling the one before and rejecting more:
 * invalid UTF-8, then empty, then blank.
 */
#include "util/env.hpp"

#include <cstdlib>

#include "util/text.hpp"

namespace tlvn::util {

std::optional<std::string> env_var_raw(std::string_view name) {
  // getenv needs a terminated string, which a string_view may not be.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  std::string value(v);
  if (!is_valid_utf8(value)) return std::nullopt;
  return value;
}

std::optional<std::string> env_var(std::string_view name) {
  auto v = env_var_raw(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::optional<std::string> env_var_nonempty(std::string_view name) {
  auto v = env_var(name);
  if (!v || trim(*v).empty()) return std::nullopt;
  return v;
}

}  // namespace tlvn::util
