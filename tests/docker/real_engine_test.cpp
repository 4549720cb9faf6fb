// The client against a real dockerd started for this test (skipped when none
// can start), and the fake engine's replies checked against the real ones.
//
// The engine on these machines answers API versions up to 1.41 while the
// client is pinned to 1.45, so requests go through the fake server's proxy
// mode, which rewrites the version in the path.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <set>
#include <thread>

#include "docker/docker_client.hpp"
#include "docker/docker_watchdog.hpp"
#include "docker_engine/real_docker_engine.hpp"
#include "fake_docker/fake_docker_server.hpp"
#include "run_coroutine.hpp"
#include "support/test_support.hpp"

namespace tlvn::docker {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeContainer;
using testing::FakeDockerServer;
using testing::FakeImage;
using testing::run_coroutine;
using testing::TempDir;

// Every member of `fake` exists in `real` with a compatible JSON type (null on
// either side matches anything; arrays compare their first elements).
void expect_shape_within(const json& fake, const json& real, const std::string& where,
                         std::vector<std::string>& faults) {
  // A null carries no type to compare. This also lets the null that get_json returns for a failed
  // request pass, so that failure is reported once and not again as a shape fault.
  if (fake.is_null() || real.is_null()) return;
  if (fake.is_object()) {
    if (!real.is_object()) {
      faults.push_back(where + ": object in the fake, " + real.type_name() + " in the engine");
      return;
    }
    // Only the fake's members are walked, so what the engine sends beyond them is no fault.
    // Mismatches are collected instead of asserted, so one run names them all, each with a path
    // such as "/images/json[0].Size".
    for (const auto& [key, value] : fake.items()) {
      // The member is reported and skipped, because at() below would throw for a missing key.
      if (!real.contains(key)) {
        faults.push_back(where + "." + key + ": not in the engine's reply");
        continue;
      }
      expect_shape_within(value, real.at(key), where + "." + key, faults);
    }
    return;
  }
  if (fake.is_array()) {
    if (!real.is_array()) {
      faults.push_back(where + ": array in the fake, " + real.type_name() + " in the engine");
    } else if (!fake.empty() && !real.empty()) {
      expect_shape_within(fake.front(), real.front(), where + "[0]", faults);
    }
    return;
  }
  // The JSON library gives signed, unsigned and floating-point numbers different types, so 2 and
  // -1 would differ by type() alone. Any two numbers therefore count as compatible.
  if ((fake.is_number() && real.is_number()) || fake.type() == real.type()) return;
  faults.push_back(where + ": " + fake.type_name() + " in the fake, " + real.type_name() + " in the engine");
}

// A failed request marks the test as failed but does not end it. The nullptr turns into a JSON
// null, which the shape comparison accepts.
json get_json(const DockerClient& client, const std::string& target) {
  auto r = run_coroutine(client.request({.method = "GET", .target = target}));
  if (!r) {
    ADD_FAILURE() << target << ": " << r.error().display();
    return nullptr;
  }
  return json::parse(r->body);
}

// Sorted, so two listings compare equal whatever order each engine uses. A failed listing becomes
// a single element with the error text, which then shows up in the printed difference.
std::vector<std::string> names_of(const DockerResult<std::vector<ContainerSummary>>& listed) {
  std::vector<std::string> out;
  if (!listed) return {"error: " + listed.error().display()};
  for (const auto& c : *listed) out.push_back(c.names.empty() ? "?" : c.names.front());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RealDockerEngine, ClientAndFakeAgreeWithTheEngine) {
  TempDir dir;
  // The engine is kept in `started` and `engine` below only refers to it, so `started` has to live
  // to the end of the test. `dir` is declared first and therefore outlasts the engine working in
  // it.
  auto started = testing::RealDockerEngine::start(dir.path());
  if (!started) GTEST_SKIP() << started.error();
  auto& engine = **started;
  DockerClientSettings settings;
  settings.socket_path = engine.proxy_socket();
  settings.request_timeout = 20s;
  auto connected = connect_docker(settings);
  ASSERT_TRUE(connected.has_value()) << connected.error();
  const DockerClient client = *connected;

  // The client's own requests, as they reach the engine.
  auto version = run_coroutine(client.version());
  ASSERT_TRUE(version.has_value()) << version.error().display();
  EXPECT_FALSE(version->version.empty());
  EXPECT_FALSE(version->api_version.empty());
  auto info = run_coroutine(client.info());
  ASSERT_TRUE(info.has_value()) << info.error().display();
  EXPECT_EQ(info->driver, "vfs");

  // An image from a one-file root filesystem, and two containers made from it.
  std::filesystem::create_directories(dir / "rootfs");
  testing::write_text(dir / "rootfs" / "x", "x\n");
  // With -C and "." the archive holds paths relative to the root filesystem, so the file ends up
  // as /x in the image. It is plain text, which is enough because the containers here are created
  // and never started.
  auto tar = testing::run_process({"tar", "-C", (dir / "rootfs").string(), "-cf", (dir / "img.tar").string(), "."});
  ASSERT_EQ(tar.exit_code, 0) << tar.err;
  // With fromSrc=- the engine reads the archive from the request body and takes it as a root
  // filesystem, so no registry is needed.
  auto imported = run_coroutine(client.request({.method = "POST",
                                                .target = "/images/create?fromSrc=-&repo=tlvn-smoke&tag=v1",
                                                .body = testing::read_text(dir / "img.tar"),
                                                .content_type = "application/x-tar"}));
  ASSERT_TRUE(imported.has_value()) << imported.error().display();

  // The extra braces make arrays: DeviceRequests and the bindings of a port are lists holding one
  // object each, and Capabilities is a list of lists. Dropping a pair would give another JSON
  // shape. The device ids mix a plain index, one with a plus and a UUID, to see how the engine
  // returns them.
  const json engine_spec = {
      {"Image", "tlvn-smoke:v1"},
      {"Cmd", {"/x"}},
      {"Labels", {{"com.tolvane.smoke", "1"}}},
      {"ExposedPorts", {{"8000/tcp", json::object()}}},
      {"HostConfig",
       {{"DeviceRequests",
         {{{"Driver", "nvidia"}, {"DeviceIDs", {"0", "+1", "GPU-8e1c"}}, {"Capabilities", {{"gpu"}}}}}},
        {"PortBindings", {{"8000/tcp", {{{"HostIp", "127.0.0.1"}, {"HostPort", "18001"}}}}}}}}};
  auto created = run_coroutine(
      client.request({.method = "POST", .target = "/containers/create?name=recipe-smoke", .body = engine_spec.dump()}));
  ASSERT_TRUE(created.has_value()) << created.error().display();
  const std::string id = json::parse(created->body).at("Id");
  // Created second, which makes it the newest container and puts it first in the fake's list
  // below.
  auto app = run_coroutine(client.request({.method = "POST",
                                           .target = "/containers/create?name=tlvn-app-smoke",
                                           .body = json{{"Image", "tlvn-smoke:v1"}, {"Cmd", {"/x"}}}.dump()}));
  ASSERT_TRUE(app.has_value()) << app.error().display();
  const std::string app_id = json::parse(app->body).at("Id");

  // The same containers in the fake engine, listed newest first like the engine does.
  TempDir fake_dir;
  FakeDockerServer fake(fake_dir / "docker.sock");
  // The fake gets the ids the engine handed out, so the same "/containers/<id>/json" target can be
  // asked of both further down.
  fake.set_containers({{.id = app_id, .name = "tlvn-app-smoke", .image = "tlvn-smoke:v1", .state = "created"},
                       {.id = id,
                        .name = "recipe-smoke",
                        .image = "tlvn-smoke:v1",
                        .state = "created",
                        .labels = {{"com.tolvane.smoke", "1"}},
                        .gpu_device_ids = {"0", "+1", "GPU-8e1c"}}});
  // The size and the digest need not match the engine's, as the comparison of replies looks at
  // member names and types, not at values.
  fake.set_images({{.id = "sha256:" + std::string(64, 'a'), .repo_tags = {"tlvn-smoke:v1"}, .size = 2}});
  DockerClientSettings fake_settings;
  fake_settings.socket_path = fake.socket_path().string();
  const DockerClient fake_client = *DockerClient::create(fake_settings);

  // Listings with flags and filters give the same containers from both.
  const ListContainersOptions listings[] = {
      {.all = true},
      {.all = false},
      {.all = true, .filters = {{"label", {"com.tolvane.smoke=1"}}}},
      {.all = true, .filters = {{"label", {"com.tolvane.smoke=2"}}}},
      {.all = true, .filters = {{"label", {"com.tolvane.smoke"}}}},
      {.all = false, .filters = {{"status", {"created"}}}},
      {.all = false, .filters = {{"status", {"running"}}}},
  };
  // The engine's answer is the expected value, so the rules for combining `all` with label and
  // status filters are not written out here. The fake has to follow whatever the engine does.
  for (const auto& options : listings) {
    const auto real_names = names_of(run_coroutine(client.list_containers(options)));
    EXPECT_EQ(names_of(run_coroutine(fake_client.list_containers(options))), real_names)
        << "all=" << options.all << " filters=" << filters_json(options.filters);
  }
  // Pins one listing to known names, since the loop above only shows that the two sides agree and
  // would also hold if both lists were empty.
  EXPECT_EQ(names_of(run_coroutine(client.list_containers({.all = true}))),
            (std::vector<std::string>{"/recipe-smoke", "/tlvn-app-smoke"}));

  // A container that was never started is still listed as managed, and the "tlvn-app-" one is not.
  // The name comes without its slash here, while the inspection below keeps it.
  auto managed = run_coroutine(list_managed_containers(client));
  EXPECT_EQ(managed, (std::vector<ManagedContainer>{{id, "recipe-smoke"}}));

  auto inspected = run_coroutine(client.inspect_container(id));
  ASSERT_TRUE(inspected.has_value()) << inspected.error().display();
  EXPECT_EQ(inspected->name, "/recipe-smoke");
  ASSERT_EQ(inspected->device_requests.size(), 1u);
  // The device ids come back as the strings that were sent: "+1" is not turned into "1". Reading
  // them as numbers is left to parse_gpu_index.
  EXPECT_EQ(inspected->device_requests[0].device_ids, (std::vector<std::string>{"0", "+1", "GPU-8e1c"}));
  EXPECT_EQ(inspected->labels.at("com.tolvane.smoke"), "1");

  auto missing = run_coroutine(client.inspect_container("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "Docker responded with status code 404: No such container: nope");
  auto fake_missing = run_coroutine(fake_client.inspect_container("nope"));
  ASSERT_FALSE(fake_missing.has_value());
  // The engine's wording is spelled out once above, and the fake is then held to that same text.
  EXPECT_EQ(fake_missing.error().display(), missing.error().display());

  // "colour" is no filter Docker knows, so both sides must refuse the request instead of ignoring
  // the filter and listing everything.
  auto bad_filter = run_coroutine(client.list_containers({.filters = {{"colour", {"red"}}}}));
  auto fake_bad_filter = run_coroutine(fake_client.list_containers({.filters = {{"colour", {"red"}}}}));
  ASSERT_FALSE(bad_filter.has_value());
  ASSERT_FALSE(fake_bad_filter.has_value());
  EXPECT_EQ(fake_bad_filter.error().display(), bad_filter.error().display());

  auto images = run_coroutine(client.list_images({}));
  ASSERT_TRUE(images.has_value()) << images.error().display();
  // The engine was started for this test, so the imported image is the only one it has.
  ASSERT_EQ(images->size(), 1u);
  EXPECT_EQ((*images)[0].repo_tags, std::vector<std::string>{"tlvn-smoke:v1"});

  // The fake's canned replies use only members the engine has, with its types.
  std::vector<std::string> faults;
  // Arrays are compared by their first elements, so order matters for the container listing:
  // newest first puts the same container at the front on both sides.
  const std::vector<std::string> targets = {"/version", "/info", "/containers/json?all=true",
                                            "/containers/" + id + "/json", "/images/json"};
  for (const auto& target : targets) {
    // The fake's reply must come first. Swapped, the check would demand that the fake send every
    // member the engine does.
    expect_shape_within(get_json(fake_client, target), get_json(client, target), target, faults);
  }
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);

  // The version refusal of a too new client reads as the engine words it.
  fake.set_max_api_version("1.41");
  auto too_new = run_coroutine(fake_client.ping());
  ASSERT_FALSE(too_new.has_value());
  DockerClientSettings direct;
  // This goes to the engine's own socket, past the proxy. The proxy rewrites the version in the
  // path, so through it the engine would not see 1.45 and would have nothing to refuse.
  direct.socket_path = engine.socket().string();
  // The temporary client lives to the end of the full expression, and the ping is finished by
  // then.
  auto real_too_new = run_coroutine(DockerClient::create(direct)->ping());
  ASSERT_FALSE(real_too_new.has_value());
  EXPECT_EQ(too_new.error().display(), real_too_new.error().display());
}

// Containers from the busybox test image.
class BusyboxEngine : public ::testing::Test {
 protected:
  // The skip and the failed assertion both return from here before `client_` is set. GoogleTest
  // then leaves out the test body but still calls TearDown.
  void SetUp() override {
    auto started = testing::RealDockerEngine::start(dir_.path());
    if (!started) GTEST_SKIP() << started.error();
    engine_ = std::move(*started);
    auto imported = engine_->import_busybox_image();
    ASSERT_TRUE(imported.has_value()) << imported.error();
    DockerClientSettings settings;
    settings.socket_path = engine_->proxy_socket();
    settings.request_timeout = 20s;
    client_ = *DockerClient::create(settings);
  }
  void TearDown() override {
    // Removing by force is quicker than letting the stopping engine stop them.
    for (const auto& id : created_) (void)run_coroutine(client_->remove_container(id, {.force = true}));
  }

  // Gives the new container's id, or an empty string when it could not be created. A failed start
  // is reported too, but the id is still returned.
  std::string create(const std::string& name, std::vector<std::string> cmd, bool start) {
    const json config = {{"Image", testing::RealDockerEngine::kBusyboxImage}, {"Cmd", cmd}};
    auto id = run_coroutine(client_->create_container(name, config.dump()));
    // The streamed operands are evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(id.has_value()) << name << ": " << id.error().display();
    if (!id) return {};
    // Recorded before the start, so a container that fails to start is removed as well.
    created_.push_back(*id);
    if (start) {
      auto started = run_coroutine(client_->start_container(*id));
      EXPECT_TRUE(started.has_value()) << name << ": " << started.error().display();
    }
    return *id;
  }

  // Members are destroyed in reverse order: the client goes before the engine, and the engine
  // before the directory it works in.
  TempDir dir_;
  std::unique_ptr<testing::RealDockerEngine> engine_;
  std::optional<DockerClient> client_;
  std::vector<std::string> created_;
};

TEST_F(BusyboxEngine, ManagedListingRequestShapesAndEscapedNames) {
  const auto recipe = create("recipe-a", {"sleep", "300"}, true);
  const auto infer = create("infer-b", {"true"}, false);
  create("tlvn-app-c", {"true"}, false);
  create("plain-d", {"true"}, false);
  // Drops the requests made while setting up, so the checks at the end see only those of the calls
  // below.
  engine_->proxy().clear_requests();

  auto managed = run_coroutine(list_managed_containers(*client_));
  std::sort(managed.begin(), managed.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  EXPECT_EQ(managed, (std::vector<ManagedContainer>{{infer, "infer-b"}, {recipe, "recipe-a"}}));

  // Text from outside stays one path segment or one query value.
  auto odd = run_coroutine(client_->inspect_container("recipe-a?force=true"));
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().display(), "Docker responded with status code 404: No such container: recipe-a?force=true");
  // Unescaped, this text would end the path after "recipe-a" and turn the rest into a query with
  // force=true, which removes the running container. The 404 shows the engine looked for the whole
  // text as a name, and the inspection that follows shows the container still running.
  auto removal = run_coroutine(client_->remove_container("recipe-a?force=true#", {}));
  ASSERT_FALSE(removal.has_value());
  EXPECT_EQ(removal.error().status_code(), 404);
  auto still = run_coroutine(client_->inspect_container(recipe));
  ASSERT_TRUE(still.has_value()) << still.error().display();
  EXPECT_TRUE(still->running);

  const auto requests = engine_->proxy().requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) {
    EXPECT_TRUE(r.target.starts_with("/v1.45/")) << r.target;
    if (r.path == "/containers/json") {
      // %7B is the opening brace, so the JSON goes out percent-encoded. The `query` map holds the
      // decoded value, which is why it can be parsed directly.
      EXPECT_NE(r.target.find("filters=%7B"), std::string::npos) << r.target;
      EXPECT_TRUE(json::parse(r.query.at("filters")).is_object()) << r.target;
    }
  }
  // `path` lacks the version prefix but keeps the escapes: "?" is %3F, "=" is %3D and "#" is %23.
  EXPECT_EQ(engine_->proxy().requests_for("/containers/recipe-a%3Fforce%3Dtrue/json").size(), 1u);
  const auto removals = engine_->proxy().requests_for("/containers/recipe-a%3Fforce%3Dtrue%23");
  ASSERT_EQ(removals.size(), 1u);
  // The default is sent as an explicit false, not left out.
  EXPECT_EQ(removals[0].query.at("force"), "false");
}

TEST_F(BusyboxEngine, StreamsArriveAsTheyComeAndHeldRepliesOutlastTheLimit) {
  const auto talker = create("recipe-talk", {"sh", "-c", "echo first; echo oops >&2; sleep 300"}, true);
  ContainerLogsOptions follow;
  follow.follow = true;
  // Both lines come while the container still runs (it sleeps for minutes).
  std::vector<LogFrame> frames;
  // Run by hand instead of through run_coroutine so that the read has a time limit. Being declared
  // after `frames`, the context is destroyed first, together with a coroutine that may still refer
  // to them.
  boost::asio::io_context io;
  // The lambda captures nothing because its closure is gone before the context runs. The client,
  // id and options are parameters, which the coroutine frame keeps as copies, and only `out` is a
  // reference.
  auto reading = boost::asio::co_spawn(
      io,
      [](DockerClient client, std::string id, ContainerLogsOptions options,
         std::vector<LogFrame>& out) -> boost::asio::awaitable<std::string> {
        auto opened = co_await client.container_logs(id, options);
        if (!opened) co_return opened.error().display();
        // Stops after two frames, because a followed log does not end while the container runs.
        // Waiting for the end would take the whole sleep.
        while (out.size() < 2) {
          auto frame = co_await opened->next_log_frame();
          if (!frame) co_return frame.error().display();
          if (!*frame) co_return "the stream ended";
          out.push_back(std::move(**frame));
        }
        co_return "";
      }(*client_, talker, follow, frames),
      boost::asio::use_future);
  io.run_for(30s);
  // Checked first because get() would block for good if the coroutine had not finished within the
  // 30 seconds.
  ASSERT_EQ(reading.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(reading.get(), "");
  // Standard output and standard error are separate streams, so their frames may come in either
  // order. Sorting puts stream 1 (output) before stream 2 (error).
  std::sort(frames.begin(), frames.end(), [](const auto& a, const auto& b) { return a.stream < b.stream; });
  EXPECT_EQ(frames, (std::vector<LogFrame>{{1, "first\n"}, {2, "oops\n"}}));
  auto inspected = run_coroutine(client_->inspect_container(talker));
  ASSERT_TRUE(inspected.has_value());
  // Still running, so both lines were delivered during its life and not flushed at its exit.
  EXPECT_TRUE(inspected->running);

  // A wait's answer begins at once and ends when the container does: the
  // request limit (shorter than the container's life) must not cut it.
  const auto sleeper = create("recipe-sleep", {"sh", "-c", "sleep 4; exit 3"}, true);
  DockerClientSettings short_limit;
  short_limit.socket_path = engine_->proxy_socket();
  short_limit.request_timeout = 1500ms;
  const DockerClient impatient = *DockerClient::create(short_limit);
  DockerClient::Request wait;
  wait.method = "POST";
  wait.target = "/containers/" + sleeper + "/wait";
  // The container lives about 4 s against a limit of 1.5 s, so a limit on the whole exchange would
  // end this with an error.
  auto waited = run_coroutine(impatient.request(wait));
  ASSERT_TRUE(waited.has_value()) << waited.error().display();
  // The 3 is the status of "exit 3", so the body was read through to the container's real end.
  EXPECT_EQ(json::parse(waited->body).at("StatusCode"), 3);
}

}  // namespace
}  // namespace tlvn::docker
