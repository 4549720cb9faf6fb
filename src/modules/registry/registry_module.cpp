/*
 * Handles the LAN registry switch and engine image pulls. Both commands check their payload first,
 * do the slow work next, and announce the node's images only once that work has succeeded. The
 * switch itself lives in the gateway, where the status text reads it as well.
 */
#include "modules/registry/registry_module.hpp"

#include "docker/docker_client.hpp"
#include "gateway/images_event.hpp"
#include "gateway/registry_v2/lan_registry_readiness.hpp"
#include "gateway/registry_v2/lan_registry_switch.hpp"
#include "link/commands/module_context.hpp"
#include "staging/image_pull.hpp"
#include "util/text.hpp"

namespace tlvn::modules {

namespace {

namespace asio = boost::asio;
using link::Json;
using link::ModuleError;
using link::ModuleResult;

}  // namespace

asio::awaitable<ModuleResult> RegistryModule::registry_config(link::CommandPayload command,
                                                              std::shared_ptr<const link::ModuleContext> ctx) {
  const Json& payload = command.value;
  const auto it = payload.is_object() ? payload.find("enabled") : payload.end();
  // The order of the tests matters: the iterator is read only once the payload is known to be an
  // object that has the key.
  if (!payload.is_object() || it == payload.end() || !it->is_boolean())
    co_return std::unexpected(ModuleError::bad_payload("enabled is required"));
  // Switching off needs no readiness check and announces no images.
  if (!it->get<bool>()) {
    gateway::set_lan_registry_enabled(false);
    co_return Json{{"enabled", false}, {"ready", false}, {"detail", "LAN image registry disabled"}};
  }
  auto check = gateway::lan_registry_readiness_check();
  auto ready = co_await std::move(check);
  // A failed check returns before the switch is touched, so a registry that was already enabled
  // stays enabled.
  if (!ready) co_return std::unexpected(ModuleError::other(ready.error()));
  gateway::set_lan_registry_enabled(true);
  auto publish = gateway::publish_images_event(ctx);
  co_await std::move(publish);
  co_return Json{{"enabled", true}, {"ready", true}, {"detail", *ready}};
}

asio::awaitable<ModuleResult> RegistryModule::stage_engine_image(link::CommandPayload command,
                                                                 std::shared_ptr<const link::ModuleContext> ctx) {
  const Json& payload = command.value;
  const auto it = payload.is_object() ? payload.find("image") : payload.end();
  // Trimming serves only to refuse a blank name; the name goes on as it was sent.
  if (!payload.is_object() || it == payload.end() || !it->is_string() ||
      util::trim(it->get_ref<const std::string&>()).empty())
    co_return std::unexpected(ModuleError::bad_payload("image is required"));
  const std::string image = it->get<std::string>();

  auto client = docker::connect_docker();
  if (!client) co_return std::unexpected(ModuleError::capability_unavailable("docker: " + client.error()));
  const auto params = staging::image_pull_parameters(image);
  auto start = client->pull_image(params.from_image, params.tag);
  auto stream = co_await std::move(start);
  if (!stream) co_return std::unexpected(ModuleError::other("pull " + image + ": " + stream.error().display()));
  // The pull is finished only when its stream ends, so the stream is read to the end and the
  // progress items are discarded. An error item fails the command, and an empty item marks the
  // end.
  for (;;) {
    auto next = staging::next_pull_progress_item(*stream);
    auto item = co_await std::move(next);
    if (!item) co_return std::unexpected(ModuleError::other("pull " + image + ": " + item.error().display()));
    if (!*item) break;
  }
  // The connected client is handed on, so it must not be used after this line.
  auto publish = gateway::publish_images_event(ctx, std::move(*client));
  co_await std::move(publish);
  co_return Json{{"ok", true}};
}

link::ModuleStatus RegistryModule::status(const link::ModuleContext&) const {
  return {kName, true,
          gateway::lan_registry_enabled() ? "LAN image registry enabled" : "LAN image registry disabled"};
}

}  // namespace tlvn::modules
