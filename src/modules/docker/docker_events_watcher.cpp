#include "modules/docker/docker_events_watcher.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/log.hpp"
#include "docker/docker_watchdog.hpp"
#include "docker/running_containers.hpp"
#include "engine/engine_metrics.hpp"
#include "engine/inference_traffic_gate.hpp"
#include "link/commands/module_context.hpp"
#include "link/session/container_event.hpp"
#include "link/session/controller_connection_startup.hpp"
#include "telemetry/engine_metrics.hpp"
#include "telemetry/gpu_reservations.hpp"

namespace tlvn::modules {

namespace {

namespace asio = boost::asio;
using events_json = nlohmann::json;

constexpr log::Logger kDockerEventsWatcherLog{"tolvane_worker::docker"};
constexpr std::string_view kCompanionPrefix = "tlvn-app-";

struct ActionRule {
  std::string_view action;
  bool cleanup;
  const char* relayed;  // nullptr: nothing is sent
};
// Any action not listed has no effect.
constexpr ActionRule kActionRules[] = {
    {"start", false, "started"}, {"stop", true, "stopped"},  {"die", true, "died"},
    {"oom", true, "oom"},        {"destroy", true, nullptr}, {"create", false, nullptr},
};

struct ContainerChange {
  const ActionRule* rule = nullptr;
  std::string id;
  std::string name;
};

std::string text_at(const events_json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The change an event line names, when it is one the watcher acts on.
std::optional<ContainerChange> read_change(const std::string& line) {
  const auto event = events_json::parse(line, nullptr, false);
  if (!event.is_object()) return std::nullopt;
  const auto action = event.find("Action");
  const auto actor = event.find("Actor");
  if (action == event.end() || !action->is_string() || actor == event.end() || actor->is_null()) return std::nullopt;
  const ActionRule* rule = nullptr;
  for (const auto& r : kActionRules) {
    if (r.action == action->get_ref<const std::string&>()) rule = &r;
  }
  if (rule == nullptr) return std::nullopt;
  ContainerChange change;
  change.rule = rule;
  change.id = text_at(*actor, "ID");
  if (actor->is_object()) {
    if (auto attributes = actor->find("Attributes"); attributes != actor->end()) {
      change.name = std::string(docker::strip_leading_slashes(text_at(*attributes, "name")));
    }
  }
  if (change.name.empty()) return std::nullopt;
  return change;
}

// Releases what the node kept for a workload container that went away, one
// registry after the other (never two locks at once).
void forget_workload(const std::string& container_id) {
  engine::traffic_gate_forget_workload(container_id);
  engine::forget_engine_metrics_target(container_id);
  telemetry::global_engine_samples().remove(container_id);
  telemetry::gpu_registry_stamp(container_id);
}

asio::awaitable<void> handle_change(const docker::DockerClient& client, const link::ModuleContext& ctx,
                                    ContainerChange change) {
  const bool managed = docker::is_managed_workload_container(change.name);
  if (!managed && !change.name.starts_with(kCompanionPrefix)) co_return;
  if (managed) {
    if (change.rule->cleanup) forget_workload(change.id);
    if (change.rule->action == "start") {
      // A restarted engine serves again: what its stop or death forgot comes back.
      auto registered = link::register_started_engine_container(client, change.id);
      co_await std::move(registered);
    }
    auto list = docker::list_managed_containers(client);
    docker::publish_running_containers(co_await std::move(list));
  }
  if (change.rule->relayed != nullptr) {
    link::ContainerEvent event{ctx.node_id, change.rule->relayed, std::move(change.id), std::move(change.name)};
    link::relay_container_event(ctx.outbound, event);
  }
}

}  // namespace

asio::awaitable<void> docker_events_watcher(docker::DockerClient client,
                                            std::shared_ptr<const link::ModuleContext> ctx) {
  const docker::DockerFilters filters{{"type", {"container"}}};
  for (;;) {
    auto subscribe = client.events(filters);
    auto subscribed = co_await std::move(subscribe);
    if (subscribed) {
      for (;;) {
        auto next = subscribed->next_line();
        auto line = co_await std::move(next);
        // A broken stream ends like a closed one.
        if (!line || !*line) break;
        if (auto change = read_change(**line)) {
          auto handled = handle_change(client, *ctx, std::move(*change));
          co_await std::move(handled);
        }
      }
    }
    kDockerEventsWatcherLog.info("docker events stream ended \u2014 resubscribing in 5s");
    co_await ctx->clock->sleep(kEventsResubscribeDelay);
  }
}

}  // namespace tlvn::modules
