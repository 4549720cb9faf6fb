// Command tasks and inbound frames against a registry of test modules: the
// one-reply rule, the reply that cannot be queued, aborted commands, and the
// controller's own messages (registration replies, pending-request replies).
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/build_constants.hpp"
#include "core/build_info.hpp"
#include "link/commands/command_router.hpp"
#include "link/commands/status_checks.hpp"
#include "link/commands/task_handle.hpp"
#include "link/session/inbound_handler.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "util/atomic_file.hpp"

namespace tlvn::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tlvn::testing::LogCapture;

// "cmd:test_slow" sleeps for a long time; "cmd:test_throw" throws; "cmd:test_echo" echoes.
class TestModule final : public Module {
 public:
  // The array is static, so the span returned by commands() stays valid for as long as the program
  // runs.
  static constexpr std::array<std::string_view, 3> kKinds = {"cmd:test_echo", "cmd:test_slow", "cmd:test_throw"};
  std::string_view name() const override { return "test"; }
  std::span<const std::string_view> commands() const override { return kKinds; }
  asio::awaitable<ModuleResult> handle(std::string kind, Json payload, std::shared_ptr<const ModuleContext>) override {
    // Thrown inside a coroutine, the exception reaches whoever awaits the handler, not the code
    // that merely creates the awaitable.
    if (kind == "cmd:test_throw") throw std::runtime_error("boom");
    if (kind == "cmd:test_slow") {
      // An hour is far longer than the test runs, so only an abort can end this wait.
      asio::steady_timer t(co_await asio::this_coro::executor, 1h);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return payload;
  }
  ModuleStatus status(const ModuleContext&) const override { return {"test", true, "ready"}; }
};

struct Link {
  explicit Link(std::size_t capacity = kOutboundCapacity, std::chrono::milliseconds wait = kTerminalSendWait) {
    auto [s, r] = make_outbound_channel(io.get_executor(), capacity, wait);
    receiver = r;
    ctx = make_module_context(io.get_executor(), "node-1", WorkerSettings{}, nullptr, s);
    registry =
        std::make_shared<const ModuleRegistry>(std::vector<std::shared_ptr<Module>>{std::make_shared<TestModule>()});
  }
  // Takes what is already queued and does not run the loop, so a test must run it first if replies
  // are still on their way.
  std::vector<WsMessage> drain() {
    std::vector<WsMessage> out;
    while (auto m = receiver.try_receive()) out.push_back(std::move(*m));
    return out;
  }
  // Declared first and so destroyed last, after the channel end and the context that were made
  // with its executor.
  asio::io_context io;
  OutboundReceiver receiver;
  std::shared_ptr<const ModuleContext> ctx;
  std::shared_ptr<const ModuleRegistry> registry;
};

// Goes through the real serializer, so the handler under test parses text as it would from the
// wire. The timestamp is fixed at 1.
std::string frame(std::string_view type, std::optional<std::string> request_id, Json payload = Json::object()) {
  return ws_message_text(WsMessage{std::string(type), std::move(request_id), std::move(payload), 1});
}

TEST(CommandTask, ReplyThatCannotBeQueuedNotifiesReconnectOnce) {
  LogCapture logs;
  Link link(1, 30ms);
  // The filler takes the channel's only place and nothing drains it, so the reply waits its 30 ms
  // and is then given up.
  ASSERT_TRUE(link.ctx->outbound.emit_event(outbound_message("worker:filler", Json::object())));
  auto task = run_command_task("cmd:test_echo", "r1", Json::object(), link.registry, link.ctx);
  asio::co_spawn(link.io, std::move(task), asio::use_future);
  link.io.run();
  EXPECT_EQ(logs.count("terminal worker event could not be queued \u2014 reconnecting"), 1u);
  EXPECT_EQ(logs.count("worker:command_response"), 1u);
  EXPECT_TRUE(link.ctx->reconnect->try_consume());
  // The first call took the signal, so this one must find nothing: the lost reply asked for a
  // single reconnect.
  EXPECT_FALSE(link.ctx->reconnect->try_consume());
}

// Host status commands that arrive together share one build's text; each
// reply still reads on the wire exactly as one built from the value itself,
// with its own request id; commands after that build are answered by the
// next, and a command task of its own answers the same.
TEST(CommandTask, HostStatusRepliesShareOneTextAndReadAsTheValue) {
  // Hashed here first: the build on the blocking pool then only reads it.
  ASSERT_TRUE(build_info().has_value());
  Link link;
  CommandTaskList tasks(link.io.get_executor());
  // All three are handed over before the loop runs, so none can be answered before the others have
  // arrived. The empty return value means that the connection stays open.
  for (const char* id : {"h1", "h2", "h3"})
    EXPECT_FALSE(handle_controller_message(frame(kHostStatusKind, id), link.ctx, link.registry, tasks));
  link.io.run();
  EXPECT_TRUE(tasks.all_finished());
  EXPECT_FALSE(handle_controller_message(frame(kHostStatusKind, "h4"), link.ctx, link.registry, tasks));
  // A context that has run out of work is stopped, and run() would return at once without this
  // restart.
  link.io.restart();
  link.io.run();
  auto task = run_command_task(std::string(kHostStatusKind), "h5", Json::object(), link.registry, link.ctx);
  asio::co_spawn(link.io, std::move(task), asio::detached);
  link.io.restart();
  link.io.run();
  auto replies = link.drain();
  ASSERT_EQ(replies.size(), 5u);
  // The first run was over before h4 was handed in, so the first three replies are those of h1 to
  // h3.
  EXPECT_EQ(replies[0].payload_data, replies[2].payload_data) << "one build's text for the three";
  std::set<std::string> ids;
  for (const auto& reply : replies) {
    const auto wire = ws_message_text(reply);
    auto parsed = parse_ws_message(wire);
    ASSERT_TRUE(parsed) << wire;
    const auto& payload = parsed->payload;
    ids.insert(payload.at("requestId").get<std::string>());
    ASSERT_TRUE(payload.contains("data")) << wire;
    EXPECT_EQ(payload.at("success"), true);
    EXPECT_FALSE(payload.contains("error"));
    // Builds the same reply the plain way, from the parsed value, and gives it the same timestamp.
    // Whole texts can then be compared, which also covers key order and escaping.
    auto rebuilt = command_response_message(payload.at("requestId").get<std::string>(), payload.at("data"));
    rebuilt.timestamp = reply.timestamp;
    EXPECT_EQ(ws_message_text(rebuilt), wire);
    EXPECT_EQ(payload.at("data").at("modules").at(0).at("name"), "test");
  }
  EXPECT_EQ(ids, (std::set<std::string>{"h1", "h2", "h3", "h4", "h5"}));
}

TEST(CommandTask, AbortedCommandSendsNoReplyAndHandlerFailureStillReplies) {
  LogCapture logs;
  Link link;
  CommandTaskList tasks(link.io.get_executor());
  EXPECT_FALSE(handle_controller_message(frame("cmd:test_slow", "slow"), link.ctx, link.registry, tasks));
  EXPECT_FALSE(handle_controller_message(frame("cmd:test_throw", "bad"), link.ctx, link.registry, tasks));
  // Until the failing command has replied (its status check runs on the blocking pool).
  for (int i = 0; i < 500 && logs.count("command handler failed") == 0; ++i) link.io.run_for(10ms);
  // The loop above ends at the log line, which can come before the reply is queued; this leaves
  // time for the reply.
  link.io.run_for(50ms);
  // The list comes in as a parameter, which is copied into the coroutine's frame. A capture would
  // live in the lambda object instead and would have to outlive the coroutine.
  auto teardown = [](CommandTaskList* t) -> asio::awaitable<void> { co_await t->abort_and_join_all(); };
  auto done = asio::co_spawn(link.io, teardown(&tasks), asio::use_future);
  link.io.restart();
  link.io.run();
  // Throws again here if the teardown itself failed.
  done.get();
  auto replies = link.drain();
  // A single reply for two commands: the aborted "slow" got none.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].payload["requestId"], "bad");
  EXPECT_EQ(replies[0].payload["success"], false);
  // The text names the command only. The exception's own "boom" does not appear in the reply.
  EXPECT_EQ(replies[0].payload["error"], "internal error while handling cmd:test_throw");
  EXPECT_EQ(logs.count("command handler failed"), 1u);
  EXPECT_FALSE(link.ctx->reconnect->try_consume());
  EXPECT_EQ(tasks.size(), 0u);
}

// A module whose status check blocks like a call into a hung driver, until
// released; it counts the checks running at once.
class HungStatusModule final : public Module {
 public:
  static constexpr std::array<std::string_view, 1> kKinds = {"cmd:gpu_op"};
  std::string_view name() const override { return "gpu"; }
  std::span<const std::string_view> commands() const override { return kKinds; }
  asio::awaitable<ModuleResult> handle(std::string, Json payload, std::shared_ptr<const ModuleContext>) override {
    co_return payload;
  }
  // Waiting on the condition gives up the mutex, so a second check could enter and raise running_
  // to 2. That is how max_running_ would show checks overlapping. Once release_ is set it stays
  // set, and later checks would not block.
  ModuleStatus status(const ModuleContext&) const override {
    std::unique_lock lock(mutex_);
    ++calls_;
    max_running_ = std::max(max_running_, ++running_);
    released_.wait(lock, [this] { return release_; });
    --running_;
    return {"gpu", true, "ready"};
  }
  void release() {
    std::lock_guard lock(mutex_);
    release_ = true;
    released_.notify_all();
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int max_running() const {
    std::lock_guard lock(mutex_);
    return max_running_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable released_;
  mutable int calls_ = 0, running_ = 0, max_running_ = 0;
  bool release_ = false;
};

TEST(CommandTask, AHungStatusCheckHoldsOneBlockingThreadWhateverTheNumberOfCommands) {
  Link link;
  auto gpu = std::make_shared<HungStatusModule>();
  link.registry =
      std::make_shared<const ModuleRegistry>(std::vector<std::shared_ptr<Module>>{gpu, std::make_shared<TestModule>()});
  CommandTaskList tasks(link.io.get_executor());
  constexpr int kCommands = 200;
  for (int i = 0; i < kCommands; ++i) {
    EXPECT_FALSE(
        handle_controller_message(frame("cmd:gpu_op", "g" + std::to_string(i)), link.ctx, link.registry, tasks));
  }
  // Sent after the 200 blocked commands, so an answer to it shows that they do not keep other
  // modules from their status check.
  EXPECT_FALSE(handle_controller_message(frame("cmd:test_echo", "echo"), link.ctx, link.registry, tasks));
  std::vector<WsMessage> replies;
  // Runs the loop in slices of 10 ms and collects replies between them, until enough have come or
  // 20 seconds have passed. Replies add up over calls, so the count is a total.
  const auto run_until = [&](std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (replies.size() < count && std::chrono::steady_clock::now() < until) {
      link.io.restart();
      link.io.run_for(10ms);
      for (auto& m : link.drain()) replies.push_back(std::move(m));
    }
  };
  // A command to a module that does not touch the driver still answers.
  run_until(1);
  // Exactly one: the commands for the hung module are still waiting, and none was refused in the
  // meantime.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].payload["requestId"], "echo");
  EXPECT_EQ(gpu->calls(), 1);
  EXPECT_EQ(gpu->max_running(), 1);

  // Once the driver returns, every waiting command gets the one result.
  gpu->release();
  // The echo reply is already in the list, so the total is 201.
  run_until(kCommands + 1);
  EXPECT_EQ(replies.size(), static_cast<std::size_t>(kCommands + 1));
  // Starts at 1 because the echo reply is at index 0.
  for (std::size_t i = 1; i < replies.size(); ++i) EXPECT_EQ(replies[i].payload["success"], true) << i;
  // Still one call after the release: the waiting commands took that check's result and did not
  // start checks of their own.
  EXPECT_EQ(gpu->calls(), 1);
  auto teardown = [](CommandTaskList* t) -> asio::awaitable<void> { co_await t->abort_and_join_all(); };
  auto done = asio::co_spawn(link.io, teardown(&tasks), asio::use_future);
  link.io.restart();
  link.io.run();
  done.get();
}

// Waits for the module's shared status check; tells whether it was unwound
// and whether it resumed with the result.
asio::awaitable<void> status_waiter(std::shared_ptr<Module> module, std::shared_ptr<const ModuleContext> ctx,
                                    std::shared_ptr<bool> unwound, std::shared_ptr<bool> resumed) {
  // The destructor runs both when the coroutine finishes and when its suspended frame is
  // destroyed, so this flag alone does not tell the two apart. The resumed flag does: it is set
  // only after the await has returned a result.
  struct OnUnwind {
    std::shared_ptr<bool> flag;
    ~OnUnwind() { *flag = true; }
  } on_unwind{std::move(unwound)};
  auto check = shared_status_check(std::move(module), std::move(ctx));
  (void)co_await std::move(check);
  *resumed = true;
}

// The loop of a command that waits for a status check goes while the check is
// still out (a test's loop at its end, the daemon's at exit): that waiter goes
// with its loop, an aborted one stops waiting, and the check's end reaches
// only the callers whose loops remain, never what is left of the one gone.
TEST(CommandTask, AStatusCheckEndingAfterAWaitersLoopIsGoneReachesOnlyTheWaitersThatRemain) {
  auto gpu = std::make_shared<HungStatusModule>();
  Link link;  // the context's own loop (its outbound channel) stays to the end
  const auto flag = [] { return std::make_shared<bool>(false); };
  // The flags are shared with the coroutines, so a frame can still write to its flag whenever it
  // is destroyed.
  const auto gone_unwound = flag(), gone_resumed = flag(), aborted_unwound = flag(), aborted_resumed = flag();
  {
    // The inner scope sets the moment at which this loop dies. It runs only until the check has
    // begun and is blocking; then the context is destroyed, and the suspended waiter's frame with
    // it.
    asio::io_context gone;
    asio::co_spawn(gone, status_waiter(gpu, link.ctx, gone_unwound, gone_resumed), asio::detached);
    while (gpu->calls() == 0) gone.run_one_for(10ms);
  }
  EXPECT_TRUE(*gone_unwound) << "the waiter outlived its loop";

  asio::io_context remains;
  const auto aborted = TaskHandle::spawn(remains.get_executor(),
                                         status_waiter(gpu, link.ctx, aborted_unwound, aborted_resumed), "waiter");
  auto status = asio::co_spawn(remains, shared_status_check(gpu, link.ctx), asio::use_future);
  // Runs what is ready without blocking, so both waiters are suspended on the check before one of
  // them is aborted.
  remains.poll();
  aborted.abort();
  // The join is driven one handler at a time. A plain run() would not return here, because the
  // other waiter still depends on the check that has not been released.
  auto joined = asio::co_spawn(remains, aborted.join(), asio::use_future);
  while (joined.wait_for(0s) != std::future_status::ready) remains.run_one();
  EXPECT_TRUE(*aborted_unwound);

  gpu->release();
  // Returns once the remaining waiter has its result, as no other work is left on this loop.
  remains.run();
  EXPECT_EQ(status.get().detail, "ready");
  // The check was started from the loop that is gone, and a waiter on another loop still got its
  // result.
  EXPECT_EQ(gpu->calls(), 1) << "every waiter shares the one check";
  EXPECT_FALSE(*gone_resumed);
  EXPECT_FALSE(*aborted_resumed);
}

// Two modules whose status is known without reading anything: "off" is
// unavailable, "fast" answers with the thread its handler ran on.
class OffModule final : public Module {
 public:
  static constexpr std::array<std::string_view, 1> kKinds = {"cmd:off_op"};
  std::string_view name() const override { return "off"; }
  std::span<const std::string_view> commands() const override { return kKinds; }
  asio::awaitable<ModuleResult> handle(std::string, Json payload, std::shared_ptr<const ModuleContext>) override {
    co_return payload;
  }
  ModuleStatus status(const ModuleContext&) const override { return {"off", false, "switched off"}; }
  // Marks the status as known without blocking, which lets the refusal below be decided while the
  // frame is being handled.
  bool status_is_immediate() const override { return true; }
};

class FastModule final : public Module {
 public:
  static constexpr std::array<std::string_view, 1> kKinds = {"cmd:fast_op"};
  std::string_view name() const override { return "fast"; }
  std::span<const std::string_view> commands() const override { return kKinds; }
  asio::awaitable<ModuleResult> handle(std::string, Json, std::shared_ptr<const ModuleContext>) override {
    handled_on = std::this_thread::get_id();
    co_return Json("done");
  }
  ModuleStatus status(const ModuleContext&) const override { return {"fast", true, "ready"}; }
  bool status_is_immediate() const override { return true; }
  // Atomic because the test may read it on another thread. The default id, which belongs to no
  // thread, means that the handler has not run.
  std::atomic<std::thread::id> handled_on;
};

TEST(InboundHandler, RefusalsKnownAtOnceAreQueuedWithoutATask) {
  LogCapture logs;
  Link link;
  link.registry = std::make_shared<const ModuleRegistry>(
      std::vector<std::shared_ptr<Module>>{std::make_shared<OffModule>(), std::make_shared<TestModule>()});
  CommandTaskList tasks(link.io.get_executor());
  // No module in this registry lists this command, so the reply says "not implemented".
  EXPECT_FALSE(handle_controller_message(frame("cmd:extend_stage_sources", "n1"), link.ctx, link.registry, tasks));
  // Without a request id the command is still answered, with an empty requestId.
  EXPECT_FALSE(handle_controller_message(frame("cmd:off_op", std::nullopt), link.ctx, link.registry, tasks));
  // Queued before anything ran on the loop, in arrival order.
  EXPECT_EQ(tasks.size(), 0u);
  auto replies = link.drain();
  ASSERT_EQ(replies.size(), 2u);
  // Only the start of the text is compared, because the timestamp after it varies. This also pins
  // the order of the keys.
  EXPECT_EQ(ws_message_text(replies[0])
                .find(R"({"type":"worker:command_response","payload":{"requestId":"n1",)"
                      R"("success":false,"error":"not implemented: cmd:extend_stage_sources"},"timestamp":)"),
            0u)
      << ws_message_text(replies[0]);
  EXPECT_EQ(
      replies[1].payload,
      (Json{{"requestId", ""}, {"success", false}, {"error", "capability unavailable: off \u2014 switched off"}}));

  // With no room in the channel such a reply waits like any other, and is
  // lost with the terminal warning when none comes.
  Link full(1, 30ms);
  ASSERT_TRUE(full.ctx->outbound.emit_event(outbound_message("worker:filler", Json::object())));
  CommandTaskList full_tasks(full.io.get_executor());
  EXPECT_FALSE(handle_controller_message(frame("cmd:nothing", "n2"), full.ctx, full.registry, full_tasks));
  // The refusal could not be queued at once, so a task now waits for room on its behalf.
  EXPECT_EQ(full_tasks.size(), 1u);
  for (int i = 0; i < 500 && logs.count("terminal worker event could not be queued") == 0; ++i) full.io.run_for(10ms);
  EXPECT_EQ(logs.count("terminal worker event could not be queued \u2014 reconnecting"), 1u);
  EXPECT_TRUE(full.ctx->reconnect->try_consume());
  // The refusal itself never entered the channel.
  EXPECT_EQ(full.drain().size(), 1u);  // the filler
}

TEST(InboundHandler, AHandlerNeverRunsInsideTheReadOfItsFrame) {
  Link link;
  auto fast = std::make_shared<FastModule>();
  link.registry = std::make_shared<const ModuleRegistry>(std::vector<std::shared_ptr<Module>>{fast});
  CommandTaskList tasks(link.io.get_executor());
  // Starts as true so that the test also fails if the posted function does not run.
  bool handled_inside = true;
  // As the connection's reader does: on a thread of the loop.
  asio::post(link.io, [&] {
    EXPECT_FALSE(handle_controller_message(frame("cmd:fast_op", "f1"), link.ctx, link.registry, tasks));
    // Read right after the frame was handled. The module's status is immediate, so nothing else
    // would have delayed the handler, and it must still not have started by now.
    handled_inside = fast->handled_on.load() != std::thread::id();
  });
  std::vector<WsMessage> replies;
  // Gives up after 500 slices of 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && replies.empty(); ++i) {
    link.io.restart();
    link.io.run_for(10ms);
    replies = link.drain();
  }
  EXPECT_FALSE(handled_inside);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].payload, (Json{{"requestId", "f1"}, {"success", true}, {"data", "done"}}));
  auto teardown = [](CommandTaskList* t) -> asio::awaitable<void> { co_await t->abort_and_join_all(); };
  auto done = asio::co_spawn(link.io, teardown(&tasks), asio::use_future);
  link.io.restart();
  link.io.run();
  done.get();
}

TEST(InboundHandler, RegistrationRefusalsEndTheConnection) {
  LogCapture logs;
  Link link;
  CommandTaskList tasks(link.io.get_executor());
  struct Case {
    Json payload;
    ConnectionEnd expected;
    int delay;
  };
  // The "type" field decides a mismatch, not "reason", and it wins over a leader address. Missing
  // revisions become "unknown" and this build's own. A leader address becomes a wss URL ending in
  // /ws/worker, with the shortest delay. A payload that is not an object, such as 5, counts as a
  // plain rejection.
  const std::vector<Case> cases = {
      {Json{{"type", "protocol_mismatch"}}, connection_end::ProtocolMismatch{"unknown", build::kProtocolRevision}, 900},
      {Json{{"reason", "protocol_mismatch"}}, connection_end::RegistrationRejected{}, 30},
      {Json{{"type", "protocol_mismatch"},
            {"leader_addr", "10.0.0.9:7443"},
            {"expectedRevision", "e"},
            {"receivedRevision", "r"}},
       connection_end::ProtocolMismatch{"e", "r"}, 900},
      {Json{{"leader_addr", "ctl.example:7443"}, {"reason", "follower"}},
       connection_end::LeaderRedirect{"wss://ctl.example:7443/ws/worker"}, 1},
      {Json(5), connection_end::RegistrationRejected{}, 30},
  };
  for (const auto& c : cases) {
    auto end = handle_controller_message(frame("controller:register_rejected", std::nullopt, c.payload), link.ctx,
                                         link.registry, tasks);
    ASSERT_TRUE(end) << c.payload.dump();
    EXPECT_EQ(*end, c.expected) << c.payload.dump();
    EXPECT_EQ(reconnect_delay_for(*end).count(), c.delay);
  }
  // Two of the five rows are plain rejections: the one with only a reason, and the payload 5.
  EXPECT_EQ(logs.count("controller rejected registration"), 2u);
  EXPECT_EQ(logs.count("unknown"), 1u);
  // A redirect does not put its reason in the log.
  EXPECT_EQ(logs.count("follower"), 0u);
}

TEST(InboundHandler, AcknowledgementPersistsCredentialsAndWakesTheirUsers) {
  LogCapture logs;
  tlvn::testing::TempDir dir;
  ::setenv("TLVN_IDENTITY_DIR", (dir.path() / "identity").c_str(), 1);
  Link link;
  CommandTaskList tasks(link.io.get_executor());
  // The handler writes to this same state through the context, so the reference shows its effects
  // directly.
  auto& state = link.ctx->state->part<LinkState>();

  // The certificate alone is dropped without effect.
  EXPECT_FALSE(handle_controller_message(
      frame("controller:register_ack", std::nullopt, Json{{"dataGatewayCert", "PEM"}, {"releaseBase", "https://r//"}}),
      link.ctx, link.registry, tasks));
  // Certificate and token are stored only as a pair. A certificate without its token leaves no
  // file and wakes nobody.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "identity" / "data_gateway_cert.pem"));
  EXPECT_FALSE(state.data_gateway_credentials->try_consume());
  EXPECT_EQ(state.release_base.get(), "https://r");

  EXPECT_FALSE(handle_controller_message(frame("controller:register_ack", std::nullopt,
                                               Json{{"dataGatewayCert", "PEM"},
                                                    {"dataToken", "tok"},
                                                    {"metricsScrapeToken", "m"},
                                                    {"modelTransferToken", "t"}}),
                                         link.ctx, link.registry, tasks));
  EXPECT_EQ(util::read_file(dir.path() / "identity" / "data_token").value_or(""), "tok");
  EXPECT_EQ(util::read_file(dir.path() / "identity" / "model_transfer_token").value_or(""), "t");
  EXPECT_EQ(logs.count("data-gateway credentials updated"), 1u);
  EXPECT_EQ(logs.count("model-transfer credentials updated"), 1u);
  // The first call takes the signal and the next finds it gone, so one acknowledgement wakes the
  // credentials' user once.
  EXPECT_TRUE(state.data_gateway_credentials->try_consume());
  EXPECT_FALSE(state.data_gateway_credentials->try_consume());
  EXPECT_TRUE(state.model_transfer_credentials->try_consume());
  // An acknowledgement without releaseBase clears the earlier value.
  EXPECT_EQ(state.release_base.get(), std::nullopt);
  ::unsetenv("TLVN_IDENTITY_DIR");
}

TEST(InboundHandler, PendingRequestRepliesCompleteTheirWaiterOnce) {
  LogCapture logs;
  Link link;
  CommandTaskList tasks(link.io.get_executor());
  // Does the requester's part: a slot is entered under the id that the reply will carry.
  auto slot = std::make_shared<ReplySlot<GrantRefreshReply>>(link.io.get_executor());
  link.ctx->state->part<LinkState>().grant_refreshes.insert("g1", slot);

  // Both grant and error: malformed, the entry stays for its requester's timeout.
  (void)handle_controller_message(frame("cmd:transfer_grant_refresh_response", std::nullopt,
                                        Json{{"requestId", "g1"}, {"grant", "x"}, {"error", "y"}}),
                                  link.ctx, link.registry, tasks);
  EXPECT_EQ(logs.count("ignored malformed, unknown or late transfer grant refresh response"), 1u);
  (void)handle_controller_message(
      frame("cmd:transfer_grant_refresh_response", std::nullopt, Json{{"requestId", "g1"}, {"grant", "new"}}), link.ctx,
      link.registry, tasks);
  // The wait begins after the reply has come, so the slot must keep the value for a late waiter.
  auto got = asio::co_spawn(link.io, slot->wait(), asio::use_future);
  link.io.run();
  auto reply = got.get();
  // Both layers of the result must hold before the grant is read.
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ(**reply, "new");
  // The second identical reply is a late one.
  (void)handle_controller_message(
      frame("cmd:transfer_grant_refresh_response", std::nullopt, Json{{"requestId", "g1"}, {"grant", "new"}}), link.ctx,
      link.registry, tasks);
  // The good reply used up the entry, so the same id is now unknown. The count includes the
  // malformed reply from before.
  EXPECT_EQ(logs.count("ignored malformed, unknown or late transfer grant refresh response"), 2u);

  (void)handle_controller_message(
      frame("cmd:eviction_advice_response", std::nullopt, Json{{"requestId", "nobody"}, {"allowed", Json::array()}}),
      link.ctx, link.registry, tasks);
  // No request with this id was entered, and advice replies have a log line of their own.
  EXPECT_EQ(logs.count("ignored malformed, unknown or late eviction advice response"), 1u);
  // None of these is a command: nothing is answered.
  EXPECT_EQ(tasks.size(), 0u);
  EXPECT_TRUE(link.drain().empty());
}

}  // namespace
}  // namespace tlvn::link
