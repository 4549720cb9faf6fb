#pragma once
// The two naming rules of the companion applications that the apps commands
// check their payloads against.
#include <expected>
#include <string_view>

#include "link/commands/module.hpp"

namespace tlvn::modules::apps {

inline constexpr std::string_view kAppResourcePrefix = "tlvn-app-";
inline constexpr std::string_view kAppsDataPrefix = "apps/";

// A canonical relative path below "apps/" (bad payload otherwise).
[[nodiscard]] std::expected<void, link::ModuleError> validate_app_data_subdir(std::string_view data_subdir);

// A container or network name that, without its leading "/" characters,
// begins with "tlvn-app-" and has a slug after it (bad payload otherwise).
[[nodiscard]] std::expected<void, link::ModuleError> check_app_resource_name(std::string_view name);

}  // namespace tlvn::modules::apps
