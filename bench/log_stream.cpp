// A container's log read as a log stream of the node against `docker logs -f`.
//
// A real dockerd of the benchmark's own (behind the version-rewriting proxy
// that the node's client goes through) runs a container that writes a large
// volume of lines to stdout and stderr and exits. Then, on that same
// container and both through the proxy, the node's log stream (the docker
// module's cmd:log_stream_start, its worker:log_chunk events drained as the
// connection's writer would) and `docker logs -f` (output to /dev/null) each
// read the whole log once.
//
// Prints the bytes per second of each; the last line is the ratio node/docker.
// Needs root, dockerd and busybox-static (scripts/install-deps).
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "docker_engine/real_docker_engine.hpp"
#include "link/commands/module_context.hpp"
#include "link/session/outbound_channel.hpp"
#include "modules/docker/docker_module.hpp"
#include "support/test_support.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using tlvn::link::Json;

constexpr std::size_t kBytesPerStream = 48u << 20;
// More lines than the log holds: both readers start at its first line.
constexpr const char* kTail = "100000000";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The node's stream of the whole log: bytes of chunk data and the seconds
// until the last chunk.
std::pair<std::size_t, double> node_stream(const std::string& proxy_socket, const std::string& container) {
  asio::io_context io;
  auto [sender, receiver] = tlvn::link::make_outbound_channel(io.get_executor(), tlvn::link::kOutboundCapacity);
  auto ctx = std::make_shared<tlvn::link::ModuleContext>();
  ctx->node_id = "bench-node";
  ctx->outbound = sender;
  ctx->executor = io.get_executor();
  tlvn::docker::DockerClientSettings settings;
  settings.socket_path = proxy_socket;
  tlvn::link::DockerModuleState state;
  state.client = *tlvn::docker::DockerClient::create(settings);
  state.available = true;
  tlvn::modules::DockerModule module(std::move(state));

  auto run = [&]() -> asio::awaitable<std::pair<std::size_t, double>> {
    const auto start = Clock::now();
    Json payload{{"containerId", container}, {"streamId", "bench"}, {"tail", std::stoull(kTail)}};
    auto started = co_await module.handle("cmd:log_stream_start", payload, ctx);
    if (!started) {
      std::fprintf(stderr, "log stream refused: %s\n", started.error().display().c_str());
      std::exit(1);
    }
    std::size_t bytes = 0;
    for (;;) {
      auto next = receiver.receive();
      auto message = co_await std::move(next);
      if (!message) break;
      bytes += message->payload["data"].get_ref<const std::string&>().size();
      if (message->payload.contains("error")) {
        std::fprintf(stderr, "stream error: %s\n", message->payload["error"].dump().c_str());
        std::exit(1);
      }
      if (message->payload.contains("eof")) break;
    }
    co_return std::pair{bytes, seconds_since(start)};
  };
  auto result = asio::co_spawn(io, run(), asio::use_future);
  io.run();
  return result.get();
}

// `docker logs -f` through the same proxy, output discarded: seconds.
double docker_cli(const std::string& proxy_socket, const std::string& container, const std::string& config_dir) {
  std::fflush(nullptr);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("DOCKER_CONFIG", config_dir.c_str(), 1);
    ::unsetenv("DOCKER_CONTEXT");
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    const std::string host = "unix://" + proxy_socket;
    ::execlp("docker", "docker", "-H", host.c_str(), "logs", "-f", "--tail", kTail, container.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "docker logs -f failed\n");
    std::exit(1);
  }
  return seconds_since(start);
}

}  // namespace

int main() {
  tlvn::testing::TempDir dir;
  auto started = tlvn::testing::RealDockerEngine::start(dir.path());
  if (!started) {
    std::fprintf(stderr, "no Docker engine: %s\n", started.error().c_str());
    return 1;
  }
  auto& engine = **started;
  if (auto imported = engine.import_busybox_image(); !imported) {
    std::fprintf(stderr, "%s\n", imported.error().c_str());
    return 1;
  }
  // Lines of 100 bytes, half on each stream.
  const std::string line(99, 'x');
  const std::string script = "yes " + line + " | head -c " + std::to_string(kBytesPerStream) + " & yes " + line +
                             " | head -c " + std::to_string(kBytesPerStream) + " >&2; wait";
  auto run = engine.docker({"run", "--name", "recipe-bench-logs",
                            std::string(tlvn::testing::RealDockerEngine::kBusyboxImage), "sh", "-c", script});
  if (run.exit_code != 0) {
    std::fprintf(stderr, "the writing container failed: %s\n", run.err.c_str());
    return 1;
  }
  const std::size_t total = 2 * kBytesPerStream;
  std::printf("log volume: %zu bytes in lines of 100 bytes, stdout and stderr\n", total);

  const double cli_seconds = docker_cli(engine.proxy_socket(), "recipe-bench-logs", (dir.path() / "cli").string());
  const auto [node_bytes, node_seconds] = node_stream(engine.proxy_socket(), "recipe-bench-logs");
  if (node_bytes != total) std::fprintf(stderr, "note: the node's stream carried %zu bytes\n", node_bytes);
  const double node_rate = static_cast<double>(node_bytes) / node_seconds;
  const double cli_rate = static_cast<double>(total) / cli_seconds;
  std::printf("node log stream:  %.1f MB/s (%.2f s)\n", node_rate / 1e6, node_seconds);
  std::printf("docker logs -f:   %.1f MB/s (%.2f s)\n", cli_rate / 1e6, cli_seconds);
  std::printf("ratio node/docker: %.2f\n", node_rate / cli_rate);
  (void)engine.docker({"rm", "-f", "recipe-bench-logs"});
  return 0;
}
