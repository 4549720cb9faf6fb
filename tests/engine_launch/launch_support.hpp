#pragma once
// Helpers of the launch tests: running one coroutine to its end, scoped
// environment variables, a real dockerd with the test image.
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <optional>
#include <string>

#include "docker/docker_client.hpp"
#include "docker_engine/real_docker_engine.hpp"
#include "support/test_support.hpp"

namespace tlvn::testing {

template <class T>
T run_to_end(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return result.get();
}

// Sets or clears an environment variable for one scope, then restores it.
// A started dockerd with the test image (busybox and the stand-in engine);
// `skip` says why none could start.
struct EngineWithImage {
  TempDir dir;
  std::unique_ptr<RealDockerEngine> engine;
  std::string skip;
  EngineWithImage() {
    auto started = RealDockerEngine::start(dir.path());
    if (!started) {
      skip = started.error();
      return;
    }
    engine = std::move(*started);
    if (auto imported = engine->import_busybox_image(); !imported) skip = imported.error();
  }
  [[nodiscard]] docker::DockerClient client() const {
    docker::DockerClientSettings settings;
    settings.socket_path = engine->proxy_socket();
    return *docker::DockerClient::create(settings);
  }
  // The container names the engine knows, running or not.
  [[nodiscard]] std::string names() const { return engine->docker({"ps", "-a", "--format", "{{.Names}}"}).out; }
};

}  // namespace tlvn::testing
