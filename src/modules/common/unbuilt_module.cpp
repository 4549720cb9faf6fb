/*
 * Drops the payload and the context unread and answers with an `other` error, so even a malformed
 * payload gets the same reply.
 */
#include "modules/common/unbuilt_module.hpp"

namespace tlvn::modules {

std::string not_built_yet_text(std::string_view kind) {
  return std::string(kind) + " is not available in this build yet";
}

boost::asio::awaitable<link::ModuleResult> UnbuiltModule::handle(std::string kind, link::Json,
                                                                 std::shared_ptr<const link::ModuleContext>) {
  co_return std::unexpected(link::ModuleError::other(not_built_yet_text(kind)));
}

}  // namespace tlvn::modules
