/*
 * Checks the store that gathers failures until they are drained to the controller. Recording
 * merges equal failures and bounds the store, and draining turns the entries into messages on an
 * outbound channel and puts back what the channel refuses. A count of dropped failures travels
 * with the first message of a drain, so losses are reported too. The last tests cover the hooks
 * that feed the process-wide store, which outlives a single test and so may hold entries from
 * earlier ones.
 */
#include "telemetry/error_reports.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "link/commands/command_router.hpp"
#include "link/commands/module_context.hpp"
#include "link/commands/module_registry.hpp"
#include "link/session/outbound_channel.hpp"

namespace tlvn::telemetry {
namespace {

// The sending side is in ctx and the receiving side is kept here, so a test can read what a drain
// sent without a network. The capacity decides when the channel starts to refuse messages.
struct ReportConnection {
  boost::asio::io_context io;
  link::OutboundReceiver receiver;
  link::ModuleContext ctx;
  explicit ReportConnection(std::size_t capacity = 256) {
    auto [sender, rx] = link::make_outbound_channel(io.get_executor(), capacity);
    receiver = rx;
    ctx.node_id = "node-1";
    ctx.outbound = sender;
  }
  // Takes the messages out of the channel. A second call returns only what was sent in between,
  // and the channel has room again.
  std::vector<link::Json> sent() {
    std::vector<link::Json> out;
    while (auto m = receiver.try_receive()) out.push_back(m->payload);
    return out;
  }
};

// Entries from this helper differ only in name and message, so two calls with the same arguments
// merge.
bool record(ErrorReportStore& store, std::string name, std::string message = "boom") {
  return store.record(ErrorReportKind::Docker, name, message, {}, std::nullopt);
}

TEST(ErrorReports, IdenticalFailuresMergeIntoOneEventWithTheirCount) {
  ErrorReportStore store;
  ReportConnection conn;
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(store.record(ErrorReportKind::Docker, "pull", "denied", {"a:1"}, link::Json{{"k", 1}}));
  // The result counts the events sent, not the failures behind them: three recordings give 1 here
  // and 3 in occurrences.
  EXPECT_EQ(drain_error_reports(conn.ctx, store), 1u);
  auto sent = conn.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0].dump(),
      R"({"nodeId":"node-1","tag":"docker","name":"pull","message":"denied","frames":["a:1"],"context":{"k":1},"occurrences":3,"dropped":0})");
}

TEST(ErrorReports, TextsAreCutAtCharacterBoundariesAndFramesBounded) {
  ErrorReportStore store;
  ReportConnection conn;
  // The name has 201 bytes. A plain cut at 200 would leave the lone lead byte C3, which is not
  // valid UTF-8, so the whole character goes and 199 bytes remain.
  std::string name = std::string(199, 'n') + "\xC3\xA9";  // the 200th byte starts a 2-byte character
  std::vector<std::string> frames(10, std::string(500, 'f'));
  store.record(ErrorReportKind::Unhandled, name, "m", frames, std::nullopt);
  // The two names differ only in their last byte, which the cut removes. They merge, so the
  // comparison is made on the cut name, and differing frames do not keep the entries apart.
  store.record(ErrorReportKind::Unhandled, std::string(199, 'n') + "\xC3\xA8", "m", {}, std::nullopt);  // same cut name
  drain_error_reports(conn.ctx, store);
  auto sent = conn.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["name"].get<std::string>(), std::string(199, 'n'));
  EXPECT_EQ(sent[0]["occurrences"], 2);
  // Ten frames of 500 bytes are bounded both ways, to 8 frames of 400 bytes, and the frames of the
  // first recording are the ones kept.
  ASSERT_EQ(sent[0]["frames"].size(), 8u);
  EXPECT_EQ(sent[0]["frames"][0].get<std::string>().size(), 400u);
}

TEST(ErrorReports, The65thDistinctFailureEvictsTheOldestAndIsCountedAsDropped) {
  ErrorReportStore store;
  ReportConnection conn;
  record(store, "first");
  record(store, "first");  // 2 occurrences
  // r1 to r63 together with "first" fill the 64 places exactly.
  for (int i = 1; i < 64; ++i) record(store, "r" + std::to_string(i));
  EXPECT_EQ(store.size(), 64u);
  record(store, "r64");
  EXPECT_EQ(store.size(), 64u);
  // One entry was evicted, but it stood for two occurrences, and the dropped count is in failures
  // and not in entries.
  EXPECT_EQ(store.dropped(), 2u);
  EXPECT_EQ(drain_error_reports(conn.ctx, store), 64u);
  auto sent = conn.sent();
  EXPECT_EQ(sent.front()["name"], "r1");
  EXPECT_EQ(sent.front()["dropped"], 2);
  // Only the first event carries the dropped count. Repeated on each event, the same losses would
  // be added up several times by a receiver.
  EXPECT_EQ(sent[1]["dropped"], 0);
  EXPECT_EQ(sent.back()["name"], "r64");
}

TEST(ErrorReports, AFullChannelPutsEverythingBack) {
  ErrorReportStore store;
  ReportConnection conn(1);
  record(store, "a");
  record(store, "b");
  record(store, "c");
  // With no entries to return, requeue serves to set the dropped count alone.
  store.requeue({}, 7);
  // Only one event fits: "a" goes out with the dropped count, "b" and "c" return.
  EXPECT_EQ(drain_error_reports(conn.ctx, store), 1u);
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(store.dropped(), 0u);
  auto sent = conn.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["dropped"], 7);
  // The returned "b" still has its one occurrence, so this makes two. It goes out ahead of "c",
  // which shows that the returned entries kept their order.
  record(store, "b");  // merges with the returned entry
  EXPECT_EQ(drain_error_reports(conn.ctx, store), 1u);
  EXPECT_EQ(conn.sent()[0]["occurrences"], 2);

  // Refused at once: nothing is lost, the dropped count is restored.
  ErrorReportStore second;
  ReportConnection full(1);
  link::WsMessage filler = link::outbound_message("worker:x", link::Json::object());
  // Takes the only place in the channel, so the drain is refused at its first message.
  ASSERT_EQ(full.ctx.outbound.try_send(filler), link::TrySendResult::Queued);
  record(second, "x");
  second.requeue({}, 5);
  EXPECT_EQ(drain_error_reports(full.ctx, second), 0u);
  EXPECT_EQ(second.size(), 1u);
  // The count is taken out for the first message, so it has to be put back when that message is
  // refused.
  EXPECT_EQ(second.dropped(), 5u);
}

TEST(ErrorReports, LargeCountsAreCappedAndTheRestWaits) {
  ErrorReportStore store;
  ReportConnection conn;
  // Five million occurrences are above the one million that a single event may report.
  ErrorReport big{ErrorReportKind::GpuNvml, "n", "m", {}, std::nullopt, 5'000'000};
  store.requeue({big}, 2'500'000);
  drain_error_reports(conn.ctx, store);
  auto sent = conn.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["occurrences"], 1'000'000);
  EXPECT_EQ(sent[0]["dropped"], 1'000'000);
  EXPECT_EQ(store.dropped(), 5'500'000u);  // 2.5M + 4M excess - 1M reported
  // With an empty queue nothing is sent, whatever the dropped count.
  EXPECT_EQ(drain_error_reports(conn.ctx, store), 0u);
}

TEST(ErrorReports, RecordingNeverWaitsForABusyStore) {
  ErrorReportStore store;
  // Keeps the store busy for the rest of the test. Recording has to give up rather than wait, as
  // it may happen where blocking would stall the process.
  auto hold = store.hold_for_tests();
  bool stored = true;
  // Held until the end of the test: a recording that waited would never end.
  std::thread other([&] { stored = record(store, "late"); });
  other.join();
  EXPECT_FALSE(stored);
  // The lost recording is still counted, and the count can be read while the store is held.
  EXPECT_EQ(store.dropped(), 1u);
  ReportConnection conn;
  EXPECT_EQ(drain_error_reports(conn.ctx, store), 0u);  // busy drain skips the tick
}

TEST(ErrorReports, TheFaultHookRecordsTheFailureAsUnhandled) {
  // Without a message the text falls back to "panic", and the given location becomes the only
  // frame.
  EXPECT_TRUE(record_unhandled_failure(std::nullopt, std::string("worker.cpp:12")));
  ReportConnection conn;
  drain_error_reports(conn.ctx, global_error_reports());
  auto sent = conn.sent();
  // The global store may hold reports from earlier tests, so the checks look at the last entry and
  // not at the number of entries.
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["tag"], "unhandled");
  EXPECT_EQ(sent.back()["name"], "panic");
  EXPECT_EQ(sent.back()["message"], "panic");
  EXPECT_EQ(sent.back()["frames"], link::Json::array({"worker.cpp:12"}));
}

// Throws from its handler; always available.
class ThrowingModule final : public link::Module {
 public:
  // Static, because commands() returns a span that refers to this array and does not own it.
  static constexpr std::array<std::string_view, 1> kCommands = {"cmd:explode"};
  std::string_view name() const override { return "explode"; }
  std::span<const std::string_view> commands() const override { return kCommands; }
  boost::asio::awaitable<link::ModuleResult> handle(std::string, link::Json,
                                                    std::shared_ptr<const link::ModuleContext>) override {
    // The function is a coroutine, so this is thrown when the result is awaited and not when
    // handle is called.
    throw std::runtime_error("handler blew up");
    co_return link::Json();
  }
  link::ModuleStatus status(const link::ModuleContext&) const override { return {name(), true, "test"}; }
};

boost::asio::awaitable<void> throwing_task() {
  throw std::logic_error("background task blew up");
  // Unreachable, but it makes the function a coroutine. Without it the exception would leave the
  // call itself, before a task exists.
  co_return;
}

// Failures the process survives reach the controller as "panic" reports, and
// a command whose handler threw is still answered.
TEST(ErrorReports, ExceptionsEscapingATaskOrAHandlerAreReportedAsPanics) {
  // The global store is emptied after this, so that the exact count of one report below holds
  // whatever ran before.
  install_fault_hook();
  (void)global_error_reports().take_all();
  struct Case {
    // Serves both as the expected text of the report and as the name of the case.
    std::string message;
    std::function<void(boost::asio::io_context&, std::shared_ptr<link::ModuleContext>)> run;
  };
  const std::vector<Case> cases = {
      {"background task blew up",
       [](boost::asio::io_context& io, std::shared_ptr<link::ModuleContext>) {
         // The exception must end inside the task: io.run returns normally and the handle reports
         // the task as finished.
         auto task = link::TaskHandle::spawn(io.get_executor(), throwing_task(), "test task");
         io.run();
         EXPECT_TRUE(task.finished());
       }},
      {"handler blew up",
       [](boost::asio::io_context& io, std::shared_ptr<link::ModuleContext> ctx) {
         auto registry = std::make_shared<const link::ModuleRegistry>(
             std::vector<std::shared_ptr<link::Module>>{std::make_shared<ThrowingModule>()});
         auto done = boost::asio::co_spawn(
             io, link::run_command_task("cmd:explode", "r-1", link::Json::object(), registry, ctx),
             boost::asio::use_future);
         // Runs in short slices until the reply future is ready. A context that has run out of
         // work stays stopped, and run_for would return at once without the restart.
         while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
           io.restart();
           io.run_for(std::chrono::milliseconds(10));
         }
         // Until the status check has let go of this context too (run ends
         // only when no work is outstanding).
         io.restart();
         io.run();
       }},
  };
  for (const auto& c : cases) {
    ReportConnection conn;
    auto ctx = std::make_shared<link::ModuleContext>(conn.ctx);
    ctx->executor = conn.io.get_executor();
    ctx->reconnect = std::make_shared<link::ReconnectSignal>();
    c.run(conn.io, ctx);
    // Reading the replies empties the channel, so what is read after the drain consists of reports
    // alone.
    auto replies = conn.sent();
    if (c.message == "handler blew up") {
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0]["success"], false);
      // The reply names the command but not the exception's text, which goes into the report
      // instead.
      EXPECT_EQ(replies[0]["error"], "internal error while handling cmd:explode");
    }
    drain_error_reports(conn.ctx, global_error_reports());
    const auto reports = conn.sent();
    ASSERT_EQ(reports.size(), 1u) << c.message;
    EXPECT_EQ(reports[0]["tag"], "unhandled");
    EXPECT_EQ(reports[0]["name"], "panic");
    EXPECT_EQ(reports[0]["message"], c.message);
    // The exception arrives without a source location, so the list of frames is empty.
    EXPECT_EQ(reports[0]["frames"], link::Json::array());
  }
}

// Escaping a noexcept function is the way a live exception reaches std::terminate.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wterminate"
void fail_hard() noexcept { throw std::runtime_error("bad state"); }
#pragma GCC diagnostic pop

TEST(ErrorReports, TheTerminateHookRecordsBeforeThePreviousHandler) {
  // The hook is installed once per process and an earlier test may have
  // installed it already: the death test runs in a fresh process of its own
  // (re-executed, not forked), where this test's handler comes before it.
  const auto style = GTEST_FLAG_GET(death_test_style);
  // The style is a global flag, so the old value is put back at the end for later tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::set_terminate([] {
          auto d = global_error_reports().take_all();
          bool ok = d && !d->entries.empty() && d->entries.back().message == "bad state";
          // Code 3 means the report was there and 4 that it was missing, so the two outcomes can
          // be told apart. _Exit ends the process without running destructors or exit handlers in
          // the middle of a termination.
          std::_Exit(ok ? 3 : 4);
        });
        install_fault_hook();
        fail_hard();
      },
      ::testing::ExitedWithCode(3), "");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace tlvn::telemetry
