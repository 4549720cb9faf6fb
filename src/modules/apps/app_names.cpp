/*
 * Decides whether a data path or a resource name from a payload belongs to a companion app, before
 * a command acts on it. Both checks only look at the text and answer a mismatch as a bad payload
 * that quotes the value received.
 */
#include "modules/apps/app_names.hpp"

#include <fmt/format.h>

#include "cache/relative_path.hpp"
#include "util/text.hpp"

namespace tlvn::modules::apps {

std::expected<void, link::ModuleError> validate_app_data_subdir(std::string_view data_subdir) {
  if (auto canonical = cache::validate_canonical_relative_path(data_subdir, "dataSubdir"); !canonical) {
    return std::unexpected(link::ModuleError::bad_payload(std::move(canonical).error()));
  }
  // The size test asks for something after the prefix: "apps/" has 5 characters and fails,
  // "apps/a" has 6 and passes.
  if (!data_subdir.starts_with(kAppsDataPrefix) || data_subdir.size() <= kAppsDataPrefix.size()) {
    return std::unexpected(link::ModuleError::bad_payload(fmt::format(
        "invalid dataSubdir {}: expected a path under {}", util::debug_quoted(data_subdir), kAppsDataPrefix)));
  }
  return {};
}

std::expected<void, link::ModuleError> check_app_resource_name(std::string_view name) {
  std::string_view bare = name;
  while (bare.starts_with('/')) bare.remove_prefix(1);
  if (bare.starts_with(kAppResourcePrefix) && bare.size() > kAppResourcePrefix.size()) return {};
  return std::unexpected(link::ModuleError::bad_payload(
      fmt::format("refusing to launch {}: a companion app container must be named {}<slug>", util::debug_quoted(name),
                  kAppResourcePrefix)));
}

}  // namespace tlvn::modules::apps
