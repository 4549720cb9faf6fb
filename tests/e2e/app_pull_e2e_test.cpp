// A companion app's image pulled through the built worker from a registry by
// the real engine: the node records the use of the reference in its runtime
// folder, where the age sweep of engine images reads it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "docker_engine/real_docker_engine.hpp"
#include "enrolled_worker/cache_node.hpp"
#include "enrolled_worker/enrolled_worker.hpp"
#include "lan_registry/lan_registry.hpp"
#include "util/atomic_file.hpp"
#include "util/digest.hpp"

namespace tlvn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string first_line(std::string text) {
  const auto nl = text.find('\n');
  return nl == std::string::npos ? text : text.substr(0, nl);
}

TEST(AppPullE2e, APulledImageLeavesItsUseRecordForATagAndADigest) {
  testing::TempDir scratch;
  fs::create_directories(scratch.path() / "engine");
  auto engine = testing::RealDockerEngine::start(scratch.path() / "engine");
  if (!engine) GTEST_SKIP() << engine.error();
  auto& docker = **engine;
  ASSERT_TRUE(docker.import_busybox_image());
  auto registry = testing::LanRegistry::start_plain(scratch.path() / "registry");
  ASSERT_TRUE(registry) << registry.error();

  // The image lies in the registry only: pushed, then removed from the engine.
  const std::string repository = (*registry)->authority() + "/tlvn/app";
  const std::string tagged = repository + ":1";
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"tag", std::string(testing::RealDockerEngine::kBusyboxImage), tagged},
        std::vector<std::string>{"push", tagged}}) {
    const auto r = docker.docker(step);
    ASSERT_EQ(r.exit_code, 0) << step[0] << ": " << r.err << r.out << "\n" << (*registry)->log();
  }
  const auto digest = docker.docker({"image", "inspect", "--format", "{{index .RepoDigests 0}}", tagged});
  ASSERT_EQ(digest.exit_code, 0) << digest.err;
  const std::string by_digest = first_line(digest.out);
  ASSERT_TRUE(by_digest.starts_with(repository + "@sha256:")) << by_digest;
  ASSERT_EQ(docker.docker({"rmi", tagged}).exit_code, 0);

  testing::EnrolledWorker worker;
  const fs::path runtime = scratch.path() / "runtime";
  ASSERT_TRUE(worker.start({"DOCKER_HOST=unix://" + docker.proxy_socket(), "TLVN_RUNTIME_DIR=" + runtime.string(),
                            "TLVN_CACHE_HOST_PATH=" + (worker.dir() / "primary").string()}))
      << worker.log();
  for (const std::string& reference : {tagged, by_digest}) {
    SCOPED_TRACE(reference);
    EXPECT_EQ(testing::outcome(worker.command("cmd:app_pull", {{"image", reference}}, 120s)), R"(ok: {"ok":true})")
        << worker.log();
    EXPECT_EQ(util::read_file(runtime / "image-use" / util::fnv1a64_hex(reference)).value_or("absent"), reference)
        << worker.log();
  }
  EXPECT_EQ(docker.docker({"image", "inspect", tagged}).exit_code, 0);
}

}  // namespace
}  // namespace tlvn
