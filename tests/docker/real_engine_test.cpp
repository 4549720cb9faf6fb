// The client against a real dockerd started for this test (skipped when none
// can start), and the fake engine's replies checked against the real ones.
//
// The engine on these machines answers API versions up to 1.41 while the
// client is pinned to 1.45, so requests go through the fake server's proxy
// mode, which rewrites the version in the path.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>
#include <thread>

#include "docker/docker_client.hpp"
#include "docker/docker_watchdog.hpp"
#include "fake_docker/fake_docker_server.hpp"
#include "run_coroutine.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace tlvn::docker {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeContainer;
using testing::FakeDockerServer;
using testing::FakeImage;
using testing::run_coroutine;
using testing::TempDir;

std::optional<std::string> find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  for (const std::string extra : {"/usr/sbin", "/sbin"}) {
    if (::access((extra + "/" + name).c_str(), X_OK) == 0) return extra + "/" + name;
  }
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// A dockerd with its own folders and socket; stopped by pid.
class RealEngine {
 public:
  explicit RealEngine(const std::filesystem::path& root) : root_(root) {}
  RealEngine(const RealEngine&) = delete;
  RealEngine& operator=(const RealEngine&) = delete;

  bool start(const std::string& dockerd) {
    const std::vector<std::string> args = {dockerd,
                                           "--iptables=false",
                                           "--ip6tables=false",
                                           "--bridge=none",
                                           "--storage-driver=vfs",
                                           "--data-root",
                                           (root_ / "root").string(),
                                           "--exec-root",
                                           (root_ / "exec").string(),
                                           "--pidfile",
                                           (root_ / "d.pid").string(),
                                           "-H",
                                           "unix://" + socket().string()};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (root_ / "dockerd.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return pid_ > 0;
  }

  ~RealEngine() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    // A stopped engine may leave its default network namespace mounted.
    ::umount2((root_ / "exec" / "netns" / "default").c_str(), MNT_DETACH);
  }

  [[nodiscard]] std::filesystem::path socket() const { return root_ / "d.sock"; }
  [[nodiscard]] std::string log() const { return testing::read_text(root_ / "dockerd.log"); }

 private:
  std::filesystem::path root_;
  pid_t pid_ = -1;
};

// Every member of `fake` exists in `real` with a compatible JSON type (null on
// either side matches anything; arrays compare their first elements).
void expect_shape_within(const json& fake, const json& real, const std::string& where,
                         std::vector<std::string>& faults) {
  if (fake.is_null() || real.is_null()) return;
  if (fake.is_object()) {
    if (!real.is_object()) {
      faults.push_back(where + ": object in the fake, " + real.type_name() + " in the engine");
      return;
    }
    for (const auto& [key, value] : fake.items()) {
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
  if ((fake.is_number() && real.is_number()) || fake.type() == real.type()) return;
  faults.push_back(where + ": " + fake.type_name() + " in the fake, " + real.type_name() + " in the engine");
}

json get_json(const DockerClient& client, const std::string& target) {
  auto r = run_coroutine(client.request({.method = "GET", .target = target}));
  if (!r) {
    ADD_FAILURE() << target << ": " << r.error().display();
    return nullptr;
  }
  return json::parse(r->body);
}

std::vector<std::string> names_of(const DockerResult<std::vector<ContainerSummary>>& listed) {
  std::vector<std::string> out;
  if (!listed) return {"error: " + listed.error().display()};
  for (const auto& c : *listed) out.push_back(c.names.empty() ? "?" : c.names.front());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RealDockerEngine, ClientAndFakeAgreeWithTheEngine) {
  const auto dockerd = find_in_path("dockerd");
  if (!dockerd) GTEST_SKIP() << "dockerd is not installed (scripts/install-deps installs docker.io)";
  if (::geteuid() != 0) GTEST_SKIP() << "dockerd needs root";

  TempDir dir;
  RealEngine engine(dir.path());
  if (!engine.start(*dockerd)) GTEST_SKIP() << "dockerd could not be started";

  FakeDockerServer proxy(dir / "proxy.sock");
  proxy.proxy_to(engine.socket(), "1.41");
  DockerClientSettings settings;
  settings.socket_path = proxy.socket_path().string();
  settings.request_timeout = 20s;
  auto connected = connect_docker(settings);
  ASSERT_TRUE(connected.has_value()) << connected.error();
  const DockerClient client = *connected;

  // Ready in well under a second here; give a loaded machine some slack.
  bool up = false;
  for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;) {
    if (auto pong = run_coroutine(client.ping()); pong && *pong == "OK") {
      up = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  if (!up) GTEST_SKIP() << "dockerd did not come up:\n" << engine.log();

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
  auto tar = testing::run_process({"tar", "-C", (dir / "rootfs").string(), "-cf", (dir / "img.tar").string(), "."});
  ASSERT_EQ(tar.exit_code, 0) << tar.err;
  auto imported = run_coroutine(client.request({.method = "POST",
                                                .target = "/images/create?fromSrc=-&repo=tlvn-smoke&tag=v1",
                                                .body = testing::read_text(dir / "img.tar"),
                                                .content_type = "application/x-tar"}));
  ASSERT_TRUE(imported.has_value()) << imported.error().display();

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
  auto app = run_coroutine(client.request({.method = "POST",
                                           .target = "/containers/create?name=tlvn-app-smoke",
                                           .body = json{{"Image", "tlvn-smoke:v1"}, {"Cmd", {"/x"}}}.dump()}));
  ASSERT_TRUE(app.has_value()) << app.error().display();
  const std::string app_id = json::parse(app->body).at("Id");

  // The same containers in the fake engine, listed newest first like the engine does.
  TempDir fake_dir;
  FakeDockerServer fake(fake_dir / "docker.sock");
  fake.set_containers({{.id = app_id, .name = "tlvn-app-smoke", .image = "tlvn-smoke:v1", .state = "created"},
                       {.id = id,
                        .name = "recipe-smoke",
                        .image = "tlvn-smoke:v1",
                        .state = "created",
                        .labels = {{"com.tolvane.smoke", "1"}},
                        .gpu_device_ids = {"0", "+1", "GPU-8e1c"}}});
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
  for (const auto& options : listings) {
    const auto real_names = names_of(run_coroutine(client.list_containers(options)));
    EXPECT_EQ(names_of(run_coroutine(fake_client.list_containers(options))), real_names)
        << "all=" << options.all << " filters=" << filters_json(options.filters);
  }
  EXPECT_EQ(names_of(run_coroutine(client.list_containers({.all = true}))),
            (std::vector<std::string>{"/recipe-smoke", "/tlvn-app-smoke"}));

  auto managed = run_coroutine(list_managed_containers(client));
  EXPECT_EQ(managed, (std::vector<ManagedContainer>{{id, "recipe-smoke"}}));

  auto inspected = run_coroutine(client.inspect_container(id));
  ASSERT_TRUE(inspected.has_value()) << inspected.error().display();
  EXPECT_EQ(inspected->name, "/recipe-smoke");
  ASSERT_EQ(inspected->device_requests.size(), 1u);
  EXPECT_EQ(inspected->device_requests[0].device_ids, (std::vector<std::string>{"0", "+1", "GPU-8e1c"}));
  EXPECT_EQ(inspected->labels.at("com.tolvane.smoke"), "1");

  auto missing = run_coroutine(client.inspect_container("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "Docker responded with status code 404: No such container: nope");
  auto fake_missing = run_coroutine(fake_client.inspect_container("nope"));
  ASSERT_FALSE(fake_missing.has_value());
  EXPECT_EQ(fake_missing.error().display(), missing.error().display());

  auto bad_filter = run_coroutine(client.list_containers({.filters = {{"colour", {"red"}}}}));
  auto fake_bad_filter = run_coroutine(fake_client.list_containers({.filters = {{"colour", {"red"}}}}));
  ASSERT_FALSE(bad_filter.has_value());
  ASSERT_FALSE(fake_bad_filter.has_value());
  EXPECT_EQ(fake_bad_filter.error().display(), bad_filter.error().display());

  auto images = run_coroutine(client.list_images({}));
  ASSERT_TRUE(images.has_value()) << images.error().display();
  ASSERT_EQ(images->size(), 1u);
  EXPECT_EQ((*images)[0].repo_tags, std::vector<std::string>{"tlvn-smoke:v1"});

  // The fake's canned replies use only members the engine has, with its types.
  std::vector<std::string> faults;
  const std::vector<std::string> targets = {"/version", "/info", "/containers/json?all=true",
                                            "/containers/" + id + "/json", "/images/json"};
  for (const auto& target : targets) {
    expect_shape_within(get_json(fake_client, target), get_json(client, target), target, faults);
  }
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);

  // The version refusal of a too new client reads as the engine words it.
  fake.set_max_api_version("1.41");
  auto too_new = run_coroutine(fake_client.ping());
  ASSERT_FALSE(too_new.has_value());
  DockerClientSettings direct;
  direct.socket_path = engine.socket().string();
  auto real_too_new = run_coroutine(DockerClient::create(direct)->ping());
  ASSERT_FALSE(real_too_new.has_value());
  EXPECT_EQ(too_new.error().display(), real_too_new.error().display());
}

}  // namespace
}  // namespace tlvn::docker
