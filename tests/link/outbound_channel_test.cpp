// The outbound channel's back-pressure rules, the reconnect signal, the
// lossless timed receive and the payload shapes of the outbound messages.
#include "link/session/outbound_channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "link/session/payload_writers.hpp"
#include "link/session/reconnect_signal.hpp"
#include "support/log_capture.hpp"

namespace tlvn::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tlvn::testing::LogCapture;

WsMessage event(std::string kind) { return outbound_message(std::move(kind), Json::object()); }

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  io.restart();
  return future.get();
}

TEST(OutboundChannel, EventBeyondCapacityIsDroppedWithWarningAndOrderIsKept) {
  LogCapture logs;
  asio::io_context io;
  auto [sender, receiver] = make_outbound_channel(io.get_executor());
  for (int i = 0; i < 2048; ++i) ASSERT_TRUE(sender.emit_event(event("worker:e" + std::to_string(i))));
  EXPECT_FALSE(sender.emit_event(event("worker:overflow")));
  EXPECT_EQ(logs.count("outbound WS channel full \u2014 dropping event"), 1u);
  EXPECT_EQ(logs.count("worker:overflow"), 1u);

  auto first = receiver.try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, "worker:e0");
  // One place freed: the next event fits again.
  EXPECT_TRUE(sender.emit_event(event("worker:again")));
}

TEST(OutboundChannel, TerminalSendWaitsForRoomThenGivesUp) {
  asio::io_context io;
  auto [sender, receiver] = make_outbound_channel(io.get_executor(), 1, 60ms);
  ASSERT_TRUE(sender.emit_event(event("worker:filler")));

  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(io, sender.send_terminal_message(event("worker:command_response"))));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 60ms);

  // Room made while the reply waits: it is queued behind the filler.
  auto drain = [](OutboundReceiver r) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    co_await t.async_wait(asio::use_awaitable);
    (void)r.try_receive();
  };
  asio::co_spawn(io, drain(receiver), asio::detached);
  EXPECT_TRUE(run(io, sender.send_terminal_message(event("worker:command_response"))));
  auto queued = receiver.try_receive();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->type, "worker:command_response");
}

TEST(OutboundChannel, ClosedChannelDropsEventsSilentlyAndFailsRepliesAtOnce) {
  LogCapture logs;
  asio::io_context io;
  auto [sender, receiver] = make_outbound_channel(io.get_executor(), 2048, 10s);
  receiver.close();
  EXPECT_FALSE(sender.emit_event(event("worker:late")));
  EXPECT_EQ(logs.count("dropping event"), 0u);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(io, sender.send_terminal_message(event("worker:command_response"))));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // against the 10 s wait for room
}

TEST(OutboundChannel, CloseReleasesARepliesWaitingForRoom) {
  asio::io_context io;
  auto [sender, receiver] = make_outbound_channel(io.get_executor(), 1, 10s);
  ASSERT_TRUE(sender.emit_event(event("worker:filler")));
  auto closer = [](OutboundReceiver r) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    r.close();
  };
  asio::co_spawn(io, closer(receiver), asio::detached);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(io, sender.send_terminal_message(event("worker:command_response"))));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // against the 10 s wait for room
}

TEST(OutboundChannel, TimedReceiveGivesMessageDeadlineOrClosed) {
  asio::io_context io;
  auto [sender, receiver] = make_outbound_channel(io.get_executor());
  auto next = [](OutboundReceiver r, std::chrono::milliseconds in) -> asio::awaitable<OutboundReceiver::Next> {
    co_return co_await r.receive_until(std::chrono::steady_clock::now() + in);
  };
  EXPECT_TRUE(std::holds_alternative<OutboundReceiver::Deadline>(run(io, next(receiver, 20ms))));
  // A wait that ended at its deadline leaves the channel accepting events.
  ASSERT_TRUE(sender.emit_event(event("worker:x")));
  auto got = run(io, next(receiver, 20ms));
  ASSERT_TRUE(std::holds_alternative<WsMessage>(got));
  EXPECT_EQ(std::get<WsMessage>(got).type, "worker:x");
  receiver.close();
  EXPECT_TRUE(std::holds_alternative<OutboundReceiver::Closed>(run(io, next(receiver, 20ms))));
}

TEST(ReconnectSignal, NotificationsBeforeAWaitCountAsOne) {
  asio::io_context io;
  ReconnectSignal signal;
  signal.notify();
  signal.notify();
  // The pending notification ends the next wait at once ...
  run(io, signal.wait());
  // ... and nothing is left for a second one.
  EXPECT_FALSE(signal.try_consume());

  // A waiter already waiting is woken by a notification from another thread.
  std::thread notifier([&] {
    std::this_thread::sleep_for(10ms);
    signal.notify();
  });
  run(io, signal.wait());
  notifier.join();
  EXPECT_FALSE(signal.try_consume());
}

TEST(ReconnectSignal, WaitThatLosesARaceLeavesTheSignalWorking) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  ReconnectSignal signal;
  auto race = [](ReconnectSignal* s) -> asio::awaitable<std::size_t> {
    asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
    auto r = co_await (s->wait() || t.async_wait(asio::use_awaitable));
    co_return r.index();
  };
  EXPECT_EQ(run(io, race(&signal)), 1u);  // the timer won; the wait was cancelled
  signal.notify();
  EXPECT_EQ(run(io, race(&signal)), 0u);
  EXPECT_FALSE(signal.try_consume());
}

TEST(PayloadWriters, ShapesLeaveOutUnknownKeysAndWriteNullsWhereRequired) {
  Json obj = Json::object();
  gpu::GpuStats s;
  s.utilization = std::nan("");
  s.power_draw = INFINITY;
  json_obj_put_gpu_samples(obj, {s});
  ASSERT_EQ(obj["gpus"].size(), 1u);
  EXPECT_EQ(obj["gpus"][0].size(), 11u);
  EXPECT_TRUE(obj["gpus"][0]["utilization"].is_null());
  EXPECT_TRUE(obj["gpus"][0]["power_draw"].is_null());
  EXPECT_EQ(obj["gpus"][0].begin().key(), "index");

  json_obj_put_engine_samples(obj, {EngineMetricsSample{.ts = 1, .workload_id = "w", .gpu_ids = {0, 1}}});
  EXPECT_EQ(obj["engineSamples"][0].size(), 3u);

  json_obj_put_gpu_health(obj, {gpu::GpuHealthSample{}});
  EXPECT_EQ(obj["health"][0].size(), 8u);
  EXPECT_TRUE(obj["health"][0]["pcieReplayCounter"].is_null());

  json_obj_put_ecc_counts(obj, "eccBefore", {});
  EXPECT_EQ(compact_json(obj["eccBefore"]), R"({"corrected":null,"uncorrected":null,"retiredPending":null})");

  Json empty = Json::object();
  json_obj_put_gpu_samples(empty, {});
  EXPECT_EQ(compact_json(empty), R"({"gpus":[]})");

  EXPECT_EQ(compact_json(json_string_map({{"b", "2"}, {"a", "1"}, {"B", "0"}})), R"({"B":"0","a":"1","b":"2"})");
}

TEST(PayloadWriters, ImagesEventKeysFollowWhatTheCallerKnows) {
  auto plain =
      images_event_message("n1", {ImagesEventImage{"busybox:latest", "sha256:aa", 42, std::nullopt}}, std::nullopt);
  EXPECT_EQ(plain.type, "worker:images_event");
  EXPECT_FALSE(plain.request_id);
  EXPECT_EQ(compact_json(plain.payload),
            R"({"nodeId":"n1","images":[{"ref":"busybox:latest","imageId":"sha256:aa","sizeBytes":42}]})");
  auto cut = images_event_message("n1", {ImagesEventImage{"a", "b", 1, "sha256:cc"}}, true);
  EXPECT_EQ(cut.payload.size(), 3u);
  EXPECT_EQ(cut.payload["images"][0].size(), 4u);
}

}  // namespace
}  // namespace tlvn::link
