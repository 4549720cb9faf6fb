// worker:container_event through a real outbound channel.
#include "link/session/container_event.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "link/session/ws_message.hpp"

namespace tlvn::link {
namespace {

// Sends two events through a small outbound channel and checks what comes out for the first: the
// message type, the missing request id, and the payload compared as dumped text, so that key order
// counts too.
TEST(ContainerEvent, GoesOutAsOneEnvelopeWithItsKeysInOrder) {
  boost::asio::io_context io;
  auto [sender, receiver] = make_outbound_channel(io.get_executor(), 4, std::chrono::milliseconds(10));
  relay_container_event(sender, {"node-1", "died", "process-42", "recipe-x"});
  const auto received = receiver.try_receive();
  ASSERT_TRUE(received);
  const auto& message = *received;
  EXPECT_EQ(message.type, "worker:container_event");
  EXPECT_FALSE(message.request_id);
  EXPECT_EQ(message.payload.dump(),
            R"({"nodeId":"node-1","event":"died","containerId":"process-42","containerName":"recipe-x"})");

  // An ended connection loses the event without a word.
  receiver.close();
  // Nothing is asserted after this call: reaching the end of the test is the check.
  relay_container_event(sender, {"node-1", "died", "process-43", "recipe-y"});
}

}  // namespace
}  // namespace tlvn::link
