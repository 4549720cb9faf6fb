#pragma once
// Refreshes the controller's view of the node's images after a pull.
#include <boost/asio/awaitable.hpp>

#include "docker/docker_client.hpp"
#include "link/commands/module_context.hpp"

namespace tlvn::gateway {

// Lists Docker's images and offers one worker:images_event built as the
// connection start builds it. Every failure is silent: the event is then not
// sent. The caller that already holds a client passes it.
boost::asio::awaitable<void> publish_images_event(std::shared_ptr<const link::ModuleContext> ctx,
                                                  docker::DockerClient client);
boost::asio::awaitable<void> publish_images_event(std::shared_ptr<const link::ModuleContext> ctx);

}  // namespace tlvn::gateway
