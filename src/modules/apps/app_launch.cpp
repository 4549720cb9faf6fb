// The launch of a companion app container with its private data directory.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "cache/bind_source.hpp"
#include "core/manifest_reading.hpp"
#include "modules/apps/app_commands.hpp"
#include "util/io_error.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::modules::apps {

namespace asio = boost::asio;
using link::Json;
using link::ModuleError;

namespace {

constexpr std::array<std::string_view, 4> kRestartPolicies = {"unless-stopped", "always", "on-failure", "no"};

// Docker's bind form is "source:destination[:options]": a source holding a
// ':' would be split there and mount some other folder.
std::expected<void, ModuleError> check_bind_source_text(const std::string& dir) {
  if (dir.find(':') == std::string::npos) return {};
  return std::unexpected(
      ModuleError::bad_payload(fmt::format("invalid data directory {}: a bind-mount source cannot hold \":\"", dir)));
}

// Creates the app's data directory and narrows it to 0700, changing nothing
// outside the apps data root: the target is resolved and checked first, then
// made one piece at a time from the resolved apps data root, each piece opened
// without following a link. Yields the resolved directory (the bind source).
std::expected<std::string, ModuleError> prepare_data_dir(const std::filesystem::path& data_root,
                                                         const std::string& data_subdir) {
  const auto apps_root = data_root / "apps";
  const auto dir = data_root / data_subdir;
  auto cannot_create = [&dir](const util::IoError& e) {
    return std::unexpected(ModuleError::other(fmt::format("cannot create {}: {}", dir.string(), e.display())));
  };
  // The data root and its "apps" folder are the operator's choice in the
  // manifest: links up to there are theirs and are followed.
  std::error_code ec;
  std::filesystem::create_directories(apps_root, ec);
  if (ec) return cannot_create(util::IoError(ec));
  const auto resolved_apps = std::filesystem::canonical(apps_root, ec);
  if (ec) return cannot_create(util::IoError(ec));
  const auto planned = std::filesystem::weakly_canonical(dir, ec);
  if (ec) return cannot_create(util::IoError(ec));
  if (!path_within_roots(planned, {apps_root})) {
    return std::unexpected(ModuleError::other(
        fmt::format("refusing to bind {}: it resolves outside {}", planned.string(), apps_root.string())));
  }

  util::UniqueFd current(::open(resolved_apps.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (current.get() < 0) return cannot_create(util::IoError::last());
  const auto relative = planned.lexically_relative(resolved_apps);
  std::vector<std::filesystem::path> pieces;
  for (const auto& piece : relative) {
    if (!piece.empty() && piece != ".") pieces.push_back(piece);
  }
  util::UniqueFd held;
  int at = current.get();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const bool last = i + 1 == pieces.size();
    if (::mkdirat(at, pieces[i].c_str(), last ? 0700 : 0777) != 0 && errno != EEXIST) {
      return cannot_create(util::IoError::last());
    }
    const int next = ::openat(at, pieces[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return cannot_create(util::IoError::last());
    held.reset(next);
    at = next;
  }
  if (::fchmod(at, 0700) != 0) {
    return std::unexpected(
        ModuleError::other(fmt::format("cannot secure {}: {}", dir.string(), util::IoError::last().display())));
  }
  held.reset();

  auto accepted = cache::policy_checked_host_path(dir.string());
  if (!accepted) return std::unexpected(ModuleError::other(accepted.error().text()));
  if (!path_within_roots(*accepted, {apps_root})) {
    return std::unexpected(
        ModuleError::other(fmt::format("refusing to bind {}: it resolves outside {}", *accepted, apps_root.string())));
  }
  if (auto bind = check_bind_source_text(*accepted); !bind) return std::unexpected(bind.error());
  return std::move(*accepted);
}

// The container create body: these members only, in this order.
Json container_create_body(const LaunchPayload& p, const std::string& bind_source) {
  Json body = Json::object();
  const std::string exposed = p.container_port ? fmt::format("{}/tcp", *p.container_port) : std::string();
  Json exposed_ports = Json::object();
  if (p.container_port) exposed_ports[exposed] = Json::object();
  body["ExposedPorts"] = std::move(exposed_ports);
  Json env = Json::array();
  for (const auto& [key, value] : p.env) env.push_back(key + "=" + value);  // std::map: ascending byte order
  body["Env"] = std::move(env);
  if (p.command) body["Cmd"] = *p.command;
  body["Image"] = p.image;

  Json host = Json::object();
  host["Binds"] = Json::array({bind_source + ":" + p.container_data_path});
  Json log_config = Json::object();
  log_config["Type"] = "json-file";
  Json log_options = Json::object();
  log_options["max-size"] = "10m";
  log_options["max-file"] = "3";
  log_config["Config"] = std::move(log_options);
  host["LogConfig"] = std::move(log_config);
  if (p.network) host["NetworkMode"] = *p.network;
  Json bindings = Json::object();
  if (p.container_port && p.host_port) {
    Json binding = Json::object();
    binding["HostIp"] = "0.0.0.0";
    binding["HostPort"] = std::to_string(*p.host_port);
    bindings[exposed] = Json::array({std::move(binding)});
  }
  host["PortBindings"] = std::move(bindings);
  Json restart = Json::object();
  restart["Name"] = p.restart_policy;
  host["RestartPolicy"] = std::move(restart);
  if (!p.extra_hosts.empty()) host["ExtraHosts"] = p.extra_hosts;
  body["HostConfig"] = std::move(host);

  if (p.network) {
    Json endpoint = Json::object();
    if (p.network_alias) endpoint["Aliases"] = Json::array({*p.network_alias});
    Json endpoints = Json::object();
    endpoints[*p.network] = std::move(endpoint);
    Json networking = Json::object();
    networking["EndpointsConfig"] = std::move(endpoints);
    body["NetworkingConfig"] = std::move(networking);
  }
  return body;
}

// The body of a user-defined network on the daemon's default driver.
Json network_create_body(const std::string& name) {
  Json body = Json::object();
  body["Name"] = name;
  body["CheckDuplicate"] = false;
  body["Driver"] = "";
  body["Internal"] = false;
  body["Attachable"] = false;
  body["Ingress"] = false;
  body["IPAM"] = Json::object();
  body["EnableIPv6"] = false;
  body["Options"] = Json::object();
  body["Labels"] = Json::object();
  return body;
}

}  // namespace

asio::awaitable<link::ModuleResult> run_app_launch(LaunchPayload payload,
                                                   std::shared_ptr<const link::ModuleContext> ctx,
                                                   AppsOptions options) {
  if (auto name = check_app_resource_name(payload.name); !name) co_return std::unexpected(name.error());
  if (auto rule = validate_app_data_subdir(payload.data_subdir); !rule) co_return std::unexpected(rule.error());
  if (util::trim(payload.container_data_path).empty()) {
    co_return std::unexpected(ModuleError::bad_payload("containerDataPath is required"));
  }
  if (std::ranges::find(kRestartPolicies, payload.restart_policy) == kRestartPolicies.end()) {
    co_return std::unexpected(
        ModuleError::bad_payload("unsupported restartPolicy " + util::debug_quoted(payload.restart_policy)));
  }
  auto manifest = read_manifest_or_message(ctx->manifest_path);
  if (!manifest) co_return std::unexpected(ModuleError::other(std::move(manifest).error()));
  const std::string data_root(util::trim(manifest->data_root));
  if (data_root.empty()) {
    co_return std::unexpected(
        ModuleError::other("the node manifest declares no dataRoot \u2014 cannot place the app's data"));
  }
  if (auto bind = check_bind_source_text((std::filesystem::path(data_root) / payload.data_subdir).string()); !bind) {
    co_return std::unexpected(bind.error());
  }
  auto bind_source = prepare_data_dir(data_root, payload.data_subdir);
  if (!bind_source) co_return std::unexpected(std::move(bind_source).error());
  const Json body = container_create_body(payload, *bind_source);

  // Docker is reached only now, so the data directory is ready on a node
  // without it too.
  auto client = connect_apps_docker(options);
  if (!client) co_return std::unexpected(std::move(client).error());

  if (payload.network) {
    const std::string& network = *payload.network;
    if (auto name = check_app_resource_name(network); !name) co_return std::unexpected(name.error());
    auto inspect = client->inspect_network(network);
    if (!(co_await std::move(inspect))) {
      auto create = client->create_network(network_create_body(network).dump());
      auto created = co_await std::move(create);
      if (!created) {
        co_return std::unexpected(
            ModuleError::other(fmt::format("cannot create the network {}: {}", network, created.error().display())));
      }
    }
  }

  auto create = client->create_container(payload.name, body.dump());
  auto id = co_await std::move(create);
  if (!id) co_return std::unexpected(ModuleError::other("create_container: " + id.error().display()));
  auto start = client->start_container(*id);
  auto started = co_await std::move(start);
  if (started) {
    Json out = Json::object();
    out["containerId"] = *id;
    co_return out;
  }
  // A container that never ran is not left behind.
  docker::RemoveContainerOptions forced;
  forced.force = true;
  auto remove = client->remove_container(*id, forced);
  (void)co_await std::move(remove);
  const std::string text = started.error().display();
  const std::string lowered = util::to_lower_ascii(text);
  if (lowered.find("address already in use") != std::string::npos ||
      lowered.find("port is already allocated") != std::string::npos) {
    co_return std::unexpected(
        ModuleError::other(fmt::format("host port {} is already in use", payload.host_port.value_or(0))));
  }
  co_return std::unexpected(ModuleError::other("start_container: " + text));
}

}  // namespace tlvn::modules::apps
