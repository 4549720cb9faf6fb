/*
 * Ignores both arguments and returns one fixed error text, so a caller only ever takes its failure
 * path.
 */
#include "modules/appcontainer/app_container_reconcile.hpp"

namespace tlvn::modules {

std::expected<nlohmann::ordered_json, std::string> reconcile_app_container(
    const Manifest& /*manifest*/, const std::filesystem::path& /*runtime_dir*/) {
  return std::unexpected(std::string("application container reconciliation is not available in this build yet"));
}

}  // namespace tlvn::modules
