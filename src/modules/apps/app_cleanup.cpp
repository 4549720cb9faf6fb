// Undoing what a launch left: an app's network and its data directory.
#include "core/runtime.hpp"
#include "modules/apps/app_commands.hpp"

namespace tlvn::modules::apps {

namespace asio = boost::asio;

asio::awaitable<link::ModuleResult> run_app_network_remove(hostapp::NetworkPayload payload, AppsOptions options) {
  if (auto name = check_app_resource_name(payload.network); !name) co_return std::unexpected(name.error());
  auto client = connect_apps_docker(options);
  if (!client) co_return std::unexpected(std::move(client).error());
  // Whatever stops the removal (no such network, still in use, no answer)
  // is an answer, not a failure: the controller only needs to know whether
  // the network is gone.
  auto remove = client->remove_network(payload.network);
  const auto removed = co_await std::move(remove);
  link::Json out = link::Json::object();
  out["removed"] = removed.has_value();
  co_return out;
}

asio::awaitable<link::ModuleResult> run_app_purge_data(hostapp::PurgePayload payload,
                                                       std::shared_ptr<const link::ModuleContext> ctx) {
  if (auto rule = validate_app_data_subdir(payload.data_subdir); !rule) co_return std::unexpected(rule.error());
  auto job = [data_subdir = std::move(payload.data_subdir), manifest_path = ctx->manifest_path] {
    return hostapp::purge_app_data(manifest_path, data_subdir);
  };
  auto purge = spawn_blocking(std::move(job));
  auto removed = co_await std::move(purge);
  if (!removed) co_return std::unexpected(link::ModuleError::other(std::move(removed).error()));
  link::Json out = link::Json::object();
  out["ok"] = true;
  out["removed"] = *removed;
  co_return out;
}

}  // namespace tlvn::modules::apps
