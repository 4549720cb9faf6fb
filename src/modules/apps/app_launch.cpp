// cmd:app_launch: the payload checked, the data directory and the container
// made by the host application area.
#include <algorithm>
#include <array>

#include "hostapp/app_launch.hpp"
#include "modules/apps/app_commands.hpp"
#include "util/text.hpp"

namespace tlvn::modules::apps {

namespace asio = boost::asio;
using link::Json;
using link::ModuleError;

namespace {

// The match is exact, so "Always" or "no " with a blank is refused.
constexpr std::array<std::string_view, 4> kRestartPolicies = {"unless-stopped", "always", "on-failure", "no"};

}  // namespace

// Gives up at the first step that fails: payload checks, then the data directory, then the Docker
// connection, then the launch. A failure after the directory step leaves the directory in place.
asio::awaitable<link::ModuleResult> run_app_launch(hostapp::LaunchPayload payload,
                                                   std::shared_ptr<const link::ModuleContext> ctx,
                                                   AppsOptions options) {
  if (auto name = check_app_resource_name(payload.name); !name) co_return std::unexpected(name.error());
  if (auto rule = validate_app_data_subdir(payload.data_subdir); !rule) co_return std::unexpected(rule.error());
  // Trimming serves this test only: blanks alone count as missing, and the spec gets the path as
  // received.
  if (util::trim(payload.container_data_path).empty()) {
    co_return std::unexpected(ModuleError::bad_payload("containerDataPath is required"));
  }
  if (std::ranges::find(kRestartPolicies, payload.restart_policy) == kRestartPolicies.end()) {
    co_return std::unexpected(
        ModuleError::bad_payload("unsupported restartPolicy " + util::debug_quoted(payload.restart_policy)));
  }
  auto bind_source = hostapp::prepare_app_data_dir(ctx->manifest_path, payload.data_subdir);
  // The flag separates a mistake in the payload, answered as a bad payload, from a failure on the
  // node, answered as a general error with the same text.
  if (!bind_source) {
    auto e = std::move(bind_source).error();
    co_return std::unexpected(e.bad_request ? ModuleError::bad_payload(std::move(e.text))
                                            : ModuleError::other(std::move(e.text)));
  }

  // Docker is reached only now, so the data directory is ready on a node
  // without it too.
  auto client = connect_apps_docker(options);
  if (!client) co_return std::unexpected(std::move(client).error());
  // An absent network skips the rule; a present one must pass it, so an empty string is refused.
  if (payload.network) {
    if (auto name = check_app_resource_name(*payload.network); !name) co_return std::unexpected(name.error());
  }

  // The values are matched to the spec's fields by position, so their order must follow its
  // declaration: swapping two strings would still compile. The payload's strings are moved out
  // here, so every check on them has to come earlier.
  hostapp::AppLaunchSpec spec{std::move(payload.name),
                              std::move(payload.image),
                              payload.host_port,
                              payload.container_port,
                              std::move(payload.network),
                              std::move(payload.network_alias),
                              std::move(payload.container_data_path),
                              std::move(payload.env),
                              std::move(payload.extra_hosts),
                              std::move(payload.restart_policy),
                              std::move(payload.command)};
  // The connection, the spec and the bind source are handed over here and must not be used below.
  auto launch = hostapp::launch_app_container(std::move(*client), std::move(spec), std::move(*bind_source));
  auto id = co_await std::move(launch);
  if (!id) co_return std::unexpected(ModuleError::other(std::move(id).error()));
  Json out = Json::object();
  out["containerId"] = std::move(*id);
  co_return out;
}

}  // namespace tlvn::modules::apps
