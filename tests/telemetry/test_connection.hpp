#pragma once
// One controller connection as the telemetry tasks and the monitor module see
// it: a module context on the test's own io_context, a scripted GPU backend
// and the receiving end of the outbound channel.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "link/commands/module.hpp"
#include "link/commands/module_context.hpp"
#include "link/session/outbound_channel.hpp"
#include "link/commands/task_handle.hpp"
#include "link/session/ws_message.hpp"
#include "scripted_gpu_backend.hpp"

namespace tlvn::testing {

struct TestConnection {
  boost::asio::io_context io;
  link::OutboundReceiver receiver;
  std::shared_ptr<ScriptedGpuBackend> backend = std::make_shared<ScriptedGpuBackend>();
  std::shared_ptr<link::ModuleContext> ctx = std::make_shared<link::ModuleContext>();
  std::vector<link::WsMessage> sent;
  // Off: messages stay in the channel until the test takes them.
  bool collect_while_running = true;

  explicit TestConnection(std::size_t capacity = 256) {
    auto [sender, rx] = link::make_outbound_channel(io.get_executor(), capacity);
    receiver = rx;
    ctx->node_id = "node-1";
    ctx->outbound = sender;
    ctx->gpu = backend;
    ctx->executor = io.get_executor();
  }

  // Runs the connection until `done()` holds, at most `cap` of real time, and
  // collects what was sent into `sent`. Waiting for the event rather than for
  // a fixed window keeps a loaded machine from failing the test.
  template <class Done>
  void run_until(Done done, std::chrono::milliseconds cap = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + cap;
    run_to_end([&] { return done() || std::chrono::steady_clock::now() >= deadline; });
  }
  // Runs the context until `done()` holds, however long a loaded machine
  // takes, for what only this context can finish: giving up at a bound would
  // leave the caller waiting for ever (or the context gone under a pool job
  // that still completes into it). The suite's own timeout ends a hang.
  template <class Done>
  void run_to_end(Done done) {
    while (!done()) {
      io.restart();
      io.run_for(std::chrono::milliseconds(10));
      if (collect_while_running) collect();
    }
  }
  void collect() {
    while (auto m = receiver.try_receive()) sent.push_back(std::move(*m));
  }

  // Aborts the task and runs the context until it ended: a read on the
  // blocking pool still completes into this context, which must outlive it.
  void stop(const link::TaskHandle& task) {
    task.abort();
    run_to_end([&] { return task.finished(); });
  }

  // Runs one command handler to its end.
  template <class Module>
  link::ModuleResult command(Module& module, std::string kind, link::Json payload) {
    auto result =
        boost::asio::co_spawn(io, module.handle(std::move(kind), std::move(payload), ctx), boost::asio::use_future);
    run_to_end([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return result.get();
  }

  [[nodiscard]] std::vector<link::Json> payloads(std::string_view type) const {
    std::vector<link::Json> out;
    for (const auto& m : sent) {
      if (m.type == type) out.push_back(m.payload);
    }
    return out;
  }
};

}  // namespace tlvn::testing
