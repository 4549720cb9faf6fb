// The wait a kept engine connection sits in between answers, over loopback
// sockets on a loop the test drives by hand: it ends at the next report that
// the socket turned readable or closed, a read started behind it takes the
// bytes that ended it, and a wait nobody ends is freed with its loop.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string_view>

#include "gateway/relay/next_readable.hpp"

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
  // until `done`.
  template <class Done>
  bool run_until(Done done) {
    for (int i = 0; i < 1000 && !done(); ++i) {
      io.restart();
      io.run_one();
    }
    return done();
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

}  // namespace
}  // namespace tlvn::gateway
