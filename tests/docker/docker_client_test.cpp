// The Engine API client against the scripted fake engine.
#include "docker/docker_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fstream>
#include <functional>

#include "fake_docker/fake_docker_server.hpp"
#include "run_coroutine.hpp"
#include "support/test_support.hpp"

namespace tlvn::docker {
namespace {

using testing::FakeContainer;
using testing::FakeDockerServer;
using testing::FakeImage;
using testing::FakeReply;
using testing::run_coroutine;
using testing::TempDir;
using namespace boost::asio::experimental::awaitable_operators;

// Gives each test its own scripted engine on a Unix socket in a temporary folder. A test scripts
// replies with fake.on() or the set_ calls, runs a client call to its end with run_coroutine, then
// checks the result and the requests that the engine recorded.
class DockerClientTest : public ::testing::Test {
 protected:
  // Builds a new client per call. The parameter lets the timeout tests replace the default limit
  // with a few hundred milliseconds.
  DockerClient client(std::chrono::milliseconds timeout = kDockerRequestTimeout) {
    DockerClientSettings s;
    s.socket_path = fake.socket_path().string();
    s.request_timeout = timeout;
    auto c = DockerClient::create(s);
    EXPECT_TRUE(c.has_value());
    return *c;
  }

  // Must stay declared before `fake`: the socket path is built from it, and members are destroyed
  // in reverse order, so the engine goes away before its folder does.
  TempDir dir;
  FakeDockerServer fake{dir / "docker.sock"};
};

TEST(DockerSocketPath, FollowsOnlyUnixDockerHost) {
  struct Case {
    std::optional<std::string> docker_host;
    std::string path;
  };
  const Case cases[] = {
      {std::nullopt, "/var/run/docker.sock"},
      {"unix:///tmp/d.sock", "/tmp/d.sock"},
      {"tcp://10.0.0.1:2375", "/var/run/docker.sock"},
      {"ssh://host", "/var/run/docker.sock"},
      {"unix://unix:///x.sock", "/x.sock"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(docker_socket_path(c.docker_host), c.path) << c.docker_host.value_or("<unset>");
  }
}

TEST(ConnectDocker, MissingSocketIsReportedWithItsPath) {
  TempDir dir;
  DockerClientSettings s;
  // A name inside a fresh temporary folder, so the socket is certain to be missing whatever runs
  // on the machine.
  s.socket_path = (dir / "absent.sock").string();
  auto c = connect_docker(s);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), "docker socket unavailable: Socket not found: " + s.socket_path);
}

TEST_F(DockerClientTest, PingUsesTheFixedVersionPrefix) {
  auto r = run_coroutine(client().ping());
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, "OK");
  auto seen = fake.requests();
  // A single request shows that the client does not ask the engine for its version before the call
  // itself.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1.45/_ping");
  // A Unix socket has no host name of its own, so the client sends this fixed one in the Host
  // header.
  EXPECT_EQ(seen[0].headers["host"], "docker");
}

TEST_F(DockerClientTest, RefusalsCarryTheDaemonsMessage) {
  struct Case {
    FakeReply reply;
    std::string text;
  };
  // The text after the status code comes from the reply's body: the message of an engine error, or
  // a plain body without its final line break ("maintenance\n" becomes "maintenance"). An empty
  // body leaves the colon and space with nothing after them.
  const Case cases[] = {
      {FakeReply::error(500, "daemon is unwell"), "Docker responded with status code 500: daemon is unwell"},
      {FakeReply::error(404, "page not found"), "Docker responded with status code 404: page not found"},
      {FakeReply::text(503, "maintenance\n"), "Docker responded with status code 503: maintenance"},
      {FakeReply::text(502, ""), "Docker responded with status code 502: "},
  };
  for (const auto& c : cases) {
    fake.on("GET", "/_ping", c.reply);
    auto r = run_coroutine(client().ping());
    ASSERT_FALSE(r.has_value());
    // The kind tells a refusal by the daemon from a failure to reach it or to read its answer.
    EXPECT_EQ(r.error().kind(), DockerError::Kind::Status);
    EXPECT_EQ(r.error().display(), c.text);
  }
}

TEST_F(DockerClientTest, SuccessStatusesBeyond200AreAccepted) {
  // 304 lies outside the 2xx range and still counts as success; the empty bodies show that ping
  // does not insist on "OK".
  for (unsigned status : {201u, 204u, 304u}) {
    fake.on("GET", "/_ping", FakeReply::text(status, ""));
    auto r = run_coroutine(client().ping());
    EXPECT_TRUE(r.has_value()) << status;
  }
}

TEST_F(DockerClientTest, EngineOlderThanThePinnedVersionRefuses) {
  // The engine now stops at 1.41 while the client's paths ask for 1.45. The client does not fall
  // back to the lower version, and the engine's 400 comes through as the error.
  fake.set_max_api_version("1.41");
  auto r = run_coroutine(client().ping());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "Docker responded with status code 400: client version 1.45 is too new. Maximum supported API "
            "version is 1.41");
}

TEST_F(DockerClientTest, VersionAndInfoAreRead) {
  // DriverStatus is a list of pairs, each itself a list of strings, and the client keeps that
  // nesting.
  fake.set_info_patch(
      {{"DriverStatus",
        nlohmann::json::array({nlohmann::json::array({"driver-type", "io.containerd.snapshotter.v1"})})}});
  auto v = run_coroutine(client().version());
  ASSERT_TRUE(v.has_value()) << v.error().display();
  EXPECT_EQ(v->api_version, "1.45");
  EXPECT_FALSE(v->version.empty());
  EXPECT_EQ(v->os, "linux");

  auto i = run_coroutine(client().info());
  ASSERT_TRUE(i.has_value()) << i.error().display();
  ASSERT_EQ(i->driver_status.size(), 1u);
  EXPECT_EQ(i->driver_status[0], (std::vector<std::string>{"driver-type", "io.containerd.snapshotter.v1"}));
  EXPECT_GT(i->ncpu, 0);
}

TEST_F(DockerClientTest, NullDriverStatusReadsAsEmpty) {
  // A null in place of the list must read as an empty list and not fail the whole info call.
  fake.set_info_patch({{"DriverStatus", nullptr}});
  auto i = run_coroutine(client().info());
  ASSERT_TRUE(i.has_value()) << i.error().display();
  EXPECT_TRUE(i->driver_status.empty());
}

TEST_F(DockerClientTest, ContainerListEncodesFlagsAndFilters) {
  fake.set_containers({
      {.id = "aaa111", .name = "recipe-a", .labels = {{"com.tolvane.role", "engine"}}},
      {.id = "bbb222", .name = "recipe-b", .state = "exited", .labels = {{"com.tolvane.role", "engine"}}},
      {.id = "ccc333", .name = "tlvn-app-c", .labels = {{"com.tolvane.role", "app"}}},
  });
  struct Case {
    ListContainersOptions options;
    std::string query;
    std::vector<std::string> ids;
  };
  // Filters travel as percent-encoded JSON: {"label":["com.tolvane.role=engine"]} becomes
  // %7B%22label%22%3A%5B%22com.tolvane.role%3Dengine%22%5D%7D, and no filters still send {} as
  // %7B%7D. The exited bbb222 drops out as soon as `all` is false. Different filter keys must all
  // match: in the last row every container has the role label, but only tlvn-app-c has "app" in
  // its name.
  const Case cases[] = {
      {{.all = true}, "all=true&size=false&filters=%7B%7D", {"aaa111", "bbb222", "ccc333"}},
      {{.all = false}, "all=false&size=false&filters=%7B%7D", {"aaa111", "ccc333"}},
      {{.all = true, .filters = {{"label", {"com.tolvane.role=engine"}}}},
       "all=true&size=false&filters=%7B%22label%22%3A%5B%22com.tolvane.role%3Dengine%22%5D%7D",
       {"aaa111", "bbb222"}},
      {{.all = false, .filters = {{"status", {"running"}}}},
       "all=false&size=false&filters=%7B%22status%22%3A%5B%22running%22%5D%7D",
       {"aaa111", "ccc333"}},
      {{.all = true, .filters = {{"label", {"com.tolvane.role"}}, {"name", {"app"}}}},
       "all=true&size=false&filters=%7B%22label%22%3A%5B%22com.tolvane.role%22%5D%2C%22name%22%3A%5B%22app%22%5D%7D",
       {"ccc333"}},
  };
  for (const auto& c : cases) {
    // Forgets the requests of earlier rows, so that the check for exactly one request holds in
    // each round.
    fake.clear_requests();
    auto r = run_coroutine(client().list_containers(c.options));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    std::vector<std::string> ids;
    for (const auto& s : *r) ids.push_back(s.id.value_or("?"));
    EXPECT_EQ(ids, c.ids) << c.query;
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v1.45/containers/json?" + c.query);
  }
}

TEST_F(DockerClientTest, ContainerSummaryFieldsAreRead) {
  fake.set_containers(
      {{.id = "abc",
        .name = "recipe-x",
        .image = "vllm/vllm-openai:v0.6",
        .labels = {{"com.tolvane.engine-metrics.port", "8001"}},
        .ports = {{.ip = "127.0.0.1", .private_port = 8000, .public_port = 8001}, {.ip = "", .private_port = 9000}}}});
  auto r = run_coroutine(client().list_containers({.all = true}));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->size(), 1u);
  const auto& c = (*r)[0];
  EXPECT_EQ(c.id, "abc");
  // The engine's leading slash is kept, so code that compares names has to allow for it.
  EXPECT_EQ(c.names, std::vector<std::string>{"/recipe-x"});
  EXPECT_EQ(c.image, "vllm/vllm-openai:v0.6");
  EXPECT_EQ(c.state, "running");
  EXPECT_EQ(c.labels.at("com.tolvane.engine-metrics.port"), "8001");
  ASSERT_EQ(c.ports.size(), 2u);
  EXPECT_EQ(c.ports[0].ip, "127.0.0.1");
  EXPECT_EQ(c.ports[0].public_port, 8001);
  EXPECT_EQ(c.ports[0].private_port, 8000);
  // A port that is not published reads as having no address and no public port, and not as an
  // empty string and 0.
  EXPECT_FALSE(c.ports[1].ip.has_value());
  EXPECT_FALSE(c.ports[1].public_port.has_value());
}

TEST_F(DockerClientTest, EntriesWithoutIdOrNamesStillParse) {
  // The first entry has no Id and null Names, the second null Labels. One incomplete entry must
  // not make the whole listing fail.
  fake.on("GET", "/containers/json", FakeReply::json(200, {{{"Names", nullptr}}, {{"Id", "x"}, {"Labels", nullptr}}}));
  auto r = run_coroutine(client().list_containers({.all = true}));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_FALSE((*r)[0].id.has_value());
  EXPECT_TRUE((*r)[0].names.empty());
  EXPECT_EQ((*r)[1].id, "x");
}

TEST_F(DockerClientTest, UnreadableRepliesAreJsonErrors) {
  // Four bodies that arrive with status 200 and still cannot be used: JSON that breaks off, an
  // object where a list is expected, a numeric Id, and a port of 70000, above the 16-bit maximum
  // of 65535.
  const FakeReply replies[] = {
      FakeReply::text(200, "[{\"Id\": "),
      FakeReply::json(200, {{"Id", "not a list"}}),
      FakeReply::json(200, {{{"Id", 42}}}),
      FakeReply::json(200, {{{"Id", "x"}, {"Ports", {{{"PrivatePort", 70000}}}}}}),
  };
  for (const auto& reply : replies) {
    fake.on("GET", "/containers/json", reply);
    auto r = run_coroutine(client().list_containers({}));
    ASSERT_FALSE(r.has_value()) << reply.body;
    // The kind is Json and not Status, because the daemon accepted the request and the failure
    // lies in reading its answer.
    EXPECT_EQ(r.error().kind(), DockerError::Kind::Json) << reply.body;
  }
}

TEST_F(DockerClientTest, InspectReadsDevicesAndNetworks) {
  fake.set_containers({{.id = "f00d",
                        .name = "infer-1",
                        .gpu_device_ids = {"0", "+1", "GPU-8e1c"},
                        .networks = {{"tlvn-backend", "172.18.0.5"}}}});
  auto r = run_coroutine(client().inspect_container("f00d"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->id, "f00d");
  EXPECT_EQ(r->name, "/infer-1");
  EXPECT_TRUE(r->running);
  ASSERT_EQ(r->device_requests.size(), 1u);
  // Device ids are passed on as written; "+1" is not turned into a number or tidied up.
  EXPECT_EQ(r->device_requests[0].device_ids, (std::vector<std::string>{"0", "+1", "GPU-8e1c"}));
  EXPECT_EQ(r->network_ips.at("tlvn-backend"), "172.18.0.5");
}

TEST_F(DockerClientTest, InspectOfUnknownContainerIsA404Refusal) {
  auto r = run_coroutine(client().inspect_container("nope"));
  ASSERT_FALSE(r.has_value());
  // Callers can tell a missing container by the number, without searching the message text.
  EXPECT_EQ(r.error().status_code(), 404);
  EXPECT_EQ(r.error().display(), "Docker responded with status code 404: No such container: nope");
}

// The id must stay one path segment: each slash becomes %2F, the question mark %3F and the equals
// sign %3D. Unescaped, the slashes would add segments and the question mark would start a query,
// so the request would address a different endpoint. The call's own result does not matter here.
TEST_F(DockerClientTest, ContainerIdsAreEscapedInThePath) {
  (void)run_coroutine(client().inspect_container("../../info?x=1"));
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1.45/containers/..%2F..%2Finfo%3Fx%3D1/json");
}

TEST_F(DockerClientTest, ImageListUsesDefaultOptions) {
  fake.set_images({{.id = "sha256:1", .repo_tags = {"a:1", "b:2"}, .size = 42},
                   {.id = "sha256:2", .repo_tags = {"<none>:<none>"}, .repo_digests = {"a@sha256:9"}, .size = -1}});
  auto r = run_coroutine(client().list_images({}));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].repo_tags, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_TRUE((*r)[0].repo_digests.empty());
  EXPECT_EQ((*r)[0].size, 42);
  EXPECT_EQ((*r)[1].repo_digests, std::vector<std::string>{"a@sha256:9"});
  // The size is signed, so -1 comes through unchanged and does not turn into a huge number.
  EXPECT_EQ((*r)[1].size, -1);
  // Both flags are sent even though the options were left at their defaults.
  EXPECT_EQ(fake.requests()[0].target, "/v1.45/images/json?all=false&digests=false");
}

TEST_F(DockerClientTest, RawRequestsSendTheirBody) {
  // The reply is computed from the recorded request, unlike the fixed replies used in most other
  // tests here.
  fake.on("POST", "/containers/create", [](const testing::RecordedRequest& r) {
    return FakeReply::json(201, {{"Id", "new"}, {"Warnings", nlohmann::json::array()}, {"echo", r.body}});
  });
  auto r = run_coroutine(
      client().request({.method = "POST", .target = "/containers/create?name=recipe-x", .body = R"({"Image":"i"})"}));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->status, 201);
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query.at("name"), "recipe-x");
  // The test gives no headers, so the content type is the client's own addition to a request with
  // a body.
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"Image":"i"})");
}

TEST_F(DockerClientTest, SlowDaemonTimesOutAtTheRequestLimit) {
  FakeReply slow = FakeReply::text(200, "OK");
  // Far longer than the 200ms limit below, so an answer within the test's time bound can only be
  // the client giving up.
  slow.delay = std::chrono::seconds(30);
  fake.on("GET", "/_ping", slow);
  const auto start = std::chrono::steady_clock::now();
  auto r = run_coroutine(client(std::chrono::milliseconds(200)).ping());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DockerError::Kind::Timeout);
  EXPECT_EQ(r.error().display(), "Docker did not answer within 200ms");
  // The lower bound rules out giving up early. The upper one is loose enough for a slow machine
  // and still far below the 30 seconds that the daemon would take.
  EXPECT_GE(elapsed, std::chrono::milliseconds(200));
  EXPECT_LT(elapsed, std::chrono::seconds(3));
}

TEST_F(DockerClientTest, SilentDaemonTimesOut) {
  FakeReply never;
  // Unlike a delayed reply, this one does not come at all, so the client's own limit is what ends
  // the call.
  never.never = true;
  fake.on("GET", "/info", never);
  auto r = run_coroutine(client(std::chrono::milliseconds(150)).info());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DockerError::Kind::Timeout);
}

TEST_F(DockerClientTest, AbortedRequestEndsAtOnce) {
  // A connection's teardown aborts its tasks; a request waiting on a silent
  // daemon must not hold that up until its own time limit.
  FakeReply never;
  never.never = true;
  fake.on("GET", "/containers/json", never);
  const auto c = client();
  const auto start = std::chrono::steady_clock::now();
  // The lambda is a temporary and the coroutine reaches `c` through its captures. That holds
  // because the temporary lives to the end of the full expression, and run_coroutine returns only
  // after the coroutine has its result.
  const bool aborted = run_coroutine([&]() -> boost::asio::awaitable<bool> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(100));
    ListContainersOptions options;
    // The || operator cancels the loser and waits for it to finish before it returns. A request
    // that ignored cancellation would therefore hold this line up after the timer fired at 100ms.
    // Index 1 means that the timer won.
    auto outcome = co_await (c.list_containers(options) || timer.async_wait(boost::asio::use_awaitable));
    co_return outcome.index() == 1;
  }());
  EXPECT_TRUE(aborted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A daemon that sends the head and part of a plain answer, then nothing more
// (its connection open): the request's limit covers the body as well, so the
// caller (a connection's start, the census that every launch waits for) is
// not held for ever. The outer bound only turns a hang into a failure.
TEST_F(DockerClientTest, PlainAnswerStalledMidBodyTimesOutAtTheRequestLimit) {
  using Call = std::function<boost::asio::awaitable<DockerResult<void>>(const DockerClient&)>;
  // Drops the value and keeps the error, so that calls with different result types fit the one
  // Call signature of the table.
  const auto as_void = [](auto result) -> DockerResult<void> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  struct Case {
    std::string path;
    std::string partial_body;
    Call call;
  };
  // Each partial body is a beginning that cannot stand as a complete answer, so the client has to
  // go on waiting for more. The four rows cover the calls that read a whole body before they
  // return.
  const std::vector<Case> cases{
      {"/_ping", "O",
       [&](const DockerClient& c) -> boost::asio::awaitable<DockerResult<void>> {
         co_return as_void(co_await c.ping());
       }},
      {"/containers/json", "[{\"Id\":",
       [&](const DockerClient& c) -> boost::asio::awaitable<DockerResult<void>> {
         ListContainersOptions options;
         auto listing = c.list_containers(std::move(options));
         co_return as_void(co_await std::move(listing));
       }},
      {"/containers/*/json", "{",
       [&](const DockerClient& c) -> boost::asio::awaitable<DockerResult<void>> {
         auto inspecting = c.inspect_container("recipe-a");
         co_return as_void(co_await std::move(inspecting));
       }},
      {"/images/json", "[",
       [&](const DockerClient& c) -> boost::asio::awaitable<DockerResult<void>> {
         ListImagesOptions options;
         auto listing = c.list_images(std::move(options));
         co_return as_void(co_await std::move(listing));
       }},
  };
  for (const auto& c : cases) {
    FakeReply stalled = FakeReply::text(200, c.partial_body);
    stalled.content_type = "application/json";
    stalled.feed = std::make_shared<testing::FakeStreamFeed>();  // never closed
    fake.on("GET", c.path, stalled);
    const auto bounded = client(std::chrono::milliseconds(200));
    // An empty optional stands for the 60-second bound having won, which keeps a hang apart from a
    // call that ended with an error.
    const auto outcome = run_coroutine([&]() -> boost::asio::awaitable<std::optional<DockerResult<void>>> {
      boost::asio::steady_timer hang(co_await boost::asio::this_coro::executor, std::chrono::seconds(60));
      auto calling = c.call(bounded);
      auto raced = co_await (std::move(calling) || hang.async_wait(boost::asio::use_awaitable));
      // Index 0 is the Docker call finishing first, with a value or an error; the checks below
      // tell which.
      if (raced.index() != 0) co_return std::nullopt;
      co_return std::get<0>(std::move(raced));
    }());
    ASSERT_TRUE(outcome.has_value()) << c.path << ": still waiting on the body after 60s";
    ASSERT_FALSE(outcome->has_value()) << c.path;
    EXPECT_EQ(outcome->error().kind(), DockerError::Kind::Timeout) << c.path;
    EXPECT_EQ(outcome->error().display(), "Docker did not answer within 200ms") << c.path;
    // Ends the body that the fake engine still holds open before the next row starts.
    stalled.feed->close();
  }
}

// A stream's body is the caller's to bound: a pause longer than the request
// limit does not end it.
TEST_F(DockerClientTest, StreamBodyOutlastsTheRequestLimit) {
  FakeReply events = FakeReply::text(200, "{\"a\":1}\n");
  // The feed keeps the body open after the first line, so the test decides when more data and the
  // end arrive.
  events.feed = std::make_shared<testing::FakeStreamFeed>();
  fake.on("GET", "/events", events);
  const auto bounded = client(std::chrono::milliseconds(100));
  const auto lines = run_coroutine([&]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    DockerFilters filters;
    auto opening = bounded.events(std::move(filters));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::vector<std::string>{"refused: " + opened.error().display()};
    auto first = co_await opened->next_line();
    // Two layers: the outer result holds a read error, the inner optional is empty at the end of
    // the stream. Both must be passed before the text is read.
    if (first && *first) out.push_back(**first);
    // Well past the limit before the daemon sends more.
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(400));
    // The pause of 400ms is four times the request limit. If the limit covered the body, the next
    // read would give an error, which the loop below would put into `out`.
    co_await pause.async_wait(boost::asio::use_awaitable);
    events.feed->push("{\"b\":2}\n");
    // Closing lets the loop below see the end of the stream; without it the last next_line() would
    // wait for more data.
    events.feed->close();
    for (;;) {
      auto line = co_await opened->next_line();
      if (!line) {
        out.push_back("error: " + line.error().display());
        break;
      }
      if (!*line) break;
      out.push_back(**line);
    }
    co_return out;
  }());
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));
}

TEST_F(DockerClientTest, ReplyCutMidStreamIsATransportError) {
  // The 300-letter id makes the reply long enough that all three cuts fall before its end. A cut
  // at 0 sends nothing at all.
  const std::size_t cuts[] = {0, 12, 150};
  for (auto cut : cuts) {
    FakeReply r = FakeReply::json(200, nlohmann::json::array({{{"Id", std::string(300, 'a')}}}));
    r.cut_after = cut;
    fake.on("GET", "/containers/json", r);
    auto out = run_coroutine(client().list_containers({}));
    ASSERT_FALSE(out.has_value()) << cut;
    // A reply that breaks off counts as a failed transfer and is not handed to the JSON reader,
    // which would report kind Json.
    EXPECT_EQ(out.error().kind(), DockerError::Kind::Transport) << cut;
    // Compares the fixed beginning, since the cause named after it may depend on where the reply
    // broke off.
    EXPECT_TRUE(out.error().display().starts_with("reading the reply of the Docker daemon failed: "))
        << out.error().display();
  }
}

// Builds one frame of Docker's multiplexed log format: an 8-byte header and then the payload. Byte
// 0 is the stream, bytes 1 to 3 stay zero, and bytes 4 to 7 hold the payload length with the
// highest byte first. log_frame(1, "one\n") gives 1 0 0 0 0 0 0 4 followed by the four characters.
std::string log_frame(std::uint8_t stream, const std::string& bytes) {
  std::string out(8, '\0');
  out[0] = static_cast<char>(stream);
  const auto n = static_cast<std::uint32_t>(bytes.size());
  out[4] = static_cast<char>(n >> 24);
  out[5] = static_cast<char>(n >> 16);
  out[6] = static_cast<char>(n >> 8);
  out[7] = static_cast<char>(n);
  return out + bytes;
}

// Opens the stream and reads every item, or the error that ended it (the
// stream's socket lives on the context it was opened on).
template <class Next>
std::vector<std::string> drain(boost::asio::awaitable<DockerResult<DockerStream>> opening, Next next) {
  // The inner lambda captures nothing and takes both values as parameters, because parameters are
  // moved into the coroutine's own frame while captures would stay in the lambda object.
  return run_coroutine([](boost::asio::awaitable<DockerResult<DockerStream>> o,
                          Next n) -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> items;
    auto opened = co_await std::move(o);
    if (!opened) co_return std::vector<std::string>{"refused: " + opened.error().display()};
    // The content type goes in as the first item, so expectations for a stream that opened begin
    // with "type: ".
    items.push_back("type: " + opened->content_type());
    for (;;) {
      auto item = co_await n(*opened);
      if (!item) {
        items.push_back("error: " + item.error().display());
        co_return items;
      }
      // An empty optional is the regular end of the stream and adds no item, unlike the error
      // above.
      if (!*item) co_return items;
      items.push_back(**item);
    }
  }(std::move(opening), std::move(next)));
}

TEST_F(DockerClientTest, StreamsAreReadItemByItem) {
  // Ten bytes over the largest piece, so this one frame must come out as two items of the same
  // stream: a full piece and then the remaining ten letters.
  const std::string big(kMaxLogFramePiece + 10, 'x');
  FakeReply logs =
      FakeReply::text(200, log_frame(1, "one\n") + log_frame(2, "") + log_frame(2, "two\n") + log_frame(1, big));
  logs.content_type = "application/vnd.docker.multiplexed-stream";
  fake.on("GET", "/containers/*/logs", logs);
  // Turns a frame into "stream:bytes" for comparison. Payloads over 100 bytes are shown by their
  // length, which keeps the big piece out of the expected text and of failure messages.
  auto frames = [](DockerStream& s) -> boost::asio::awaitable<DockerResult<std::optional<std::string>>> {
    auto f = co_await s.next_log_frame();
    if (!f) co_return std::unexpected(f.error());
    if (!*f) co_return std::nullopt;
    const auto& bytes = (*f)->bytes;
    co_return std::to_string((*f)->stream) + ":" + (bytes.size() > 100 ? std::to_string(bytes.size()) : bytes);
  };
  // The empty frame on stream 2 still yields an item, "2:"; it is not mistaken for the end of the
  // stream.
  EXPECT_EQ(drain(client().container_logs("recipe-a", {}), frames),
            (std::vector<std::string>{"type: application/vnd.docker.multiplexed-stream", "1:one\n", "2:", "2:two\n",
                                      "1:" + std::to_string(kMaxLogFramePiece), "1:xxxxxxxxxx"}));
  const auto sent = fake.requests_for("/containers/recipe-a/logs");
  ASSERT_EQ(sent.size(), 1u);
  // Default options are written out in full in the query, including since=0 and tail=all.
  EXPECT_TRUE(sent[0].target.ends_with("?follow=false&stdout=true&stderr=true&since=0&timestamps=false&tail=all"))
      << sent[0].target;

  // A body that ends inside a frame.
  FakeReply cut = FakeReply::text(200, log_frame(1, "whole\n") + log_frame(1, "partial line").substr(0, 12));
  // The second frame is cut after 12 bytes: its 8-byte header announces 12 bytes of text and 4
  // follow. The whole frame before it is still delivered, and the broken one ends in an error, not
  // in a shortened item or a quiet end.
  fake.on("GET", "/containers/*/logs", cut);
  EXPECT_EQ(drain(client().container_logs("recipe-a", {}), frames),
            (std::vector<std::string>{"type: text/plain; charset=utf-8", "1:whole\n",
                                      "error: the log stream of the Docker daemon ended inside a frame"}));

  // JSON lines: blank lines skipped, a last line without its end kept.
  fake.on("GET", "/events", FakeReply::text(200, "{\"a\":1}\r\n\n{\"b\":2}\n{\"c\":3}"));
  auto lines = [](DockerStream& s) { return s.next_line(); };
  // The carriage return before a line break is dropped along with it, so the first line ends at
  // its closing brace.
  EXPECT_EQ(drain(client().events({{"type", {"container"}}}), lines),
            (std::vector<std::string>{"type: text/plain; charset=utf-8", "{\"a\":1}", "{\"b\":2}", "{\"c\":3}"}));
  EXPECT_EQ(fake.requests_for("/events").at(0).query.at("filters"), R"({"type":["container"]})");

  // A refusal of a stream request is its error.
  fake.on("GET", "/containers/*/logs", FakeReply::error(404, "No such container: nope"));
  // The refusal comes from opening the stream, so no content type is recorded and the frame reader
  // is not called.
  EXPECT_EQ(drain(client().container_logs("nope", {}), frames),
            std::vector<std::string>{"refused: Docker responded with status code 404: No such container: nope"});
}

TEST(DockerClientNoDaemon, SocketWithoutListenerIsAConnectError) {
  TempDir dir;
  const auto path = dir / "stale.sock";
  // Puts an ordinary file at the path, so that something exists there but nothing listens on it.
  std::ofstream(path).put('x');
  DockerClientSettings s;
  s.socket_path = path.string();
  auto client = DockerClient::create(s);
  // Creating the client does not connect, so it succeeds here and the failure appears with the
  // first request.
  ASSERT_TRUE(client.has_value());
  auto r = run_coroutine(client->ping());
  ASSERT_FALSE(r.has_value());
  // Connect is a kind of its own, apart from Transport, which the cut replies above give once a
  // connection was made. On Linux a refused connection is errno 111.
  EXPECT_EQ(r.error().kind(), DockerError::Kind::Connect);
  EXPECT_EQ(r.error().display(),
            "cannot connect to the Docker daemon at unix://" + path.string() + ": Connection refused (os error 111)");
}

}  // namespace
}  // namespace tlvn::docker
