#pragma once
// Engine image staging as the engine launch uses it.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "link/commands/module.hpp"
#include "link/commands/module_context.hpp"
#include "staging/model_ref.hpp"

namespace tlvn::staging {

// The reference to run when the image is present in the local Docker daemon.
// Pulling (from the LAN registry or upstream) is not part of this build yet:
// an absent image is refused with a text saying so.
boost::asio::awaitable<std::expected<std::string, link::ModuleError>> stage_engine_image(
    std::shared_ptr<const link::ModuleContext> ctx, std::string image, std::optional<LanRegistrySource> source);

}  // namespace tlvn::staging
