#pragma once
// The controller's manifest patch, persisted under the manifest lock, and the
// local models folder it implies recorded in the worker state. Blocking.
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace tlvn::hostapp {

// {ok, manifest (its summary)}, or the first failure's text. Nothing changes
// on disk before the patched manifest is written; once written it stays,
// whatever the worker state gives.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> persist_manifest_and_models_path(
    const std::filesystem::path& manifest_path, const nlohmann::ordered_json& patch);

}  // namespace tlvn::hostapp
