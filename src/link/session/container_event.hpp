#pragma once
// worker:container_event: a managed workload container (or an engine process
// standing in for one) changed state. Sent by the Docker events watcher and by
// the process runtime's supervisor.
//
//   {"nodeId":"...","event":"died","containerId":"...","containerName":"..."}
#include <string>

#include "link/session/outbound_channel.hpp"

namespace tlvn::link {

inline constexpr std::string_view kContainerEventKind = "worker:container_event";

struct ContainerEvent {
  std::string node_id;
  std::string event;
  std::string container_id;
  std::string container_name;
  bool operator==(const ContainerEvent&) const = default;
};

void to_json(Json& j, const ContainerEvent& e);

// Offers the event without waiting: a full channel drops it with the sender's
// warning, an ended connection loses it silently.
void relay_container_event(const OutboundSender& sender, const ContainerEvent& event);

}  // namespace tlvn::link
