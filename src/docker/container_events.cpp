/*
 * Turns the daemon's event stream into calls of a handler. watch_container_events reads line by
 * line, read_container_change drops or translates each line, and the handler is awaited before the
 * next line is read, so changes keep their order and a slow handler holds up the reading.
 */
#include "docker/container_events.hpp"

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "docker/running_containers.hpp"

namespace tlvn::docker {

namespace asio = boost::asio;

namespace {

using events_json = nlohmann::json;

constexpr log::Logger kDockerEventsWatcherLog{"tolvane_worker::docker"};

// The two effects are independent: "destroy" releases what is kept but sends nothing, and "create"
// does neither yet still reaches the handler.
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

std::string text_at(const events_json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<ContainerChange> read_container_change(const std::string& line) {
  // With exceptions turned off, malformed text parses to a discarded value, which is no object and
  // so is dropped by the next test.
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
  // The views point at the literals of the rule table, not into the parsed event, so they stay
  // valid after this function returns.
  change.action = rule->action;
  change.cleanup = rule->cleanup;
  if (rule->relayed != nullptr) change.relayed = rule->relayed;
  change.id = text_at(*actor, "ID");
  if (actor->is_object()) {
    if (auto attributes = actor->find("Attributes"); attributes != actor->end()) {
      change.name = std::string(strip_leading_slashes(text_at(*attributes, "name")));
    }
  }
  // A missing name, a name that is not a string and one made of slashes only all end here. An
  // empty id is let through.
  if (change.name.empty()) return std::nullopt;
  return change;
}

asio::awaitable<void> watch_container_events(DockerClient client, ContainerChangeHandler on_change, EventsPause pause) {
  const DockerFilters filters{{"type", {"container"}}};
  for (;;) {
    auto subscribe = client.events(filters);
    auto subscribed = co_await std::move(subscribe);
    if (subscribed) {
      for (;;) {
        auto next = subscribed->next_line();
        auto line = co_await std::move(next);
        // A broken stream ends like a closed one.
        if (!line || !*line) break;
        if (auto change = read_container_change(**line)) {
          auto handled = on_change(std::move(*change));
          co_await std::move(handled);
        }
      }
    }
    kDockerEventsWatcherLog.info("docker events stream ended \u2014 resubscribing in 5s");
    // A failed subscription comes this way too, so an unreachable daemon is not asked in a tight
    // loop.
    auto wait = pause(kEventsResubscribeDelay);
    co_await std::move(wait);
  }
}

}  // namespace tlvn::docker
