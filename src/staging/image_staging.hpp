#pragma once
// Engine image staging: the image a launch runs, made present in the local
// Docker image store from the cheapest place that has it: the store itself,
// an image pulled earlier from a peer (its alias file), a peer's LAN
// registry, and last the upstream registry the reference names.
//
// Alias file: <runtime dir>/image-aliases/<sha256 hex of the reference>.json,
// written through <same stem>.tmp and a rename:
//   {"canonical":"<reference as requested>","image_id":"sha256:..."}
// (a two-element array in that order is read as well).
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "link/commands/module.hpp"
#include "link/commands/module_context.hpp"
#include "stage_operation/model_ref.hpp"
#include "util/strict_json.hpp"

namespace tlvn::staging {

struct ImageAlias {
  std::string canonical;
  std::string image_id;
  bool operator==(const ImageAlias&) const = default;
};

[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, ImageAlias& a);

[[nodiscard]] std::filesystem::path image_alias_path(const std::filesystem::path& runtime_dir,
                                                     std::string_view reference);
// None when the text is no alias (a member missing or repeated, text after the value).
[[nodiscard]] std::optional<ImageAlias> parse_image_alias(std::string_view text);
[[nodiscard]] std::string image_alias_text(const ImageAlias& alias);

// The reference to run: the requested one when it was present or pulled
// upstream, the image id when it came from an alias or a LAN registry. The
// error of connect_docker is returned unchanged (capability unavailable);
// every other failure is "All engine image sources failed for {}: {}".
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, link::ModuleError>> stage_engine_image(
    std::shared_ptr<const link::ModuleContext> ctx, std::string image, std::optional<LanRegistrySource> source,
    std::optional<std::string> operation_id = std::nullopt);

}  // namespace tlvn::staging
