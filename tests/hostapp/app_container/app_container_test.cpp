// The application container reconciled on a real Docker engine through the
// real docker client. A logging `docker` first on the search path records
// each run's arguments and the names of the variables it was given, then runs
// the real client; it stands in for the client only where the engine cannot
// serve here (a pull: no registry is reachable).
#include "hostapp/app_container.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "docker_engine/real_docker_engine.hpp"
#include "fake_clock/fake_wait_clock.hpp"
#include "hostapp/docker_cli.hpp"
#include "support/test_support.hpp"
#include "util/unique_fd.hpp"

namespace tlvn {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Args = std::vector<std::string>;

constexpr std::string_view kAppImage = "tlvn-app:test";
constexpr std::string_view kName = "tlvn-app";
constexpr int kHealthPort = 18080;
constexpr std::string_view kKeptNote =
    "\nthe failed container is kept, stopped, as tlvn-app-failed \u2014 full log: docker logs tlvn-app-failed "
    "(replaced by the next apply, removed by tlvn uninstall --purge)";

struct DockerRun {
  Args args;
  std::vector<std::string> env_names;
};

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t at = 0;
  for (;;) {
    const auto next = text.find(sep, at);
    out.emplace_back(text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
  return out;
}

std::string real_docker() {
  const char* path = std::getenv("PATH");
  for (const auto& dir : split(path ? path : "/usr/local/bin:/usr/bin", ':')) {
    if (!dir.empty() && ::access((dir + "/docker").c_str(), X_OK) == 0) return dir + "/docker";
  }
  return "docker";
}

enum class PullStub { None, Succeeds, Fails };

// Each test process lives in namespaces of its own (private_node_main.cpp).
class AppContainer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TLVN_TEST_PRIVATE_NODE") == nullptr)
      GTEST_SKIP() << "needs root for private mount and network namespaces";
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/local/bin:/usr/bin:/bin";
    real_docker_ = real_docker();
    ::unsetenv("DOCKER_HOST");
    ::unsetenv("DOCKER_CONTEXT");
    ::setenv("DOCKER_CONFIG", (dir_ / "cli").c_str(), 1);
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "runtime");
    install_shim(PullStub::None);
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override {
    if (!saved_path_.empty()) ::setenv("PATH", saved_path_.c_str(), 1);
  }

  // The engine at the default socket, with the stand-in engine as the image's entry point.
  void start_engine() {
    fs::create_directories(dir_ / "engine");
    auto engine = testing::RealDockerEngine::start(dir_ / "engine", "/var/run/docker.sock");
    if (!engine) GTEST_SKIP() << engine.error();
    engine_ = std::move(*engine);
    auto imported = engine_->import_busybox_image();
    ASSERT_TRUE(imported) << imported.error();
    imported = engine_->import_busybox_image_as(kAppImage, testing::RealDockerEngine::kEngineStandIn);
    ASSERT_TRUE(imported) << imported.error();
  }

  void install_shim(PullStub pull) {
    std::string stub;
    if (pull == PullStub::Succeeds)
      stub = fmt::format("if [ \"$1\" = pull ]; then exec {} tag {} \"$2\"; fi\n", real_docker_, kAppImage);
    if (pull == PullStub::Fails) {
      stub =
          "if [ \"$1\" = pull ]; then printf '  Error response from daemon: pull access denied for %s  \\n' \"$2\" "
          ">&2; "
          "exit 1; fi\n";
    }
    const auto shim = dir_ / "bin" / "docker";
    testing::write_text(shim, fmt::format(R"(#!/bin/sh
{{
  printf 'run'
  for a in "$@"; do printf '\037%s' "$a"; done
  printf '\036'
  env | sed -n 's/^\([A-Za-z_][A-Za-z0-9_]*\)=.*/\1/p' | tr '\n' '\037'
  printf '\n'
}} >> {}
{}exec {} "$@"
)",
                                          log_path().string(), stub, real_docker_));
    fs::permissions(shim, fs::perms(0755));
  }

  [[nodiscard]] fs::path log_path() const { return dir_ / "docker-runs.log"; }

  // The runs the code under test made (the harness's own carry "-H").
  [[nodiscard]] std::vector<DockerRun> runs() const {
    std::vector<DockerRun> out;
    if (!fs::exists(log_path())) return out;
    for (const auto& line : split(testing::read_text(log_path()), '\n')) {
      if (line.empty()) continue;
      const auto parts = split(line, '\036');
      auto args = split(parts[0], '\037');
      args.erase(args.begin());
      if (!args.empty() && args[0] == "-H") continue;
      auto names = parts.size() > 1 ? split(parts[1], '\037') : std::vector<std::string>{};
      out.push_back({std::move(args), std::move(names)});
    }
    return out;
  }
  [[nodiscard]] std::vector<Args> run_args() const {
    std::vector<Args> out;
    for (auto& r : runs()) out.push_back(std::move(r.args));
    return out;
  }
  [[nodiscard]] std::optional<DockerRun> create_run() const {
    std::optional<DockerRun> last;
    for (auto& r : runs())
      if (!r.args.empty() && r.args[0] == "create") last = std::move(r);
    return last;
  }
  void clear_runs() const { fs::remove(log_path()); }

  [[nodiscard]] Manifest manifest() const {
    Manifest m;
    m.image = kAppImage;
    m.container_name = kName;
    m.mode = "app";
    m.network_mode = "host";
    m.gpus = std::string("none");
    m.restart_policy = "no";
    m.data_root = (dir_ / "data").string();
    m.env = {{"PORT", std::to_string(kHealthPort)}};
    return m;
  }

  // What the engine says of a container (a Go template of docker inspect), or empty when there is none.
  [[nodiscard]] std::string inspect(std::string_view name, std::string_view format) const {
    auto r = engine_->docker({"inspect", "-f", std::string(format), std::string(name)});
    return r.exit_code == 0 ? std::string(util_trim(r.out)) : std::string();
  }
  static std::string_view util_trim(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    return s;
  }

  testing::TempDir dir_;
  std::string saved_path_;
  std::string real_docker_;
  std::unique_ptr<testing::RealDockerEngine> engine_;
};

// The same with the engine running.
class AppContainerOnEngine : public AppContainer {
 protected:
  void SetUp() override {
    AppContainer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    start_engine();
  }
};

bool contains_run(const std::vector<Args>& runs, const Args& wanted) {
  return std::find(runs.begin(), runs.end(), wanted) != runs.end();
}
// Where a run first (or last) happened; the count of runs when it never did.
std::ptrdiff_t index_of(const std::vector<Args>& runs, const Args& wanted) {
  return std::find(runs.begin(), runs.end(), wanted) - runs.begin();
}
std::ptrdiff_t last_index_of(const std::vector<Args>& runs, const Args& wanted) {
  const auto it = std::find(runs.rbegin(), runs.rend(), wanted);
  return it == runs.rend() ? static_cast<std::ptrdiff_t>(runs.size()) : runs.rend() - it - 1;
}

TEST_F(AppContainer, PathsAndTheImageAreCheckedBeforeDockerRuns) {
  fs::create_directories(dir_ / "disk");
  fs::create_directory_symlink("/usr/share", dir_ / "usr-link");
  fs::create_directory_symlink("/etc", dir_ / "etc-link");
  struct Case {
    std::string name;
    std::function<void(Manifest&)> change;
    std::string error;
    std::vector<fs::path> never_created;
  };
  const std::vector<Case> cases = {
      {"blank image", [](Manifest& m) { m.image = "   "; }, "manifest has no app container image", {dir_ / "data"}},
      {"disk not mounted",
       [&](Manifest& m) {
         m.cache_disks = {{.host_path = (dir_ / "disk").string()}, {.host_path = (dir_ / "nodisk").string()}};
       },
       "cache disk path does not exist: " + (dir_ / "nodisk").string() + " (is the disk mounted?)",
       {}},
      {"disk at a bare root",
       [](Manifest& m) { m.cache_disks = {{.host_path = "/var"}}; },
       "Browse to a specific subdirectory before selecting a cache folder.",
       {}},
      {"disk linked into /usr",
       [&](Manifest& m) { m.cache_disks = {{.host_path = (dir_ / "usr-link").string()}}; },
       "\"/usr/share\" is at or under the system directory /usr",
       {}},
      {"data root under /etc",
       [](Manifest& m) { m.data_root = "/etc/tlvn-test-data/app"; },
       "\"/etc/tlvn-test-data/app\" is at or under the system directory /etc",
       {"/etc/tlvn-test-data"}},
      {"data root through a link into /etc",
       [&](Manifest& m) { m.data_root = (dir_ / "etc-link" / "tlvn-test-data").string(); },
       "\"/etc/tlvn-test-data\" is at or under the system directory /etc",
       {"/etc/tlvn-test-data"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = manifest();
    c.change(m);
    auto reply = hostapp::reconcile_app_container(m, dir_ / "runtime");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
    for (const auto& p : c.never_created) EXPECT_FALSE(fs::exists(p)) << p;
  }
  EXPECT_TRUE(runs().empty());
}

TEST_F(AppContainerOnEngine, FirstAndSecondReconcileOnTheHostNetwork) {
  fs::create_directories(dir_ / "disk1");
  fs::create_directories(dir_ / "disk2");
  testing::write_text(dir_ / "secret-b", "  beta-value\n");
  testing::write_text(dir_ / "secret-a", "alpha-value");
  auto m = manifest();
  m.restart_policy = "";
  m.env = {{"PORT", std::to_string(kHealthPort)}, {"Z", "1"}, {"B", "2"}, {"a", "3"}};
  m.secrets_ref = {{"S_B", (dir_ / "secret-b").string()},
                   {"S_A", (dir_ / "secret-a").string()},
                   {"TLVN_CLAIM_CODE", (dir_ / "no-claim-code").string()}};
  m.cache_disks = {{.host_path = (dir_ / "disk1").string(), .container_path = "  "},
                   {.host_path = (dir_ / "disk2").string(), .container_path = "/models", .read_only = true}};
  m.ports = {{"80", 18081}};
  ::setenv("TLVN_HANDOVER_GENERATION", "g-1", 1);
  auto first = hostapp::reconcile_app_container(m, dir_ / "runtime");
  ::unsetenv("TLVN_HANDOVER_GENERATION");
  ASSERT_TRUE(first) << first.error();

  const auto rt = (dir_ / "runtime").string();
  const auto data = (dir_ / "data").string();
  const auto disk1 = (dir_ / "disk1").string();
  const auto disk2 = (dir_ / "disk2").string();
  const auto create = create_run();
  ASSERT_TRUE(create);
  EXPECT_EQ(create->args, (Args{"create",
                                "--name",
                                "tlvn-app",
                                "--network",
                                "host",
                                "-v",
                                "/var/run/docker.sock:/var/run/docker.sock",
                                "-v",
                                rt + ":" + rt,
                                "-v",
                                data + ":" + data,
                                "-v",
                                disk1 + ":" + disk1,
                                "-v",
                                disk2 + ":/models:ro",
                                "-e",
                                "B=2",
                                "-e",
                                "PORT=18080",
                                "-e",
                                "Z=1",
                                "-e",
                                "a=3",
                                "-e",
                                "S_A",
                                "-e",
                                "S_B",
                                "tlvn-app:test"}));
  const auto& names = create->env_names;
  EXPECT_NE(std::find(names.begin(), names.end(), "S_A"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "S_B"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "PATH"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "TLVN_HANDOVER_GENERATION"), names.end());
  const auto container_env = inspect(kName, "{{json .Config.Env}}");
  EXPECT_NE(container_env.find("\"S_A=alpha-value\""), std::string::npos) << container_env;
  EXPECT_NE(container_env.find("\"S_B=beta-value\""), std::string::npos) << container_env;
  EXPECT_EQ(container_env.find("TLVN_CLAIM_CODE"), std::string::npos) << container_env;

  // Nothing to rename, stop or pull on a first reconcile with the image present.
  const auto first_runs = run_args();
  ASSERT_GE(first_runs.size(), 6u);
  EXPECT_EQ(std::vector<Args>(first_runs.begin(), first_runs.begin() + 6),
            (std::vector<Args>{{"image", "inspect", "tlvn-app:test"},
                               {"rm", "-f", "tlvn-app-old"},
                               {"rm", "-f", "tlvn-app-failed"},
                               {"inspect", "tlvn-app"},
                               create->args,
                               {"start", "tlvn-app"}}));
  for (const auto& args : run_args()) {
    EXPECT_NE(args[0], "rename");
    EXPECT_NE(args[0], "stop");
    EXPECT_NE(args[0], "pull");
  }
  EXPECT_EQ(first->dump(), Json({{"ok", true},
                                 {"note", "HTTP 200 on 127.0.0.1:18080/health"},
                                 {"container",
                                  {{"exists", true},
                                   {"running", true},
                                   {"status", "running"},
                                   {"health", nullptr},
                                   {"image", "tlvn-app:test"}}}})
                               .dump());
  EXPECT_TRUE(fs::is_directory(dir_ / "data"));

  // The second stops the first before its own start (one host network), and
  // removes it once healthy.
  const auto first_id = inspect(kName, "{{.Id}}");
  clear_runs();
  auto second = hostapp::reconcile_app_container(m, dir_ / "runtime");
  ASSERT_TRUE(second) << second.error();
  const auto runs = run_args();
  const auto renamed = index_of(runs, {"rename", "tlvn-app", "tlvn-app-old"});
  const auto stopped = index_of(runs, {"stop", "tlvn-app-old"});
  const auto started = index_of(runs, {"start", "tlvn-app"});
  const auto removed = last_index_of(runs, {"rm", "-f", "tlvn-app-old"});
  ASSERT_LT(renamed, static_cast<std::ptrdiff_t>(runs.size()));
  EXPECT_LT(renamed, stopped);
  EXPECT_LT(stopped, started);
  EXPECT_LT(started, removed);
  EXPECT_LT(removed, static_cast<std::ptrdiff_t>(runs.size()));
  EXPECT_EQ(index_of(runs, {"rm", "-f", "tlvn-app-old"}), 1);
  EXPECT_NE(inspect(kName, "{{.Id}}"), first_id);
  EXPECT_EQ(inspect(kName, "{{.State.Running}}"), "true");
  EXPECT_EQ(inspect("tlvn-app-old", "{{.Id}}"), "");
}

// The values of one flag among a create run's arguments.
std::vector<std::string> flag_values(const Args& args, std::string_view flag) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) out.push_back(args[i + 1]);
  return out;
}

TEST_F(AppContainerOnEngine, RestartAndGpuFlagsFollowTheManifest) {
  struct Case {
    std::string restart;
    Gpus gpus;
    std::vector<std::string> restart_flag;
    std::vector<std::string> gpus_flag;
  };
  const std::vector<Case> cases = {
      {"", std::string("none"), {}, {}},
      {"no", std::string("all"), {}, {"all"}},
      {"unless-stopped", std::vector<std::uint32_t>{}, {"unless-stopped"}, {}},
      {"always", std::vector<std::uint32_t>{0, 2}, {"always"}, {"device=0,2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.restart);
    clear_runs();
    auto m = manifest();
    m.restart_policy = c.restart;
    m.gpus = c.gpus;
    // Without GPUs here a container asking for some does not start: only the arguments count.
    (void)hostapp::reconcile_app_container(m, dir_ / "runtime");
    const auto create = create_run();
    ASSERT_TRUE(create);
    EXPECT_EQ(flag_values(create->args, "--restart"), c.restart_flag);
    EXPECT_EQ(flag_values(create->args, "--gpus"), c.gpus_flag);
    EXPECT_EQ(flag_values(create->args, "--network"), (std::vector<std::string>{"host"}));
  }
}

// A network of the test's own; its containers are reached at their addresses.
void create_network(testing::RealDockerEngine& engine) {
  auto made = engine.docker({"network", "create", "--subnet", "10.231.7.0/24", "tlvn-net"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
}

TEST_F(AppContainerOnEngine, OnANetworkTheProbeGoesToTheContainersAddress) {
  create_network(*engine_);
  auto m = manifest();
  m.network_mode = "tlvn-net";
  m.env["STANDIN_BIND"] = "0.0.0.0";
  m.ports = {{"18080", 18090}};
  auto reply = hostapp::reconcile_app_container(m, dir_ / "runtime");
  ASSERT_TRUE(reply) << reply.error();
  const auto ip = inspect(kName, "{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}");
  ASSERT_TRUE(ip.starts_with("10.231.7.")) << ip;
  EXPECT_EQ((*reply)["note"], "HTTP 200 on " + ip + ":18080/health");
  const auto create = create_run();
  ASSERT_TRUE(create);
  EXPECT_EQ(flag_values(create->args, "-p"), (std::vector<std::string>{"18090:18080"}));
}

TEST_F(AppContainerOnEngine, ARefusedCreateLeavesThePreviousContainerRunning) {
  auto first = hostapp::reconcile_app_container(manifest(), dir_ / "runtime");
  ASSERT_TRUE(first) << first.error();
  const auto first_id = inspect(kName, "{{.Id}}");
  auto m = manifest();
  m.restart_policy = "sometimes";
  auto refused = hostapp::reconcile_app_container(m, dir_ / "runtime");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("docker create failed: ")) << refused.error();
  EXPECT_GT(refused.error().size(), std::string_view("docker create failed: ").size());
  EXPECT_EQ(inspect(kName, "{{.Id}}"), first_id);
  EXPECT_EQ(inspect(kName, "{{.State.Running}}"), "true");
  EXPECT_EQ(inspect("tlvn-app-old", "{{.Id}}"), "");
}

TEST_F(AppContainerOnEngine, AFailedStartKeepsTheNewContainerAsFailed) {
  create_network(*engine_);
  auto m = manifest();
  m.network_mode = "tlvn-net";
  m.env["STANDIN_BIND"] = "0.0.0.0";
  m.ports = {{"18080", 18090}};
  auto first = hostapp::reconcile_app_container(m, dir_ / "runtime");
  ASSERT_TRUE(first) << first.error();
  const auto first_id = inspect(kName, "{{.Id}}");

  // Its host port is taken, so the engine cannot start it.
  util::UniqueFd held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(18091);
  ASSERT_EQ(::bind(held.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(held.get(), 1), 0);
  m.ports = {{"18080", 18091}};
  auto failed = hostapp::reconcile_app_container(m, dir_ / "runtime");
  ASSERT_FALSE(failed);
  const auto& error = failed.error();
  EXPECT_TRUE(error.starts_with("docker start failed: ")) << error;
  const auto note = error.find(kKeptNote);
  ASSERT_NE(note, std::string::npos) << error;
  // The tail of the container's log follows the note on a line of its own.
  EXPECT_EQ(error.substr(note + kKeptNote.size()), "\n") << error;
  EXPECT_EQ(inspect("tlvn-app-failed", "{{.State.Running}}"), "false");
  EXPECT_EQ(inspect(kName, "{{.Id}}"), first_id);
  EXPECT_EQ(inspect(kName, "{{.State.Running}}"), "true");
}

TEST_F(AppContainerOnEngine, AnExitingContainerFailsWithItsFatalLine) {
  auto m = manifest();
  m.env["STANDIN_SAY"] = "[controller] FATAL: licence file missing";
  m.env["STANDIN_EXIT_CODE"] = "3";
  testing::FakeWaitClock clock;
  auto failed = hostapp::reconcile_app_container(m, dir_ / "runtime", clock);
  ASSERT_FALSE(failed);
  const std::string fatal = "[controller] FATAL: licence file missing";
  EXPECT_EQ(failed.error(), "new container failed health check: container exited (status: exited)\n" + fatal +
                                std::string(kKeptNote) + "\n--- last lines of the container ---\n" + fatal + "\n" +
                                fatal);
  EXPECT_EQ(inspect("tlvn-app-failed", "{{.State.Status}}"), "exited");
  EXPECT_EQ(inspect(kName, "{{.Id}}"), "");
}

// The health wait on the time seam: each of its one-second sleeps passes at
// once, so its whole minute runs in the time of its inspections and probes.
// A new container that never answers 200 within it is a failed start, however
// steadily it runs: the previous one goes back under its name, running, and
// the new one is kept stopped as the failed one. Each case is a test of its
// own: a minute of inspections is long enough on a loaded machine.
struct NeverHealthyCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::string restart_policy;
  std::string note;  // the last probe's outcome, as the reason ends
};
void PrintTo(const NeverHealthyCase& c, std::ostream* out) { *out << c.name; }

class ANewContainerThatNeverAnswers200 : public AppContainerOnEngine,
                                         public ::testing::WithParamInterface<NeverHealthyCase> {};

TEST_P(ANewContainerThatNeverAnswers200, IsAFailedStart) {
  const auto& c = GetParam();
  auto first = hostapp::reconcile_app_container(manifest(), dir_ / "runtime");
  ASSERT_TRUE(first) << first.error();
  const auto first_id = inspect(kName, "{{.Id}}");

  auto m = manifest();
  for (const auto& [key, value] : c.env) m.env[key] = value;
  m.restart_policy = c.restart_policy;
  testing::FakeWaitClock clock;
  // The first pass may come before the stand-in listens: let it get there.
  if (c.env.contains("STANDIN_HEALTH")) {
    clock.on_sleep([](std::size_t index) {
      if (index == 0) {
        EXPECT_TRUE(testing::eventually(
            [] {
              auto status = hostapp::probe_http_health("127.0.0.1", kHealthPort);
              return status && *status == 503;
            },
            std::chrono::seconds(30)));
      }
    });
  }
  auto failed = hostapp::reconcile_app_container(m, dir_ / "runtime", clock);
  ASSERT_FALSE(failed) << (*failed).dump();
  const std::string reason = "new container failed health check: timed out after 60s (" + c.note + ")";
  EXPECT_TRUE(failed.error().starts_with(reason + std::string(kKeptNote) + "\n--- last lines of the container ---\n"))
      << failed.error();
  EXPECT_EQ(clock.sleeps(), 60u);
  EXPECT_EQ(inspect(kName, "{{.Id}}"), first_id);
  EXPECT_EQ(inspect(kName, "{{.State.Running}}"), "true");
  EXPECT_EQ(inspect("tlvn-app-failed", "{{.State.Running}}"), "false");
}

INSTANTIATE_TEST_SUITE_P(
    AppContainerOnEngine, ANewContainerThatNeverAnswers200,
    ::testing::Values(
        NeverHealthyCase{"Answers503", {{"STANDIN_HEALTH", "never"}}, "", "HTTP 503 on 127.0.0.1:18080/health"},
        // It listens elsewhere: nothing answers on the health port.
        NeverHealthyCase{"NeverAnswers",
                         {{"STANDIN_PORT", "18099"}},
                         "",
                         "connect 127.0.0.1:18080: Connection refused (os error 111)"},
        NeverHealthyCase{"ExitsAndIsRestartedByItsPolicy",
                         {{"STANDIN_EXIT_CODE", "1"}, {"STANDIN_DELAY_MS", "500"}},
                         "always",
                         "connect 127.0.0.1:18080: Connection refused (os error 111)"}),
    [](const ::testing::TestParamInfo<NeverHealthyCase>& info) { return std::string(info.param.name); });

TEST_F(AppContainerOnEngine, AnUnreadableSecretLeavesThePreviousContainerRunning) {
  auto first = hostapp::reconcile_app_container(manifest(), dir_ / "runtime");
  ASSERT_TRUE(first) << first.error();
  const auto first_id = inspect(kName, "{{.Id}}");
  clear_runs();
  auto m = manifest();
  m.secrets_ref = {{"API_KEY", (dir_ / "no-such-secret").string()}};
  auto failed = hostapp::reconcile_app_container(m, dir_ / "runtime");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("cannot read secret files: ")) << failed.error();
  EXPECT_NE(failed.error().find("No such file or directory"), std::string::npos) << failed.error();
  EXPECT_EQ(inspect(kName, "{{.Id}}"), first_id);
  EXPECT_EQ(inspect(kName, "{{.State.Running}}"), "true");
  for (const auto& args : run_args()) EXPECT_NE(args[0], "rename");
}

TEST_F(AppContainerOnEngine, AnAbsentImageIsPulledFirst) {
  install_shim(PullStub::Fails);
  auto m = manifest();
  m.image = "registry.invalid/app:1";
  auto failed = hostapp::reconcile_app_container(m, dir_ / "runtime");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "docker pull failed: Error response from daemon: pull access denied for registry.invalid/app:1");
  EXPECT_EQ(hostapp::pull_app_image("registry.invalid/app:1").error(), failed.error());
  EXPECT_FALSE(create_run().has_value());

  install_shim(PullStub::Succeeds);
  clear_runs();
  auto pulled = hostapp::reconcile_app_container(m, dir_ / "runtime");
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_TRUE(contains_run(run_args(), {"pull", "registry.invalid/app:1"}));
  EXPECT_EQ((*pulled)["container"]["image"], "registry.invalid/app:1");
}

TEST_F(AppContainerOnEngine, ApplyPrintsTheReconcileAsOneLineOfJson) {
  const auto manifest_file = dir_ / "manifest.json";
  auto m = manifest();
  ASSERT_TRUE(write_manifest(m, manifest_file));
  testing::ProcessOptions options;
  options.env["TLVN_MANIFEST_PATH"] = manifest_file.string();
  options.env["TLVN_RUNTIME_DIR"] = (dir_ / "runtime").string();
  options.timeout = std::chrono::minutes(3);
  const auto applied = testing::run_process({testing::worker_binary().string(), "apply"}, options);
  EXPECT_EQ(applied.exit_code, 0) << applied.err;
  EXPECT_EQ(applied.out,
            R"({"ok":true,"note":"HTTP 200 on 127.0.0.1:18080/health","container":{"exists":true,"running":true,)"
            R"("status":"running","health":null,"image":"tlvn-app:test"}})"
            "\n");
}

}  // namespace
}  // namespace tlvn
