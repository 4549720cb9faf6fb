/*
 * Turns a command error into its reply text and gives a module its behaviour for the optional
 * hooks it leaves alone, so a plain module writes only the pure virtual methods.
 */
#include "link/commands/module.hpp"

namespace tlvn::link {

std::string ModuleError::display() const {
  switch (kind_) {
    case Kind::CapabilityUnavailable:
      return "capability unavailable: " + text_;
    case Kind::BadPayload:
      return "bad payload: " + text_;
    case Kind::Other:
    case Kind::OtherWithClass:
      break;
  }
  return text_;
}

boost::asio::awaitable<ModuleResult> Module::handle_payload(std::string kind, CommandPayload payload,
                                                            std::shared_ptr<const ModuleContext> ctx) {
  // Only the value goes on; a module that needs the frame or the receipt must override this
  // method.
  return handle(std::move(kind), std::move(payload.value), std::move(ctx));
}

std::vector<TaskHandle> Module::start(std::shared_ptr<const ModuleContext>) { return {}; }

boost::asio::awaitable<void> Module::on_disconnect() { co_return; }

std::optional<Json> Module::status_extra(const ModuleContext&) const { return std::nullopt; }

}  // namespace tlvn::link
