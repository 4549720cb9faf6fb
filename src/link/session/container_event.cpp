/*
 * Turns container state changes into JSON messages and queues them for the controller.
 */
#include "link/session/container_event.hpp"

#include "link/session/ws_message.hpp"

namespace tlvn::link {

void to_json(Json& j, const ContainerEvent& e) {
  j = Json::object();
  j["nodeId"] = e.node_id;
  j["event"] = e.event;
  j["containerId"] = e.container_id;
  j["containerName"] = e.container_name;
}

// The send's result is discarded, so a caller cannot tell whether the event was queued.
void relay_container_event(const OutboundSender& sender, const ContainerEvent& event) {
  (void)sender.emit_event(outbound_message(std::string(kContainerEventKind), Json(event)));
}

}  // namespace tlvn::link
