// The waits that spare the loop a look at a socket, over loopback sockets on
// a loop the test drives by hand.
// - The wait a kept engine connection sits in between answers: it ends at
//   the next report that the socket turned readable or closed, a read
//   started behind it takes the bytes that ended it, and a wait nobody ends
//   is freed with its loop.
// - A caller's socket: a wait after a read that left the socket empty
//   starts without a look, and still ends for whatever the read left behind
//   (the caller's end, a reset, bytes past an urgent byte).
#include "gateway/relay/next_readable.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string_view>

#include "gateway/serve/caller_socket_reads.hpp"

namespace tlvn::gateway {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct SocketPair {
  SocketPair() {
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    peer.connect(acceptor.local_endpoint());
    ours = acceptor.accept();
  }
  // Runs the loop a completion at a time, each turn waiting for the next,
  // until `done`; or, when it may not wait, runs what is ready and what the
  // loop hears of in the sockets already: for what must end on what is
  // there.
  template <class Done>
  bool run_until(Done done, bool may_wait = true) {
    for (int i = 0; i < 1000 && !done(); ++i) {
      io.restart();
      if (may_wait) {
        io.run_one();
      } else {
        io.poll();
      }
    }
    return done();
  }
  // Lets the loop hear of what is in the sockets now, with nothing to hand
  // it to.
  void hear() {
    asio::steady_timer held(io, std::chrono::hours(1));
    held.async_wait([](const boost::system::error_code&) {});
    io.restart();
    io.poll();
    held.cancel();
    io.poll();
  }
  asio::io_context io{1};
  tcp::socket peer{io};
  tcp::socket ours{io};
};

TEST(NextReadable, EndsAtTheNextBytesOrCloseAndTheReadBehindItTakesThem) {
  SocketPair pair;
  NextReadableWaits waits(pair.io);
  std::optional<boost::system::error_code> woke;
  waits.wait(pair.ours, [&](const boost::system::error_code& ec) { woke = ec; });
  std::array<char, 16> into{};
  std::optional<std::size_t> read;
  pair.ours.async_read_some(asio::buffer(into), [&](const boost::system::error_code& ec, std::size_t n) {
    EXPECT_FALSE(ec);
    read = n;
  });
  pair.io.poll();
  EXPECT_FALSE(woke) << "nothing came yet";
  EXPECT_FALSE(read);

  asio::write(pair.peer, asio::buffer(std::string_view("abc")));
  ASSERT_TRUE(pair.run_until([&] { return woke && read; }));
  EXPECT_FALSE(*woke);
  EXPECT_EQ(std::string_view(into.data(), *read), "abc");

  // The engine's end of the connection goes: the next wait ends.
  woke.reset();
  waits.wait(pair.ours, [&](const boost::system::error_code& ec) { woke = ec; });
  pair.io.poll();
  EXPECT_FALSE(woke);
  pair.peer.close();
  ASSERT_TRUE(pair.run_until([&] { return woke.has_value(); }));
  EXPECT_FALSE(*woke);
}

TEST(NextReadable, AClosedSocketEndsItsWaitAsAbortedAndALoopThatGoesFreesOneUnended) {
  {
    SocketPair pair;
    NextReadableWaits waits(pair.io);
    std::optional<boost::system::error_code> woke;
    waits.wait(pair.ours, [&](const boost::system::error_code& ec) { woke = ec; });
    pair.ours.close();
    ASSERT_TRUE(pair.run_until([&] { return woke.has_value(); }));
    EXPECT_EQ(*woke, asio::error::operation_aborted);
  }
  // Never ended, never called: the loop's end frees it (the sanitizers'
  // leak check tells).
  bool called = false;
  {
    SocketPair pair;
    NextReadableWaits waits(pair.io);
    waits.wait(pair.ours, [&](const boost::system::error_code&) { called = true; });
    pair.io.poll();
  }
  EXPECT_FALSE(called);
}

TEST(CallerSocketReads, AWaitAfterAReadEndsForWhatTheReadLeftBehind) {
  enum class Behind { nothing, end, reset, urgent };
  for (const auto behind : {Behind::nothing, Behind::end, Behind::reset, Behind::urgent}) {
    // Before the first look that finds the socket empty, and after it.
    for (const bool looked_before : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "behind " << static_cast<int>(behind) << ", looked before "
                                        << looked_before);
      SocketPair pair;
      pair.ours.non_blocking(true);
      CallerSocketReads reads(pair.ours);
      std::array<char, 64> into{};
      std::optional<std::size_t> read;
      boost::system::error_code read_ec;
      const auto read_some = [&] {
        read.reset();
        reads.read_some(asio::buffer(into), [&](const boost::system::error_code& ec, std::size_t n) {
          read_ec = ec;
          read = n;
        });
      };
      if (looked_before) {
        // Finds nothing, then takes what comes, all of it.
        read_some();
        pair.io.poll();
        EXPECT_FALSE(read);
        asio::write(pair.peer, asio::buffer(std::string_view("x")));
        ASSERT_TRUE(pair.run_until([&] { return read.has_value(); }, false));
        EXPECT_EQ(*read, 1u);
      }

      // The request and what the caller does right behind it are in before
      // the read, and the loop has heard of both.
      asio::write(pair.peer, asio::buffer(std::string_view("GET")));
      switch (behind) {
        case Behind::nothing:
          break;
        case Behind::end:
          pair.peer.shutdown(tcp::socket::shutdown_send);
          break;
        case Behind::reset: {
          pair.peer.set_option(asio::socket_base::linger(true, 0));
          pair.peer.close();
          break;
        }
        case Behind::urgent:
          ASSERT_EQ(::send(pair.peer.native_handle(), "!", 1, MSG_OOB), 1);
          asio::write(pair.peer, asio::buffer(std::string_view("more")));
          break;
      }
      pair.hear();
      read_some();
      ASSERT_TRUE(pair.run_until([&] { return read.has_value(); }, false));
      EXPECT_FALSE(read_ec) << read_ec.message();
      EXPECT_EQ(std::string_view(into.data(), *read), "GET");

      std::optional<boost::system::error_code> woke;
      reads.wait_readable([&](const boost::system::error_code& ec) { woke = ec; });
      if (behind != Behind::nothing) {
        ASSERT_TRUE(pair.run_until([&] { return woke.has_value(); }, false)) << "the wait slept through it";
        EXPECT_FALSE(*woke);
        continue;
      }
      pair.io.poll();
      EXPECT_FALSE(woke) << "nothing came";
      asio::write(pair.peer, asio::buffer(std::string_view("next")));
      ASSERT_TRUE(pair.run_until([&] { return woke.has_value(); }, false));
      EXPECT_FALSE(*woke);
      read_some();
      ASSERT_TRUE(pair.run_until([&] { return read.has_value(); }, false));
      EXPECT_EQ(std::string_view(into.data(), *read), "next");
    }
  }
}

// A wait is cancelled with its socket's waits and ends with its socket, as
// asio's own does.
TEST(CallerSocketReads, AWaitEndsAsAbortedWhenTheSocketIsCancelledOrClosed) {
  for (const bool close : {false, true}) {
    SocketPair pair;
    pair.ours.non_blocking(true);
    CallerSocketReads reads(pair.ours);
    std::optional<boost::system::error_code> woke;
    reads.wait_readable([&](const boost::system::error_code& ec) { woke = ec; });
    pair.io.poll();
    EXPECT_FALSE(woke);
    if (close) {
      pair.ours.close();
    } else {
      pair.ours.cancel();
    }
    ASSERT_TRUE(pair.run_until([&] { return woke.has_value(); }, false));
    EXPECT_EQ(*woke, asio::error::operation_aborted);
  }
}

}  // namespace
}  // namespace tlvn::gateway
