#pragma once
// Reconciliation of the node's application container with the manifest.
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "core/manifest.hpp"

namespace tlvn::modules {

// Creates, starts and health-checks the manifest's application container;
// gives a description of the result or a failure text. The application
// container controls are not part of this build: it always fails, saying so.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> reconcile_app_container(
    const Manifest& manifest, const std::filesystem::path& runtime_dir);

}  // namespace tlvn::modules
