// The appcontainer module's own branches: availability, the refusals before
// any work, and the application container's update through a recording
// `docker` first on the search path (pull first, then the reconcile; nothing
// after a failed pull).
#include "modules/appcontainer/appcontainer_module.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>

#include "core/build_info.hpp"
#include "link/commands/module_context.hpp"
#include "support/test_support.hpp"

namespace tlvn::modules {
namespace {

namespace asio = boost::asio;
using Json = link::Json;

// Holds one environment variable at a chosen value, or unset when the value is std::nullopt, until
// the end of the scope. Several guards in one test are undone in reverse order of declaration, so
// a later guard on the same name would hand back the earlier guard's value.
class AppEnv {
 public:
  AppEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may dangle once the variable changes. A null result leaves old_ empty, and the destructor
    // then unsets the name instead of setting it to "".
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~AppEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  // A copy would restore the variable a second time, perhaps after another guard had changed it.
  AppEnv(const AppEnv&) = delete;
  AppEnv& operator=(const AppEnv&) = delete;

 private:
  // The pointer is kept, not the text, so the name must outlive the guard; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// The temporary folder, the manifest path, the log and the module for one test. The folder must
// stay declared first, since both paths are built from it during member initialization.
struct AppBed {
  testing::TempDir dir;
  std::filesystem::path manifest = dir / "manifest.json";
  std::filesystem::path docker_log = dir / "docker.log";
  AppContainerModule module{std::nullopt};

  // A constructor cannot hold an ASSERT, which returns from the function, so this is an EXPECT and
  // the test goes on after a failure.
  AppBed() { EXPECT_TRUE(build_info().has_value()); }

  // The image and the path are pasted into the JSON unescaped, so neither may hold a quote or a
  // backslash. Until this is called there is no manifest file at all.
  void write_manifest(const std::string& image) {
    testing::write_text(manifest, R"({"image":")" + image + R"(","dataRoot":")" + (dir / "data").string() + R"("})");
  }
  // A `docker` that logs its arguments and fails every run but a pull whose
  // outcome the test chooses.
  std::filesystem::path install_docker(bool pull_succeeds) {
    // The script appends "$*" as one line per run, which is what docker_runs counts. A failing
    // pull writes its message with blanks around it, so the expected "docker pull failed: no such
    // image" also shows that stderr is trimmed.
    const auto bin = dir / "bin";
    std::filesystem::create_directories(bin);
    testing::write_text(bin / "docker", "#!/bin/sh\necho \"$*\" >> " + docker_log.string() +
                                            "\nif [ \"$1\" = pull ]; then " +
                                            (pull_succeeds ? "exit 0" : "echo '  no such image  ' >&2; exit 1") +
                                            "; fi\necho 'not here' >&2\nexit 1\n");
    ::chmod((bin / "docker").c_str(), 0755);
    return bin;
  }
  // No log file means that docker was never started, and gives an empty list rather than a read
  // failure.
  std::vector<std::string> docker_runs() const {
    std::vector<std::string> runs;
    std::istringstream in(std::filesystem::exists(docker_log) ? testing::read_text(docker_log) : "");
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    return runs;
  }

  // Runs one command to its end on an event loop of its own. io.run() returns once the coroutine
  // has no work left, so fut.get() does not block, and it rethrows what the coroutine threw.
  link::ModuleResult run(std::string kind, Json payload) {
    asio::io_context io;
    auto [sender, receiver] = link::make_outbound_channel(io.get_executor());
    auto ctx = std::const_pointer_cast<link::ModuleContext>(
        link::make_module_context(io.get_executor(), "node-1", WorkerSettings{}, nullptr, sender));
    ctx->manifest_path = manifest;
    ctx->runtime_dir = dir / "run";
    auto fut = asio::co_spawn(io, module.handle(std::move(kind), std::move(payload), ctx), asio::use_future);
    io.run();
    return fut.get();
  }
  // The status is a plain call, so the loop is never run; it is here for the executor that the
  // context and the channel need.
  link::ModuleStatus status() {
    asio::io_context io;
    auto [sender, receiver] = link::make_outbound_channel(io.get_executor());
    auto ctx = std::const_pointer_cast<link::ModuleContext>(
        link::make_module_context(io.get_executor(), "node-1", WorkerSettings{}, nullptr, sender));
    ctx->manifest_path = manifest;
    return module.status(*ctx);
  }
};

TEST(AppContainerModule, ProcessRuntimeRefusesEveryCommand) {
  AppBed bed;
  // No manifest is written here, yet the answers name the runtime, so that refusal wins over a
  // missing image.
  AppEnv runtime("TLVN_ENGINE_RUNTIME", "process");
  const auto status = bed.status();
  EXPECT_FALSE(status.available);
  EXPECT_EQ(status.detail, "host application controls unavailable in process runtime");
  for (const char* kind : {"cmd:host_apply", "cmd:host_update", "cmd:host_manifest"}) {
    const auto reply = bed.run(kind, Json::object());
    ASSERT_FALSE(reply) << kind;
    EXPECT_EQ(reply.error().display(),
              "capability unavailable: host application and self-update unavailable in process runtime");
  }
}

TEST(AppContainerModule, WithoutAnImageItIsInertAndApplyRefuses) {
  AppBed bed;
  AppEnv runtime("TLVN_ENGINE_RUNTIME", std::nullopt);
  // The first round has no manifest file, the second one whose image is two blanks; both must
  // count as no app container.
  for (const auto& image : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    if (image) bed.write_manifest(*image);
    EXPECT_EQ(bed.status().detail, "inert (no app container in manifest)");
    const auto reply = bed.run("cmd:host_apply", Json::object());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().display(), "no app container in manifest (this node runs GPU workloads only)");
  }
  bed.write_manifest("registry.local/app:1");
  EXPECT_EQ(bed.status().detail, "app container configured");
}

TEST(AppContainerModule, ManifestPatchNeedsAPatch) {
  AppBed bed;
  AppEnv runtime("TLVN_ENGINE_RUNTIME", std::nullopt);
  // With an empty image the replies still speak of the patch, so a manifest patch does not depend
  // on a configured app container.
  bed.write_manifest("");
  for (const Json& payload : {Json::object(), Json::array(), Json{{"patches", Json::object()}}}) {
    const auto reply = bed.run("cmd:host_manifest", payload);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().display(), "cmd:host_manifest requires a 'patch' object");
  }
  // A patch that is not an object passes here and is refused by the patcher.
  const auto number = bed.run("cmd:host_manifest", Json{{"patch", 3}});
  ASSERT_FALSE(number);
  EXPECT_NE(number.error().display().find("patch must be a JSON object"), std::string::npos)
      << number.error().display();
}

TEST(AppContainerModule, ContainerUpdatePullsThenReconciles) {
  AppBed bed;
  AppEnv runtime("TLVN_ENGINE_RUNTIME", std::nullopt);
  bed.write_manifest("registry.local/app:2");
  const auto bin = bed.install_docker(true);
  // The folder of the script goes first, so it hides any real docker on the machine.
  AppEnv path("PATH", bin.string() + ":/usr/bin:/bin");

  const auto reply = bed.run("cmd:host_update", Json::object());
  const auto runs = bed.docker_runs();
  // The reply itself is not checked: the script fails every run except the pull, so the reconcile
  // cannot succeed. Two logged runs are enough to show that it began.
  ASSERT_GE(runs.size(), 2u) << (reply ? reply->dump() : reply.error().display());
  EXPECT_EQ(runs[0], "pull registry.local/app:2");
  // rfind with position 0 asks whether the line starts with "pull"; a second pull would give 0 and
  // fail.
  EXPECT_NE(runs[1].rfind("pull", 0), 0u) << "the reconcile follows the pull";
}

TEST(AppContainerModule, FailedPullReconcilesNothing) {
  AppBed bed;
  AppEnv runtime("TLVN_ENGINE_RUNTIME", std::nullopt);
  bed.write_manifest("registry.local/app:3");
  const auto bin = bed.install_docker(false);
  AppEnv path("PATH", bin.string() + ":/usr/bin:/bin");

  const auto reply = bed.run("cmd:host_update", Json::object());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().display(), "docker pull failed: no such image");
  // Comparing the whole list, not its first entry, is what proves that no run followed the failed
  // pull.
  EXPECT_EQ(bed.docker_runs(), std::vector<std::string>{"pull registry.local/app:3"});
}

// No manifest is written, so there is no app container to update and the same cmd:host_update
// answers for self-update instead.
TEST(AppContainerModule, SelfUpdateWithoutAKeyIsUnavailable) {
  AppBed bed;
  AppEnv runtime("TLVN_ENGINE_RUNTIME", std::nullopt);
  const auto reply = bed.run("cmd:host_update", Json::object());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().display(), "capability unavailable: self-update is not configured (no signing key embedded)");
}

}  // namespace
}  // namespace tlvn::modules
