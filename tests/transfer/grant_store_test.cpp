// Renewal of a peer grant through the controller link.
#include "transfer/fetch/grant_store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_clock/manual_clock.hpp"
#include "link/session/inbound_handler.hpp"
#include "support/test_support.hpp"

namespace tlvn::transfer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Plays the controller's side of a renewal: requests come out of `receiver`, and answers go in
// through pending(). No thread runs `io`, so coroutines advance only inside next_request() and
// settle().
struct Renewal {
  asio::io_context io;
  std::shared_ptr<tlvn::testing::ManualClock> clock = std::make_shared<tlvn::testing::ManualClock>();
  link::OutboundReceiver receiver;
  GrantRefreshLink link;
  Renewal() {
    auto [sender, rx] = link::make_outbound_channel(io.get_executor(), 16);
    receiver = rx;
    link = GrantRefreshLink{"node-1", sender, clock};
  }
  // The renewals waiting for the controller's answer.
  auto& pending() { return link.state->part<link::LinkState>().grant_refreshes; }
  using Result = std::expected<std::string, std::string>;
  // Only queues the coroutine. Two calls in a row are therefore both waiting when the next poll
  // runs them.
  std::future<Result> start(std::shared_ptr<PeerGrantStore> store, std::string rejected) {
    return asio::co_spawn(io, refresh_peer_grant(link, std::move(store), std::move(rejected)), asio::use_future);
  }
  // Runs until the request is out; its payload.
  link::Json next_request() {
    for (int i = 0; i < 2000; ++i) {
      // poll() leaves the context stopped once it has no work left, and a stopped context runs
      // nothing until it is restarted.
      io.restart();
      io.poll();
      if (auto m = receiver.try_receive()) {
        EXPECT_EQ(m->type, "worker:transfer_grant_refresh_request");
        EXPECT_FALSE(m->request_id);
        return m->payload;
      }
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "no renewal request";
    return {};
  }
  // Lets handlers that queue further handlers finish, over repeated rounds. It neither sleeps nor
  // moves the manual clock, so no timeout can expire here.
  void settle() {
    for (int i = 0; i < 50; ++i) {
      io.restart();
      io.poll();
    }
  }
};

TEST(GrantRefresh, ConcurrentRenewalsOfOneRejectedGrantSendOneRequest) {
  Renewal r;
  auto store = std::make_shared<PeerGrantStore>("node-2", "models", "org/m", "rev", "g-old");
  auto first = r.start(store, "g-old");
  auto second = r.start(store, "g-old");
  const auto payload = r.next_request();
  const std::string id = payload["requestId"];
  // rfind with position 0 matches only at the very start, so this is a prefix check and the rest
  // of the id is left open.
  EXPECT_EQ(id.rfind("node-1-grant-1700000000000-", 0), 0u) << id;
  EXPECT_EQ(payload["hfRepo"], "org/m");
  EXPECT_EQ(payload["revision"], "rev");
  EXPECT_EQ(payload["sourceNodeId"], "node-2");
  EXPECT_EQ(payload["kind"], "models");
  // One answer, given under the id of the single request, has to finish both waiting coroutines.
  EXPECT_TRUE(r.pending().complete(id, std::string("g-new")));
  r.settle();
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(first.get(), "g-new");
  EXPECT_EQ(second.get(), "g-new");
  // An empty channel shows that the second renewal joined the first instead of sending a request
  // of its own.
  EXPECT_FALSE(r.receiver.try_receive());
  EXPECT_EQ(store->current_grant(), "g-new");

  // A grant rejected before the last renewal: the current one, no request.
  auto stale = r.start(store, "g-old");
  r.settle();
  ASSERT_EQ(stale.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(stale.get(), "g-new");
  EXPECT_FALSE(r.receiver.try_receive());
}

TEST(GrantRefresh, RefusalTextIsTheFailure) {
  Renewal r;
  auto store = std::make_shared<PeerGrantStore>("node-2", "registry", std::nullopt, std::nullopt, "g");
  auto done = r.start(store, "g");
  const auto payload = r.next_request();
  // Without a repository and a revision the payload shrinks to three fields; the previous test
  // checks five.
  EXPECT_EQ(payload.size(), 3u);
  EXPECT_TRUE(
      r.pending().complete(payload["requestId"], std::unexpected(std::string("no such grant"))));
  r.settle();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(done.get(), std::unexpected(std::string("no such grant")));
  // A refusal must leave the held grant as it was.
  EXPECT_EQ(store->current_grant(), "g");
}

TEST(GrantRefresh, NoAnswerWithinFifteenSecondsTimesOut) {
  Renewal r;
  auto store = std::make_shared<PeerGrantStore>("node-2", "models", "org/m", "rev", "g");
  auto done = r.start(store, "g");
  // Taking the request first makes sure the renewal is under way before the clock moves; otherwise
  // the advance would not count towards its wait.
  const auto payload = r.next_request();
  // The two advances add up to exactly 15,000 ms, so the test pins both that the wait lasts
  // through 14,999 ms and that it ends at the limit.
  r.clock->advance(14'999ms);
  r.settle();
  // A zero wait only probes the future: timeout here means that the renewal is still pending.
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  r.clock->advance(1ms);
  r.settle();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(done.get(), std::unexpected(std::string("controller timed out refreshing the peer grant")));
  // A late answer finds no entry.
  EXPECT_FALSE(r.pending().complete(payload["requestId"], std::string("late")));
}

}  // namespace
}  // namespace tlvn::transfer
