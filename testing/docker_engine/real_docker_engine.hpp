#pragma once
// A real Docker engine for tests: a dockerd with its own data root, exec
// root, pid file and socket under a folder of the test, reached through the
// fake engine's proxy (the engine here answers API versions up to 1.41 while
// the node is pinned to a newer one), stopped by pid when the object goes.
//
//   auto engine = testing::RealDockerEngine::start(dir.path());
//   if (!engine) GTEST_SKIP() << engine.error();
//   ASSERT_TRUE((*engine)->import_busybox_image());  // tlvn-busybox:test
//   settings.socket_path = (*engine)->proxy_socket();
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fake_docker/fake_docker_server.hpp"

namespace tlvn::testing {

class RealDockerEngine {
 public:
  // A static busybox with its applets (sh, sleep, echo, ...) in /bin.
  static constexpr std::string_view kBusyboxImage = "tlvn-busybox:test";
  static constexpr std::string_view kEngineApiVersion = "1.41";
  // The stand-in inference engine (testing/engine_stand_in) in the image.
  static constexpr std::string_view kEngineStandIn = "/bin/tlvn-engine-stand-in";

  // Starts the engine and its proxy and waits until the engine answers. The
  // error says why no engine can run here (not root, dockerd not installed,
  // it did not come up): the caller skips with it. The engine listens on
  // `socket` when given (a test in a mount namespace of its own may give the
  // default /var/run/docker.sock), else on a socket in `root`. A `launcher`
  // is put before dockerd's command line and must exec it in the same
  // process (e.g. nsenter into a test node's mount namespace).
  [[nodiscard]] static std::expected<std::unique_ptr<RealDockerEngine>, std::string> start(
      const std::filesystem::path& root, const std::filesystem::path& socket = {},
      const std::vector<std::string>& launcher = {});
  ~RealDockerEngine();
  RealDockerEngine(const RealDockerEngine&) = delete;
  RealDockerEngine& operator=(const RealDockerEngine&) = delete;

  // The engine's own socket, and the proxy's (the one the node's client uses).
  [[nodiscard]] std::filesystem::path socket() const { return socket_.empty() ? root_ / "d.sock" : socket_; }
  [[nodiscard]] std::string proxy_socket() const { return proxy_->socket_path().string(); }
  // The proxy records every request the node sent.
  [[nodiscard]] FakeDockerServer& proxy() { return *proxy_; }
  [[nodiscard]] std::string log() const;

  // Imports kBusyboxImage from busybox-static and the stand-in engine; the
  // error says what failed.
  [[nodiscard]] std::expected<void, std::string> import_busybox_image();
  // The same files imported again as `name`, whose containers run
  // `entrypoint` when created without a command (after import_busybox_image).
  [[nodiscard]] std::expected<void, std::string> import_busybox_image_as(std::string_view name,
                                                                         std::string_view entrypoint);
  // Runs the docker command line against this engine; its exit code and output.
  struct Cli {
    int exit_code = -1;
    std::string out;
    std::string err;
  };
  Cli docker(std::vector<std::string> args) const;

 private:
  explicit RealDockerEngine(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
  std::filesystem::path socket_;
  pid_t pid_ = -1;
  std::unique_ptr<FakeDockerServer> proxy_;
};

}  // namespace tlvn::testing
