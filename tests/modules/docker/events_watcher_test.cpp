// The Docker events watcher against the scripted engine: what it ignores,
// and how it subscribes again when the stream ends or the daemon is away.
#include <gtest/gtest.h>

#include <algorithm>

#include "docker_frames.hpp"
#include "engine/engine_metrics.hpp"
#include "engine/inference_traffic_gate.hpp"
#include "fake_clock/manual_clock.hpp"
#include "fake_docker/fake_docker_server.hpp"
#include "modules/docker/docker_events_watcher.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace tlvn::modules {
namespace {

using namespace std::chrono_literals;
using link::Json;
using testing::DockerFrames;
using testing::FakeDockerServer;
using testing::FakeReply;
using testing::FakeStreamFeed;
using testing::ManualClock;
using testing::TempDir;

// Builds a client on the fake's socket. The result of create() is dereferenced at once, so the
// fake must be constructed first, since its path goes into the settings.
docker::DockerClient watcher_client(const FakeDockerServer& fake) {
  docker::DockerClientSettings settings;
  settings.socket_path = fake.socket_path().string();
  return *docker::DockerClient::create(settings);
}

// A reply with a feed stands for a stream that stays open. The test keeps its own shared pointer
// to the feed, so it can push lines and end the stream long after the reply was scripted.
FakeReply event_stream(std::shared_ptr<FakeStreamFeed> feed) {
  FakeReply r;
  r.feed = std::move(feed);
  return r;
}

// One event as one line of the stream. dump() without an indent writes no line breaks, so the
// added newline is the only one and marks the end of the event.
std::string event_line(const std::string& action, const std::string& id, const std::string& name) {
  return Json{{"Type", "container"}, {"Action", action}, {"Actor", {{"ID", id}, {"Attributes", {{"name", name}}}}}}
             .dump() +
         "\n";
}

// Proves silence by order: everything to be ignored goes down the same stream ahead of one event
// that counts, so once that event's frame appears the earlier lines have been dealt with.
TEST(DockerEventsWatcher, OnlyNamedContainersOfOursAndTheirListedActionsCount) {
  TempDir dir;
  FakeDockerServer fake(dir / "docker.sock");
  auto feed = std::make_shared<FakeStreamFeed>();
  fake.on("GET", "/events", event_stream(feed));
  DockerFrames c(link::DockerModuleState{});
  auto watcher = link::TaskHandle::spawn(c.io.get_executor(), docker_events_watcher(watcher_client(fake), c.ctx),
                                         "watcher under test");
  // ASSERT rather than EXPECT, because the next line indexes the first request and would read past
  // an empty list.
  ASSERT_TRUE(c.pump_until([&] { return !fake.requests_for("/events").empty(); }));
  EXPECT_EQ(fake.requests_for("/events")[0].query.at("filters"), R"({"type":["container"]})");

  // Three well-formed objects with the name missing at different depths (no Actor, empty
  // Attributes, no Attributes), then a line that is not JSON. The later frames arrive over this
  // same feed, so none of them may end the watcher.
  feed->push(R"({"Action":"start"})"
             "\n");
  feed->push(R"({"Action":"start","Actor":{"ID":"x","Attributes":{}}})"
             "\n");
  feed->push(R"({"Action":"start","Actor":{"ID":"x"}})"
             "\n");
  feed->push("not an event\n");
  // Here only the action rules the event out. The next loop turns it round: listed actions on a
  // container whose name is not ours.
  for (const char* action : {"kill", "restart", "pause", "unpause", "health_status: healthy", "exec_start: sh"}) {
    feed->push(event_line(action, "r1", "recipe-a"));
  }
  for (const char* action : {"start", "die", "destroy", "oom"}) feed->push(event_line(action, "n1", "nginx"));
  // The name is sent with a leading slash and expected without it in the frame below.
  feed->push(event_line("die", "t1", "/tlvn-app-webui"));
  ASSERT_TRUE(c.pump_until([&] { return !c.events_of("worker:container_event").empty(); }));
  // Checked before the "create" is pushed, so it shows that neither the ignored events nor the
  // "die" asked for a listing.
  EXPECT_TRUE(fake.requests_for("/containers/json").empty());

  // A managed container's "create" refreshes the snapshot and sends nothing.
  feed->push(event_line("create", "r2", "recipe-b"));
  // Doubles as a marker: when its frame is there, the "create" pushed before it has been read as
  // well.
  feed->push(event_line("start", "t2", "tlvn-app-x"));
  ASSERT_TRUE(c.pump_until([&] { return c.events_of("worker:container_event").size() >= 2; }));
  // Gives a surplus frame time to turn up before the exact comparison, which the wait for two or
  // more would otherwise miss.
  c.pump(50ms);
  EXPECT_EQ(c.events_of("worker:container_event"),
            (std::vector<Json>{
                {{"nodeId", "node-1"}, {"event", "died"}, {"containerId", "t1"}, {"containerName", "tlvn-app-webui"}},
                {{"nodeId", "node-1"}, {"event", "started"}, {"containerId", "t2"}, {"containerName", "tlvn-app-x"}},
            }));
  // One listing for the "create" and the "start" of t2 together. An engine's "start" is looked up
  // by its id, as the next test shows.
  EXPECT_EQ(fake.requests_for("/containers/json").size(), 1u);
  // Aborted before the feed closes, so the close is not taken for a stream end that calls for
  // another subscription.
  watcher.abort();
  feed->close();
}

// Follows one engine through "die" and "start". What comes back after the start has to be read
// from the scripted container listing, since the event itself carries just an id, an action and a
// name.
TEST(DockerEventsWatcher, ARestartedEngineGetsItsEndpointAndMetricsTargetBack) {
  TempDir dir;
  FakeDockerServer fake(dir / "docker.sock");
  auto feed = std::make_shared<FakeStreamFeed>();
  fake.on("GET", "/events", event_stream(feed));
  const Json listed = Json::array(
      {Json{{"Id", "r1"},
            {"Names", {"/recipe-a-1"}},
            {"State", "running"},
            {"Ports", {{{"IP", "127.0.0.1"}, {"PrivatePort", 8123}, {"PublicPort", 8123}, {"Type", "tcp"}}}},
            {"Labels",
             {{"com.tolvane.engine-metrics.engine", "vllm"},
              {"com.tolvane.engine-metrics.image", "img:v0.26.0"},
              {"com.tolvane.engine-metrics.gpu-ids", "0"},
              {"com.tolvane.engine-metrics.port", "8123"}}}}});
  fake.on("GET", "/containers/json", FakeReply::json(200, listed));
  DockerFrames c(link::DockerModuleState{});
  auto watcher = link::TaskHandle::spawn(c.io.get_executor(), docker_events_watcher(watcher_client(fake), c.ctx),
                                         "watcher under test");
  ASSERT_TRUE(c.pump_until([&] { return !fake.requests_for("/events").empty(); }));
  // Put in by hand so that the "die" has an endpoint to remove.
  c.ctx->state->part<engine::InferenceTrafficGate>().register_engine_endpoint(8123, "r1", "127.0.0.1");
  const auto endpoint = [&] { return c.ctx->state->part<engine::InferenceTrafficGate>().lookup_engine_host(8123); };
  // The snapshot is held in a local so that begin and end come from the same list.
  const auto has_target = [&] {
    const auto targets = c.ctx->state->part<engine::EngineMetricsRegistry>().snapshot();
    return std::any_of(targets.begin(), targets.end(), [](const auto& t) { return t.workload_id == "r1"; });
  };

  feed->push(event_line("die", "r1", "recipe-a-1"));
  // The frame is the signal for the checks below, which do no more pumping. The registries must
  // therefore be up to date by the time the frame is seen, for "died" and "started" alike.
  ASSERT_TRUE(c.pump_until([&] { return c.events_of("worker:container_event").size() == 1; }));
  EXPECT_FALSE(endpoint());
  EXPECT_FALSE(has_target());
  feed->push(event_line("start", "r1", "recipe-a-1"));
  ASSERT_TRUE(c.pump_until([&] { return c.events_of("worker:container_event").size() == 2; }));
  EXPECT_EQ(endpoint(), "127.0.0.1");
  EXPECT_TRUE(has_target());
  // Looks for one request among possibly several. The contains() test comes first because at()
  // throws for a listing asked without filters.
  const auto asked = fake.requests_for("/containers/json");
  EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [](const auto& r) {
    return r.query.contains("filters") && r.query.at("filters") == R"({"id":["r1"]})";
  }));
  watcher.abort();
  feed->close();
}

// Time moves only when the test advances the manual clock, so the five seconds are checked to the
// millisecond without waiting for them.
TEST(DockerEventsWatcher, ResubscribesFiveSecondsAfterEachEnd) {
  testing::LogCapture logs;
  auto first = std::make_shared<FakeStreamFeed>();
  // The handler below captures the feed, this counter and the mutex by reference. They are
  // declared before the fake and so destroyed after it.
  int subscriptions = 0;
  std::mutex mu;
  TempDir dir;
  FakeDockerServer fake(dir / "docker.sock");
  // The first stream ends when the test says; then the daemon is away.
  fake.on("GET", "/events", [&](const testing::RecordedRequest&) {
    std::lock_guard lock(mu);
    // The old value decides: request one sees 0 and gets the open stream, later ones see 1 or more
    // and get the error.
    if (subscriptions++ == 0) return event_stream(first);
    return FakeReply::error(500, "daemon is restarting");
  });
  auto clock = std::make_shared<ManualClock>();
  DockerFrames c(link::DockerModuleState{});
  // Must be replaced before the watcher is spawned, or its first wait could be on another clock.
  c.ctx->clock = clock;
  auto watcher = link::TaskHandle::spawn(c.io.get_executor(), docker_events_watcher(watcher_client(fake), c.ctx),
                                         "watcher under test");
  const std::string line = "docker events stream ended \u2014 resubscribing in 5s";
  auto seen = [&] { return fake.requests_for("/events").size(); };
  ASSERT_TRUE(c.pump_until([&] { return seen() == 1; }));
  // An open stream that stays quiet must not be logged as ended.
  c.pump(50ms);
  EXPECT_EQ(logs.count(line), 0u);
  first->close();
  // Round 1 follows the closed stream, rounds 2 and 3 a 500 reply to the subscription. Both kinds
  // of end must log the same line and wait equally long.
  for (std::size_t ends = 1; ends <= 3; ++ends) {
    // The watcher has to be asleep before the clock moves; an advance made earlier would not count
    // towards its wait.
    ASSERT_TRUE(c.pump_until([&] { return clock->sleeping() == 1; }));
    EXPECT_EQ(logs.count(line), ends);
    // 4999 ms must not be enough and one more must be, which pins the delay at 5000 ms. After
    // round n the fake has seen n + 1 subscriptions, four at the end.
    clock->advance(4999ms);
    c.pump(50ms);
    EXPECT_EQ(seen(), ends);
    clock->advance(1ms);
    ASSERT_TRUE(c.pump_until([&] { return seen() == ends + 1; }));
  }
  watcher.abort();
}

// Two modules differ only in their state, so the extra task of the one with a client is put down
// to the watcher.
TEST(DockerEventsWatcher, StartedWithTheModuleOnlyWhenItHoldsAClient) {
  TempDir dir;
  FakeDockerServer fake(dir / "docker.sock");
  auto feed = std::make_shared<FakeStreamFeed>();
  fake.on("GET", "/events", event_stream(feed));
  link::DockerModuleState with;
  with.client = watcher_client(fake);
  with.available = true;
  DockerFrames a(std::move(with));
  DockerFrames b(link::DockerModuleState{});
  auto ta = a.module->start(a.ctx);
  auto tb = b.module->start(b.ctx);
  EXPECT_EQ(ta.size(), 2u);
  EXPECT_EQ(tb.size(), 1u);
  // The count of two does not say what the second task is; a subscription arriving at the fake
  // does.
  EXPECT_TRUE(a.pump_until([&] { return !fake.requests_for("/events").empty(); }));
  for (auto& t : ta) t.abort();
  for (auto& t : tb) t.abort();
  feed->close();
}

}  // namespace
}  // namespace tlvn::modules
