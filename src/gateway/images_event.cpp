/*
 * Asks Docker for its image list, turns it into a record and emits that on the outbound channel;
 * the overload without a client connects first and then delegates.
 */
#include "gateway/images_event.hpp"

#include "link/session/outbound_channel.hpp"
#include "link/session/registration.hpp"

namespace tlvn::gateway {

boost::asio::awaitable<void> publish_images_event(std::shared_ptr<const link::ModuleContext> ctx,
                                                  docker::DockerClient client) {
  auto list = client.list_images({});
  auto images = co_await std::move(list);
  if (!images) co_return;
  // The record carries its own truncated flag, which must travel with the images it describes.
  const auto record = link::images_record(*images);
  link::emit_images_event(ctx->outbound, ctx->node_id, record.images, record.truncated);
}

boost::asio::awaitable<void> publish_images_event(std::shared_ptr<const link::ModuleContext> ctx) {
  auto client = docker::connect_docker();
  // With no Docker connection the coroutine ends here, and the caller sees a normal return.
  if (!client) co_return;
  auto publish = publish_images_event(std::move(ctx), std::move(*client));
  co_await std::move(publish);
}

}  // namespace tlvn::gateway
