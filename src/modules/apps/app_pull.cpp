// The image pull of a companion app, and the Docker connection every apps
// command opens for itself.
#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>

#include "core/race.hpp"
#include "gateway/images_event.hpp"
#include "modules/apps/app_commands.hpp"
#include "staging/image_pull.hpp"
#include "util/text.hpp"

namespace tlvn::modules::apps {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// The longest silence between two progress records of a pull.
constexpr std::chrono::seconds kPullIdleLimit{300};

std::expected<docker::DockerClient, link::ModuleError> connect_apps_docker(const AppsOptions& options) {
  auto client = options.connect();
  if (!client) return std::unexpected(link::ModuleError::capability_unavailable(std::move(client).error()));
  return std::move(*client);
}

asio::awaitable<link::ModuleResult> run_app_pull(hostapp::PullPayload payload,
                                                 std::shared_ptr<const link::ModuleContext> ctx, AppsOptions options) {
  const std::string image(util::trim(payload.image));
  if (image.empty()) co_return std::unexpected(link::ModuleError::bad_payload("image is required"));
  auto client = connect_apps_docker(options);
  if (!client) co_return std::unexpected(std::move(client).error());

  auto refused = [&image](const docker::DockerError& e) {
    return std::unexpected(link::ModuleError::other(fmt::format("pull {}: {}", image, e.display())));
  };
  auto params = staging::image_pull_parameters(image);
  auto pull = client->pull_image(std::move(params.from_image), std::move(params.tag));
  auto stream = co_await std::move(pull);
  if (!stream) co_return refused(stream.error());
  // Progress records are read and dropped one at a time: a pull of many
  // layers never holds more than one line. The command has no time limit of
  // its own, so a registry that stalls mid-pull is given up after a silence.
  for (;;) {
    auto next = staging::next_pull_progress_item(*stream);
    auto idle = ctx->clock->sleep(kPullIdleLimit);
    auto first = co_await tlvn::race(std::move(next), std::move(idle));
    if (first.index() == 1) {
      co_return std::unexpected(link::ModuleError::other(
          fmt::format("pull {}: no progress from the registry for {} seconds; check that this node reaches the "
                      "registry, then try again",
                      image, kPullIdleLimit.count())));
    }
    auto& item = std::get<0>(first);
    if (!item) co_return refused(item.error());
    if (!*item) break;
  }
  staging::record_image_use(ctx->runtime_dir, image);
  auto publish = gateway::publish_images_event(ctx, *client);
  co_await std::move(publish);
  link::Json out = link::Json::object();
  out["ok"] = true;
  co_return out;
}

}  // namespace tlvn::modules::apps
