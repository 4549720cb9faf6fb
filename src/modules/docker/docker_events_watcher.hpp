#pragma once
// The Docker events watcher of a controller connection: follows the daemon's
// container events (the Docker area's watch) and, for the node's managed workload containers, releases
// what the node kept for a container that went away (engine endpoints,
// metrics target and sample, GPU reservation) and refreshes the
// running-container snapshot; for those and for companion application
// containers ("tlvn-app-") it tells the controller of starts, stops, deaths
// and out-of-memory kills (worker:container_event).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "docker/container_events.hpp"
#include "docker/docker_client.hpp"

namespace tlvn::link {
struct ModuleContext;
}

namespace tlvn::modules {

// Never returns by itself: when the stream ends (or cannot be opened) it logs
// "docker events stream ended — resubscribing in 5s", waits 5 s on the
// context's clock and subscribes again. Events are handled one at a time, in
// the order they come.
boost::asio::awaitable<void> docker_events_watcher(docker::DockerClient client,
                                                   std::shared_ptr<const link::ModuleContext> ctx);

}  // namespace tlvn::modules
