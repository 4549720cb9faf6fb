#pragma once
// One admitted model-transfer connection: plain HTTP/1.1 requests one after
// the other, each head read within its limit, the probe path answered at
// once and everything else handed to the peer file route. Ends silently
// (evicted by a newcomer before a request's grant was accepted included),
// after a refusal or the probe's answer, or when an answer makes no progress
// within `io_progress_timeout` or is taken below `rate_floor` over that
// limit. Once a grant was accepted, a newcomer at a
// full listener may evict it only while it waits for the caller's next
// request with nothing in flight: it then closes as a kept connection does. The socket belongs to the loop of `loop`,
// and the task runs there.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>

#include "gateway/serve/connection_loops.hpp"
#include "gateway/serve/listener_limits.hpp"
#include "transfer/serve/peer_serve_context.hpp"

namespace tlvn::transfer {

[[nodiscard]] boost::asio::awaitable<void> serve_model_transfer_connection(
    boost::asio::ip::tcp::socket socket, gateway::ListenerSlot slot, gateway::LoopLease loop,
    std::chrono::milliseconds header_read_timeout,
    std::chrono::milliseconds io_progress_timeout, gateway::RateFloor rate_floor,
    std::shared_ptr<PeerServeContext> context);

}  // namespace tlvn::transfer
