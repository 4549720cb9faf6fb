#pragma once
// One admitted data-gateway connection: the TLS handshake under its limit
// (counted from the accept; the session is made once the caller's first byte
// comes, so a silent connection holds no TLS state), the caller's worker id from its certificate, the socket's traffic class,
// then HTTP/1.1 requests one after the other, each handed to the router.
// A refusal of the gateway's own ends the connection after its answer (its
// slot goes back first, and the caller's close_notify is not awaited), and
// a body read or answer write that moves no byte within `io_progress_timeout`
// ends it at once, as does an answer taken, or a head or body sent, below
// `rate_floor` (a head or body with a 408 first). Until the credentials of a request are accepted, a
// newcomer at a full listener may evict it (its socket is closed on its loop);
// afterwards only while it waits for the caller's next request with nothing
// in flight (the wait is cancelled, and the connection ends with a
// close_notify as a kept connection does).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>

#include "gateway/serve/connection_loops.hpp"
#include "gateway/serve/gateway_context.hpp"
#include "gateway/serve/gateway_tls.hpp"
#include "gateway/serve/listener_limits.hpp"

namespace tlvn::gateway {

// Ends when the connection does, silently; the slot and the place on its
// loop go with it. Runs on that loop, whose thread alone touches the
// connection.
[[nodiscard]] boost::asio::awaitable<void> serve_gateway_tls_connection(
    boost::asio::ip::tcp::socket socket, ListenerSlot slot, LoopLease loop, std::shared_ptr<GatewayTlsConfig> tls,
    std::chrono::milliseconds tls_handshake_timeout, std::chrono::milliseconds header_read_timeout,
    std::chrono::milliseconds io_progress_timeout, RateFloor rate_floor, std::shared_ptr<GatewayContext> context);

}  // namespace tlvn::gateway
