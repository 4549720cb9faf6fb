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

std::vector<TaskHandle> Module::start(std::shared_ptr<const ModuleContext>) { return {}; }

boost::asio::awaitable<void> Module::on_disconnect() { co_return; }

std::optional<Json> Module::status_extra(const ModuleContext&) const { return std::nullopt; }

}  // namespace tlvn::link
