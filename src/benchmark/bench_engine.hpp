#pragma once
// The launched engine as the pipeline sees it, by the id of the launch reply:
// a Docker container, or in the process runtime a process workload of this
// worker (its watch, alive check, log tail and clean-up then go through the
// process runtime, so the clean-up ends the engine and frees its GPUs).
//
// bench_engine_task watches the engine for the length of one run: every
// 5 seconds on the connection's clock it inspects it and, the first time the
// engine is present and not running, sends its one message and ends. When
// the engine cannot be reached at all it sends "no news" at once and ends,
// so the run step drops the watch from its race.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "docker/docker_client.hpp"
#include "core/clock.hpp"
#include "link/commands/module_context.hpp"

namespace tlvn::benchmark {

inline constexpr std::chrono::seconds kBenchEngineWatchPeriod{5};

struct BenchEngineState {
  bool running = false;
  std::optional<std::int64_t> exit_code;
  bool oom_killed = false;
};

// What the watcher reports: the engine has stopped.
struct BenchEngineEnded {
  std::optional<std::int64_t> exit_code;
  bool oom_killed = false;
};

class BenchEngineOps {
 public:
  virtual ~BenchEngineOps() = default;
  // None when the inspection failed (or the engine is unknown).
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<BenchEngineState>> inspect(std::string id) = 0;
  // Both outputs of the engine, the last 200 lines at most; empty when none.
  [[nodiscard]] virtual boost::asio::awaitable<std::string> logs(std::string id) = 0;
  // Stop (the runtime's own grace period), then forced removal; errors ignored.
  [[nodiscard]] virtual boost::asio::awaitable<void> stop_and_remove(std::string id) = 0;
};

// The engine's operations by its id: the process runtime's for a workload of
// this worker's process table (the one `ctx`'s command state holds), else
// Docker's (none when Docker cannot be reached: the caller skips what needs
// it).
[[nodiscard]] std::shared_ptr<BenchEngineOps> bench_engine_ops(const link::ModuleContext& ctx, const std::string& id);
[[nodiscard]] std::shared_ptr<BenchEngineOps> docker_bench_engine_ops(docker::DockerClient client);

// One message: the ended engine, or none when the engine is not watched.
using BenchEngineChannel = boost::asio::experimental::concurrent_channel<void(
    boost::system::error_code, std::optional<BenchEngineEnded>)>;

[[nodiscard]] boost::asio::awaitable<void> bench_engine_task(std::shared_ptr<BenchEngineOps> ops, std::string id,
                                                             ClockPtr clock,
                                                             std::shared_ptr<BenchEngineChannel> channel);

}  // namespace tlvn::benchmark
