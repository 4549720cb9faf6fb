// The layer that lets the controller link's writer gather frames into one
// write: held bytes reach the peer with the next write made without the hold,
// in order, or at the teardown; a WebSocket on top still reads frame by frame.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <string>
#include <vector>

#include "link/session/coalescing_stream.hpp"

namespace tlvn::link {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Layer = CoalescingStream<beast::test::stream>;

// Writes `text` whole through the layer and runs the context until it is done.
void write(asio::io_context& io, Layer& layer, const std::string& text) {
  bool done = false;
  asio::async_write(layer, asio::buffer(text), [&](boost::system::error_code ec, std::size_t n) {
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(n, text.size());
    done = true;
  });
  io.restart();
  io.run();
  ASSERT_TRUE(done);
}

TEST(CoalescingStream, HeldWritesGoOutWithTheNextUnheldOneInOrder) {
  struct Case {
    const char* name;
    std::vector<std::size_t> held;     // sizes written under the hold
    std::size_t last;                  // then one written without it
    std::size_t writes_before_last;    // writes the peer saw before the last
    std::size_t writes_after_last;     // and after it
  };
  const std::vector<Case> cases{
      {"small frames share one write", {100, 5000, 1}, 200, 0, 1},
      {"a frame that would overflow the held bytes sends them first", {10000, 10000}, 10, 1, 2},
      {"a frame larger than the limit is never held", {20000}, 0, 1, 1},
      {"nothing held: a write goes straight through", {}, 300, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    beast::test::stream peer(io);
    Layer layer(io);
    layer.next_layer().connect(peer);
    std::string expected;
    char fill = 'a';
    layer.hold(true);
    for (const auto size : c.held) {
      const std::string text(size, fill++);
      write(io, layer, text);
      expected += text;
    }
    EXPECT_EQ(layer.next_layer().nwrite(), c.writes_before_last);
    layer.hold(false);
    if (c.last != 0) {
      const std::string text(c.last, fill++);
      write(io, layer, text);
      expected += text;
    }
    EXPECT_EQ(layer.held_bytes(), 0u);
    EXPECT_EQ(layer.next_layer().nwrite(), c.writes_after_last);
    EXPECT_EQ(peer.str(), expected);
  }
}

TEST(CoalescingStream, TeardownSendsWhatIsHeldBeforeClosing) {
  asio::io_context io;
  beast::test::stream peer(io);
  Layer layer(io);
  layer.next_layer().connect(peer);
  layer.hold(true);
  write(io, layer, "held");
  EXPECT_EQ(peer.str(), "");
  bool torn_down = false;
  async_teardown(beast::role_type::client, layer, [&](boost::system::error_code ec) {
    EXPECT_FALSE(ec) << ec.message();
    torn_down = true;
  });
  io.restart();
  io.run();
  EXPECT_TRUE(torn_down);
  std::string read(16, '\0');
  boost::system::error_code ec;
  const auto n = peer.read_some(asio::buffer(read), ec);
  EXPECT_EQ(read.substr(0, n), "held");
  peer.read_some(asio::buffer(read), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

// The WebSocket on top: messages written under the hold arrive as messages
// of their own, in order, and the closing handshake still completes.
TEST(CoalescingStream, AWebSocketAboveItReadsHeldMessagesOneByOne) {
  asio::io_context io;
  beast::websocket::stream<Layer> client(io);
  beast::websocket::stream<beast::test::stream> server(io);
  client.next_layer().next_layer().connect(server.next_layer());
  client.async_handshake("localhost", "/", [](boost::system::error_code ec) { EXPECT_FALSE(ec) << ec.message(); });
  server.async_accept([](boost::system::error_code ec) { EXPECT_FALSE(ec) << ec.message(); });
  io.run();

  const std::vector<std::string> messages{"one", std::string(6000, 't'), "three", "four"};
  const auto writes_before = client.next_layer().next_layer().nwrite();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    client.next_layer().hold(i + 1 < messages.size());
    client.async_write(asio::buffer(messages[i]),
                       [](boost::system::error_code ec, std::size_t) { EXPECT_FALSE(ec) << ec.message(); });
    io.restart();
    io.run();
    client.next_layer().hold(false);
  }
  EXPECT_EQ(client.next_layer().next_layer().nwrite() - writes_before, 1u);

  std::vector<std::string> received;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    beast::flat_buffer buffer;
    server.async_read(buffer, [&](boost::system::error_code ec, std::size_t) {
      EXPECT_FALSE(ec) << ec.message();
      received.push_back(beast::buffers_to_string(buffer.data()));
    });
    io.restart();
    io.run();
  }
  EXPECT_EQ(received, messages);

  bool closed = false;
  client.async_close(beast::websocket::close_code::normal, [&](boost::system::error_code ec) {
    EXPECT_FALSE(ec) << ec.message();
    closed = true;
  });
  beast::flat_buffer buffer;
  server.async_read(buffer, [](boost::system::error_code ec, std::size_t) {
    EXPECT_EQ(ec, beast::websocket::error::closed);
  });
  io.restart();
  io.run();
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace tlvn::link
