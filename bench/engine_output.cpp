// An engine's output drained by the node against a shell pipe into cat.
//
// The stand-in engine writes a large volume to stdout and to stderr (with
// invalid UTF-8 in it) and exits. The node spawns it as the process runtime
// does (spawn_engine_process: a process group of its own, both outputs
// pumped 4096 bytes at a time into the 256 KiB ring) and waits until the
// engine has exited and both pumps have reached the end of their pipes. In
// the same run hyperfine times the same program with both streams piped to
// `cat > /dev/null`.
//
// Prints the MB/s of each side; the last line is the ratio node / pipe of
// the best times (below 1: the node is faster). Needs hyperfine
// (scripts/install-deps).
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "engine_launch/engine_process.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr long long kBytesPerStream = 256LL << 20;
constexpr int kRuns = 5;

// Seconds from the spawn until the exit and the end of both pipes.
double node_drain(const std::string& stand_in) {
  asio::io_context io;
  tlvn::engine::EngineCommand command;
  command.program = stand_in;
  command.args = {"--out-bytes", std::to_string(kBytesPerStream), "--exit-code", "0"};
  const auto start = Clock::now();
  auto spawned = tlvn::engine::spawn_engine_process(command, io.get_executor());
  if (!spawned) {
    std::fprintf(stderr, "spawn: %s\n", spawned.error().display().c_str());
    std::exit(1);
  }
  auto process = std::move(spawned->process);
  auto wait = [](tlvn::engine::EngineProcess* p) -> asio::awaitable<void> {
    co_await p->wait_exit();
    (void)p->reap();
  };
  asio::co_spawn(io, wait(process.get()), asio::detached);
  // Ends once the exit is collected and both pumps have read their pipes to the end.
  io.run();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (spawned->output->bytes().size() != tlvn::engine::kEngineOutputRingBytes) {
    std::fprintf(stderr, "the ring does not hold the engine's last output\n");
    std::exit(1);
  }
  return seconds;
}

double pipe_drain(const fs::path& dir, const std::string& stand_in) {
  const auto report = dir / "hyperfine.json";
  const std::string command =
      fmt::format("{} --out-bytes {} --exit-code 0 2>&1 | cat > /dev/null", stand_in, kBytesPerStream);
  const std::string cmd =
      fmt::format("hyperfine --style none --warmup 1 --runs {} --export-json {} '{}' > /dev/null 2>&1", kRuns,
                  report.string(), command);
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "hyperfine failed (scripts/install-deps installs it)\n");
    std::exit(1);
  }
  std::ifstream in(report);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str())["results"][0]["min"].get<double>();
}

}  // namespace

int main() {
  const std::string stand_in = TLVN_ENGINE_STAND_IN;
  char templ[] = "/tmp/tlvn-engine-output-bench.XXXXXX";
  if (!mkdtemp(templ)) return 1;
  const fs::path dir = templ;

  (void)node_drain(stand_in);
  double node = 1e9;
  for (int i = 0; i < kRuns; ++i) node = std::min(node, node_drain(stand_in));
  const double pipe = pipe_drain(dir, stand_in);
  std::error_code ec;
  fs::remove_all(dir, ec);

  const double mb = 2.0 * static_cast<double>(kBytesPerStream) / 1e6;
  std::printf("node pumps into the ring: %.0f MB/s (%.3f s for %.0f MB)\n", mb / node, node, mb);
  std::printf("pipe into cat:            %.0f MB/s (%.3f s)\n", mb / pipe, pipe);
  std::printf("%.3f\n", node / pipe);
  return 0;
}
