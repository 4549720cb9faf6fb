/*
 * Lets a benchmark inspect a launched engine, read its logs and end it through one interface,
 * backed either by Docker or by this worker's process table. bench_engine_ops looks the id up in
 * the table first and connects to Docker only when it is not there. bench_engine_task polls the
 * chosen operations and puts a single message in the channel. The table is shared, so the lookups
 * made here hold its mutex and release it before the coroutine goes on.
 */
#include "benchmark/bench_engine.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "benchmark/bench_result.hpp"
#include "core/use_tuple.hpp"
#include "engine_launch/process_workloads.hpp"

namespace tlvn::benchmark {
namespace asio = boost::asio;

namespace {

class DockerEngineOps final : public BenchEngineOps {
 public:
  explicit DockerEngineOps(docker::DockerClient client) : client_(std::move(client)) {}

  asio::awaitable<std::optional<BenchEngineState>> inspect(std::string id) override {
    auto op = client_.inspect_container(std::move(id));
    auto inspected = co_await std::move(op);
    // A failed inspection yields none, which the watcher takes as no news, so one Docker error
    // does not count as the engine's end.
    if (!inspected) co_return std::nullopt;
    // No state at all reads as still running: only a present, stopped state is news.
    if (!inspected->has_state) co_return BenchEngineState{true, std::nullopt, false};
    co_return BenchEngineState{inspected->running, inspected->exit_code, inspected->oom_killed};
  }

  asio::awaitable<std::string> logs(std::string id) override {
    auto read = read_engine_log_text(client_, std::move(id));
    co_return co_await std::move(read);
  }

  asio::awaitable<void> stop_and_remove(std::string id) override {
    // The id is not moved because the removal needs it too; the result is dropped so that a failed
    // stop still leads to the forced removal.
    auto stop = client_.stop_container(id, std::nullopt);
    (void)co_await std::move(stop);
    docker::RemoveContainerOptions options;
    options.force = true;
    auto remove = client_.remove_container(id, options);
    (void)co_await std::move(remove);
  }

 private:
  docker::DockerClient client_;
};

class ProcessEngineOps final : public BenchEngineOps {
 public:
  explicit ProcessEngineOps(engine::ProcessWorkloadsPtr table) : table_(std::move(table)) {}

  asio::awaitable<std::optional<BenchEngineState>> inspect(std::string id) override {
    std::optional<BenchEngineState> state;
    {
      auto& table = *table_;
      const std::lock_guard lock(table.mutex);
      const auto it = table.workloads.find(id);
      if (it != table.workloads.end()) {
        const auto& w = it->second;
        state = BenchEngineState{};
        if (w.process) {
          const auto peek = w.process->peek_exit();
          // A failed peek and a process that has not exited both read as running, so an unclear
          // answer does not end the watch.
          if (!peek || !*peek) {
            state->running = true;
          } else if ((*peek)->exited_normally) {
            state->exit_code = (*peek)->code;
          } else {
            // A death by signal is told as a shell would: signal 9 gives 137.
            state->exit_code = 128 + (*peek)->signal;
          }
        } else if (w.exited_normally) {
          // Without a process handle the recorded exit is used; if that was not normal, the code
          // stays none but the engine still reads as stopped.
          state->exit_code = w.exit_code;
        }
      }
    }
    co_return state;
  }

  asio::awaitable<std::string> logs(std::string id) override {
    co_return engine::process_workload_logs(*table_, id);
  }

  asio::awaitable<void> stop_and_remove(std::string id) override {
    auto stop = engine::stop_process_workload(table_, std::move(id), false);
    co_await std::move(stop);
  }

 private:
  engine::ProcessWorkloadsPtr table_;
};

bool is_process_workload(engine::ProcessWorkloadTable& table, const std::string& id) {
  const std::lock_guard lock(table.mutex);
  return table.workloads.contains(id);
}

}  // namespace

std::shared_ptr<BenchEngineOps> docker_bench_engine_ops(docker::DockerClient client) {
  return std::make_shared<DockerEngineOps>(std::move(client));
}

std::shared_ptr<BenchEngineOps> bench_engine_ops(const link::ModuleContext& ctx, const std::string& id) {
  auto table = engine::process_workloads(ctx);
  if (is_process_workload(*table, id)) return std::make_shared<ProcessEngineOps>(std::move(table));
  auto client = docker::connect_docker();
  if (!client) return nullptr;
  return docker_bench_engine_ops(std::move(*client));
}

asio::awaitable<void> bench_engine_task(std::shared_ptr<BenchEngineOps> ops, std::string id,
                                        ClockPtr clock, std::shared_ptr<BenchEngineChannel> channel) {
  std::optional<BenchEngineEnded> ended;
  if (ops) {
    // Sleeping first puts the earliest report one period, 5 seconds, after the start. An engine
    // that keeps running or cannot be inspected keeps the loop going, so the caller has to end the
    // task with the run.
    for (;;) {
      auto sleep = clock->sleep(kBenchEngineWatchPeriod);
      co_await std::move(sleep);
      auto look = ops->inspect(id);
      auto state = co_await std::move(look);
      if (state && !state->running) {
        ended = BenchEngineEnded{state->exit_code, state->oom_killed};
        break;
      }
    }
  }
  auto send = channel->async_send(boost::system::error_code{}, ended, use_tuple);
  (void)co_await std::move(send);
}

}  // namespace tlvn::benchmark
