#pragma once
// The daemon's container events as the node acts on them: a start, stop,
// death, out-of-memory kill, removal or creation of a named container, in the
// order they come, the subscription renewed whenever the stream ends.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "docker/docker_client.hpp"

namespace tlvn::docker {

inline constexpr std::chrono::seconds kEventsResubscribeDelay{5};

struct ContainerChange {
  std::string_view action;  // "start", "stop", "die", "oom", "destroy" or "create"
  // The container went away: what the node kept for it is released.
  bool cleanup = false;
  // The word the controller is told ("started", "stopped", "died", "oom"); none: nothing is sent.
  std::optional<std::string_view> relayed;
  std::string id;
  std::string name;  // without leading slashes, never empty
};

// The change an event line names, when it is one the node acts on.
[[nodiscard]] std::optional<ContainerChange> read_container_change(const std::string& line);

using ContainerChangeHandler = std::function<boost::asio::awaitable<void>(ContainerChange change)>;
using EventsPause = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

// Never returns by itself: each change goes to `on_change`, one at a time;
// when the stream ends (or cannot be opened) it logs "docker events stream
// ended — resubscribing in 5s", waits 5 s through `pause` and subscribes again.
[[nodiscard]] boost::asio::awaitable<void> watch_container_events(DockerClient client, ContainerChangeHandler on_change,
                                                                  EventsPause pause);

}  // namespace tlvn::docker
