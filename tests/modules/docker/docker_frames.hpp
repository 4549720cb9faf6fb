#pragma once
// One controller connection holding only the docker module: frames go in as
// the controller writes them (handle_controller_message), the replies are
// taken from the connection's outbound channel.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fake_clock/fake_clock.hpp"
#include "link/commands/command_task_list.hpp"
#include "link/commands/module_context.hpp"
#include "link/commands/module_registry.hpp"
#include "link/session/inbound_handler.hpp"
#include "link/session/outbound_channel.hpp"
#include "link/session/reconnect_signal.hpp"
#include "link/session/ws_message.hpp"
#include "modules/docker/docker_module.hpp"
#include "support/run_to_end.hpp"

namespace tlvn::testing {

// Runs one coroutine on a context of its own.
template <class T>
T run_coroutine_on_fresh_context(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return run_until_ready(io, std::move(task));
}

struct DockerFrames {
  boost::asio::io_context io;
  link::OutboundReceiver receiver;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(1'700'000'000'000);
  std::shared_ptr<link::ModuleContext> ctx = std::make_shared<link::ModuleContext>();
  std::shared_ptr<modules::DockerModule> module;
  std::shared_ptr<const link::ModuleRegistry> registry;
  link::CommandTaskList tasks{io.get_executor()};
  int next_id = 0;
  std::vector<link::WsMessage> events;  // every message other than a command reply

  explicit DockerFrames(link::DockerModuleState state, modules::DockerModule::Options options = {}) {
    auto [sender, rx] = link::make_outbound_channel(io.get_executor(), 256);
    receiver = rx;
    ctx->node_id = "node-1";
    ctx->outbound = sender;
    ctx->executor = io.get_executor();
    ctx->reconnect = std::make_shared<link::ReconnectSignal>();
    ctx->clock = clock;
    module = std::make_shared<modules::DockerModule>(std::move(state), std::move(options));
    registry = std::make_shared<const link::ModuleRegistry>(std::vector<std::shared_ptr<link::Module>>{module});
  }

  ~DockerFrames() {
    for (auto& t : tasks.take_all()) t.abort();
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
  }

  // Sends the frame text (with "{payload}" standing for the payload text) and
  // runs until its reply came; yields the reply's payload.
  link::Json send_raw(const std::string& kind, const std::string& payload_text,
                      std::chrono::milliseconds cap = std::chrono::seconds(60)) {
    const std::string id = "r-" + std::to_string(++next_id);
    const std::string frame =
        R"({"type":")" + kind + R"(","requestId":")" + id + R"(","payload":)" + payload_text + R"(,"timestamp":1})";
    auto end = link::handle_controller_message(frame, ctx, registry, tasks);
    EXPECT_FALSE(end.has_value());
    const auto deadline = std::chrono::steady_clock::now() + cap;
    while (std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
      while (auto m = receiver.try_receive()) {
        if (m->type == "worker:command_response" && m->payload.value("requestId", "") == id) return m->payload;
        if (m->type != "worker:command_response") events.push_back(std::move(*m));
      }
    }
    ADD_FAILURE() << kind << " got no reply within " << cap.count() << "ms";
    return nullptr;
  }
  link::Json send(const std::string& kind, const link::Json& payload,
                  std::chrono::milliseconds cap = std::chrono::seconds(60)) {
    return send_raw(kind, payload.dump(), cap);
  }

  // Runs the context for about `d`, keeping the events that come.
  void pump(std::chrono::milliseconds d = std::chrono::milliseconds(20)) {
    const auto end = std::chrono::steady_clock::now() + d;
    do {
      io.restart();
      io.run_for(std::chrono::milliseconds(2));
      while (auto m = receiver.try_receive()) events.push_back(std::move(*m));
    } while (std::chrono::steady_clock::now() < end);
  }
  // Pumps until `done` holds (true) or `cap` passed (false).
  template <class Pred>
  bool pump_until(Pred done, std::chrono::milliseconds cap = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + cap;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      pump(std::chrono::milliseconds(2));
    }
    return true;
  }
  // The payloads of the events of one kind taken so far, in order.
  std::vector<link::Json> events_of(std::string_view kind) const {
    std::vector<link::Json> out;
    for (const auto& m : events)
      if (m.type == kind) out.push_back(m.payload);
    return out;
  }

  // The reply's error text, or "ok: " and its data.
  static std::string outcome(const link::Json& reply) {
    if (reply.is_null()) return "no reply";
    if (reply.value("success", false)) return "ok: " + reply["data"].dump();
    return reply.value("error", std::string("?"));
  }
};

}  // namespace tlvn::testing
