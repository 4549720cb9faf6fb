// A kept connection's read of its next request against an eviction at a full
// listener, over a loopback socket on a loop the test drives by hand: the
// request's bytes leave the socket only once the connection's slot is busy
// again, so an eviction that comes meanwhile sees them waiting there and
// passes the connection by.
#include <gtest/gtest.h>
#include <poll.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "fake_controller/test_pki.hpp"
#include "gateway/serve/caller_progress.hpp"
#include "gateway/serve/listener_limits.hpp"
#include "gateway/serve/slot_gated_stream.hpp"
#include "support/test_support.hpp"

namespace tlvn::gateway {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kRequest = "GET /v1/models HTTP/1.1\r\nHost: x\r\n\r\n";

// The limits of a listener of one slot that evicts.
ListenerLimits one_slot_limits() {
  ListenerLimits limits;
  limits.max_connections = 1;
  limits.counters = std::make_shared<ListenerCounters>();
  limits.permits = std::make_shared<PermitPool>(1);
  limits.sources = std::make_shared<SourceShares>(1);
  limits.pending = std::make_shared<PendingConnections>();
  return limits;
}

// A listener of one slot, held by a kept connection that waits idle for its
// caller's next request, past the grace after which a newcomer takes it
// first.
struct IdleKeptConnection {
  IdleKeptConnection() {
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    caller.connect(acceptor.local_endpoint());
    stream.emplace(boost::beast::tcp_stream(acceptor.accept()));
    if (auto admitted = admit_connection(limits, "x", asio::ip::make_address("192.0.2.1"))) {
      slot.emplace(std::move(*admitted));
    }
    EXPECT_TRUE(slot);
    EXPECT_TRUE(slot->watch_eviction(stream->next_layer().socket()));
    EXPECT_TRUE(slot->settle());
    stream->gate_reads(*slot);
    slot->idle(std::chrono::steady_clock::now() - PendingConnections::kKeptIdleGrace - 1s);
  }
  // Returns once the caller's bytes wait in the connection's socket.
  void caller_sends() {
    asio::write(caller, asio::buffer(kRequest));
    pollfd readable{.fd = stream->next_layer().socket().native_handle(), .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&readable, 1, -1), 1);
  }
  std::optional<ListenerSlot> newcomer() {
    return admit_connection(limits, "x", asio::ip::make_address("192.0.2.2"));
  }
  std::size_t unread() { return stream->next_layer().socket().available(); }

  asio::io_context io;
  ListenerLimits limits = one_slot_limits();
  tcp::socket caller{io};
  std::optional<SlotGatedStream<boost::beast::tcp_stream>> stream;
  std::optional<ListenerSlot> slot;
  std::array<char, 256> into{};
  std::optional<boost::system::error_code> read_ec;
  std::size_t read_n = 0;
  void start_read() {
    stream->async_read_some(asio::buffer(into), [this](boost::system::error_code ec, std::size_t n) {
      read_ec = ec;
      read_n = n;
    });
  }
};

// When the newcomer comes, relative to the connection's read of its next
// request, whose bytes are in the socket.
enum class NewcomerComes {
  // Before the loop has run the read any further: a plain read takes bytes
  // that are there at once, in its start.
  as_the_read_begins,
  // In the handler of another wait for the same socket (the caller watch of
  // the last relay leaves one): the loop meets the socket ready for both at
  // once, and a plain read takes its bytes there and queues its completion
  // behind that handler.
  in_a_handler_before_the_reads_completion,
};

struct NewcomerCase {
  NewcomerComes when;
  std::string name;
};

void PrintTo(const NewcomerCase& c, std::ostream* out) { *out << c.name; }

class SlotGatedStream : public ::testing::TestWithParam<NewcomerCase> {};

// A read that had taken the bytes would leave the eviction an empty socket
// and an idle slot: the request would be read, then lost with the
// connection.
TEST_P(SlotGatedStream, ARequestInTheSocketKeepsItsIdleConnectionFromANewcomer) {
  IdleKeptConnection kept;
  std::optional<bool> newcomer_admitted;
  if (GetParam().when == NewcomerComes::as_the_read_begins) {
    kept.caller_sends();
    kept.start_read();
    newcomer_admitted = kept.newcomer().has_value();
  } else {
    kept.stream->next_layer().socket().async_wait(asio::socket_base::wait_read, [&](boost::system::error_code ec) {
      EXPECT_FALSE(ec) << ec.message();
      newcomer_admitted = kept.newcomer().has_value();
    });
    kept.start_read();
    kept.io.poll();
    ASSERT_FALSE(newcomer_admitted);
    kept.caller_sends();
  }
  kept.io.run();
  ASSERT_TRUE(newcomer_admitted);
  EXPECT_FALSE(*newcomer_admitted) << "the connection with a request under way was evicted";
  ASSERT_TRUE(kept.read_ec);
  EXPECT_FALSE(*kept.read_ec) << kept.read_ec->message();
  EXPECT_EQ(std::string_view(kept.into.data(), kept.read_n), kRequest);
  EXPECT_FALSE(kept.slot->evicted());
  EXPECT_FALSE(kept.slot->read_needs_busy()) << "busy again: the next reads go straight to the socket";
  EXPECT_EQ(kept.limits.counters->rejected.load(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    KeptConnection, SlotGatedStream,
    ::testing::Values(NewcomerCase{NewcomerComes::as_the_read_begins, "AsTheReadBegins"},
                      NewcomerCase{NewcomerComes::in_a_handler_before_the_reads_completion,
                                   "InAHandlerBeforeTheReadsCompletion"}),
    [](const ::testing::TestParamInfo<NewcomerCase>& info) { return info.param.name; });

// An answer written long ago into the send queue and taken by its caller
// only now: the caller is at work, between the answer's last byte and its
// next request, until it has held the answer for the grace.
TEST(KeptConnectionAnswer, TakenJustNowKeepsTheConnectionForTheGrace) {
  IdleKeptConnection kept;  // idle by its loop's clock since a grace ago and more
  auto& socket = kept.stream->next_layer().socket();
  const std::string answer(4096, 'a');
  asio::write(socket, asio::buffer(answer));
  std::string taken(answer.size(), '\0');
  asio::read(kept.caller, asio::buffer(taken));
  ASSERT_TRUE(testing::eventually([&] { return bytes_not_taken(socket.native_handle()) == 0u; }));

  EXPECT_FALSE(kept.newcomer().has_value()) << "a connection whose caller took its answer just now was taken";
  EXPECT_FALSE(kept.slot->evicted());
  // The socket tells the acknowledgement's age in whole ticks of the
  // kernel's clock: the listener's first look saw it up to a tick short.
  ASSERT_TRUE(testing::eventually([&] {
    const auto since = since_last_acknowledgement(socket.native_handle());
    return since && *since >= PendingConnections::kKeptIdleGrace + 50ms;
  }));
  EXPECT_TRUE(kept.newcomer().has_value()) << "a connection idle for the grace since its answer was taken was kept";
  EXPECT_TRUE(kept.slot->evicted());
}

// A kept connection over TLS 1.3 on a listener of one slot, idle past the
// grace, its read of the next request under way; its caller's session runs
// on the test's thread.
struct IdleTlsKept {
  using Caller = asio::ssl::stream<tcp::socket>;
  using Served = asio::ssl::stream<::tlvn::gateway::SlotGatedStream<boost::beast::tcp_stream>>;

  IdleTlsKept() {
    namespace ssl = asio::ssl;
    const auto server_pem = testing::self_signed("gateway", false);
    server_tls.use_certificate_chain(asio::buffer(server_pem.cert_pem));
    server_tls.use_private_key(asio::buffer(server_pem.key_pem), ssl::context::pem);
    SSL_CTX_set_min_proto_version(server_tls.native_handle(), TLS1_3_VERSION);
    SSL_CTX_set_num_tickets(server_tls.native_handle(), 0);
    caller_tls.set_verify_mode(ssl::verify_none);
    caller.emplace(caller_io, caller_tls);
    caller->next_layer().connect(acceptor.local_endpoint());
    stream.emplace(boost::beast::tcp_stream(acceptor.accept()), server_tls);
    auto admitted = admit_connection(limits, "x", asio::ip::make_address("192.0.2.1"));
    EXPECT_TRUE(admitted);
    slot.emplace(std::move(*admitted));
    EXPECT_TRUE(slot->watch_eviction(socket()));
    EXPECT_TRUE(slot->settle());
    stream->next_layer().gate_reads(*slot, stream->native_handle());
    std::thread caller_handshake([&] { caller->handshake(ssl::stream_base::client); });
    stream->async_handshake(ssl::stream_base::server,
                            [](boost::system::error_code ec) { EXPECT_FALSE(ec) << ec.message(); });
    io.run();
    io.restart();
    caller_handshake.join();

    stream->next_layer().await_request(std::chrono::steady_clock::now() - PendingConnections::kKeptIdleGrace - 1s);
    stream->async_read_some(asio::buffer(into), [&](boost::system::error_code ec, std::size_t) { read_ec = ec; });
    io.poll();
  }

  tcp::socket& socket() { return stream->next_layer().next_layer().socket(); }

  // The caller sends a key update, and the session takes it in.
  void caller_updates_its_keys(int type) {
    ASSERT_EQ(SSL_key_update(caller->native_handle(), type), 1);
    caller->handshake(asio::ssl::stream_base::client);  // sends the key update
    pollfd readable{.fd = socket().native_handle(), .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&readable, 1, -1), 1);
    // The session takes the record in and asks the socket for more.
    while (socket().available() > 0) io.run_one();
    io.poll();
    EXPECT_FALSE(read_ec) << "no request byte came, yet the read ended";
  }

  bool newcomer_admitted() {
    const auto newcomer = admit_connection(limits, "x", asio::ip::make_address("192.0.2.2"));
    io.poll();
    return newcomer.has_value();
  }

  asio::ssl::context server_tls{asio::ssl::context::tls_server};
  asio::ssl::context caller_tls{asio::ssl::context::tls_client};
  asio::io_context io;
  ListenerLimits limits = one_slot_limits();
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  asio::io_context caller_io;
  std::optional<Caller> caller;
  std::optional<Served> stream;
  std::optional<ListenerSlot> slot;
  std::array<char, 256> into{};
  std::optional<boost::system::error_code> read_ec;
};

// A kept connection whose caller sends a record that carries no request
// byte: a key update, with or without asking for one back. The record wins
// the slot back as it comes (a request's first record would), but once the
// session has taken it whole with no request byte out of it, the
// connection waits idle again and a newcomer takes it.
enum class RecordSent { key_update, key_update_requested };

class IdleTlsConnection : public ::testing::TestWithParam<RecordSent> {};

TEST_P(IdleTlsConnection, ARecordWithNoRequestByteLeavesItToANewcomer) {
  IdleTlsKept kept;
  kept.caller_updates_its_keys(GetParam() == RecordSent::key_update ? SSL_KEY_UPDATE_NOT_REQUESTED
                                                                    : SSL_KEY_UPDATE_REQUESTED);
  // The caller took the last bytes sent to it (the handshake's, a key
  // update sent back) a grace ago, as an idle kept connection's caller has.
  ASSERT_TRUE(testing::eventually([&] {
    const auto since = since_last_acknowledgement(kept.socket().native_handle());
    return since && *since >= PendingConnections::kKeptIdleGrace;
  }));
  EXPECT_TRUE(kept.newcomer_admitted()) << "an idle kept connection whose caller sent no request byte was kept";
  EXPECT_TRUE(kept.slot->evicted());
}

// Every segment of the caller's acknowledges, a key update's too: a caller
// that sends one now and then keeps the socket's last acknowledgement
// fresh. When it took its answer is what the first look of the idle spell
// that found all of it taken saw; a newcomer a grace after that look takes
// the connection, however fresh the caller's latest key update.
TEST(IdleTlsConnection, KeyUpdatesNowAndThenDoNotKeepItFromANewcomer) {
  IdleTlsKept kept;
  kept.caller_updates_its_keys(SSL_KEY_UPDATE_NOT_REQUESTED);
  const auto first_look = std::chrono::steady_clock::now();
  // The key update came just before: only a machine that stalled for the
  // grace in between has the newcomer take the connection here.
  if (kept.newcomer_admitted()) GTEST_SKIP() << "the look came a grace after the key update";
  ASSERT_TRUE(testing::eventually(
      [&] { return std::chrono::steady_clock::now() - first_look >= PendingConnections::kKeptIdleGrace + 50ms; }));
  kept.caller_updates_its_keys(SSL_KEY_UPDATE_NOT_REQUESTED);
  EXPECT_TRUE(kept.newcomer_admitted()) << "a caller's key updates kept its idle connection from a newcomer";
  EXPECT_TRUE(kept.slot->evicted());
}

INSTANTIATE_TEST_SUITE_P(KeptConnection, IdleTlsConnection,
                         ::testing::Values(RecordSent::key_update, RecordSent::key_update_requested),
                         [](const ::testing::TestParamInfo<RecordSent>& info) {
                           return info.param == RecordSent::key_update ? std::string("KeyUpdate")
                                                                       : std::string("KeyUpdateAskingForOneBack");
                         });

}  // namespace
}  // namespace tlvn::gateway
