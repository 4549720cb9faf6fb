#include "staging/image_staging.hpp"

#include <fmt/format.h>

#include "docker/docker_client.hpp"

namespace tlvn::staging {

boost::asio::awaitable<std::expected<std::string, link::ModuleError>> stage_engine_image(
    std::shared_ptr<const link::ModuleContext>, std::string image, std::optional<LanRegistrySource>) {
  auto client = docker::connect_docker();
  if (!client) co_return std::unexpected(link::ModuleError::other(std::move(client).error()));
  docker::ListImagesOptions options;
  options.filters["reference"] = {image};
  auto list = client->list_images(std::move(options));
  auto listed = co_await std::move(list);
  if (!listed) co_return std::unexpected(link::ModuleError::other("list_images: " + listed.error().display()));
  if (listed->empty())
    co_return std::unexpected(link::ModuleError::other(fmt::format(
        "engine image {} is not present on this node, and this node cannot pull images yet: load it first", image)));
  co_return image;
}

}  // namespace tlvn::staging
