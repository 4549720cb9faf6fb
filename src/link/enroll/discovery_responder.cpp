/*
 * Answers LAN discovery queries with announcements built from the current configuration. A single
 * long-running coroutine reads a configuration, opens a socket for it, reports a status carrying
 * the same generation, and serves datagrams until the next configuration arrives. configure()
 * writes to one channel and waits on the other until that generation, or a later one, is reported.
 * Closing the configuration channel ends the coroutine, and its end closes the status channel,
 * which releases a configure() still waiting.
 */
#include "link/enroll/discovery_responder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <span>

#include "core/log.hpp"
#include "core/race.hpp"
#include "core/use_tuple.hpp"
#include "link/enroll/discovery_datagrams.hpp"
#include "link/enroll/source_rate_limit.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::link {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr log::Logger kDiscoveryRelayLog{"tolvane_worker::discovery_relay"};
// Bounds the whole wait in configure(), not each status change.
constexpr std::chrono::seconds kActivationLimit{2};
// A querier that misses an answer asks again after its own wait; a few
// answers a second per address serve every genuine one. The table remembers
// 1024 addresses.
constexpr unsigned kAnswerBurst = 4;
constexpr std::chrono::milliseconds kAnswerInterval{500};
// With the 1024 addresses named above, this makes four addresses to a set.
constexpr std::size_t kRateLimitSets = 256;

// Closes the status channel when the responder's frame goes (returned or
// aborted), so a handler still waiting learns that nobody will answer.
struct StatusCloser {
  std::shared_ptr<LatestValue<RelayStatus>> status;
  // Being a destructor, it also runs when the coroutine is destroyed while suspended, which no
  // statement at the end of the loop would cover.
  ~StatusCloser() { status->close(); }
};

// This node's own address toward an IPv4 querier: the local address of a UDP
// socket connected to it (connecting a UDP socket sends nothing).
std::optional<std::string> local_address_toward(const udp::endpoint& peer) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // Wildcard address and port 0 leave both choices to the kernel; the connect below then fixes the
  // local address by the route to the peer.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(peer.port());
  to.sin_addr.s_addr = htonl(peer.address().to_v4().to_uint());
  int rc = 0;
  do {
    // A signal can interrupt the call, which says nothing about the route, so it is simply
    // repeated.
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  // A wildcard address would be useless to the querier, so the caller falls back to the configured
  // host.
  if (local.sin_addr.s_addr == htonl(INADDR_ANY)) return std::nullopt;
  return asio::ip::address_v4(ntohl(local.sin_addr.s_addr)).to_string();
}

// Only a host that was detected is replaced by the address facing the querier, which helps on a
// node with several networks. A host that was not detected goes out as configured, and so does a
// detected one when the lookup fails or the querier is not on IPv4.
std::string choose_host(const RelayConfig& cfg, const udp::endpoint& from) {
  if (!cfg.host_detected || !from.address().is_v4()) return cfg.host;
  return local_address_toward(from).value_or(cfg.host);
}

// The Announce for one datagram, or none when it is not ours to answer.
std::optional<std::string> answer_for(const RelayConfig& cfg, std::span<const std::uint8_t> datagram,
                                      const udp::endpoint& from) {
  auto query = deserialize_discovery_query(datagram);
  if (!query || query->cluster != cfg.cluster) return std::nullopt;
  // Chosen before the directed_to check because a directed query may also name this very host.
  std::string host = choose_host(cfg, from);
  if (query->directed_to) {
    const std::string_view d = util::trim(*query->directed_to);
    bool matched = false;
    for (const auto& authority : cfg.directed_authorities) {
      if (util::iequals_ascii(d, util::trim(authority))) {
        matched = true;
        break;
      }
    }
    // A directed query passes if it equals a listed authority or the host about to be announced,
    // ignoring outer whitespace and ASCII case. With host "node1" and the authority "ctl:8443",
    // both " CTL:8443" and "NODE1" are answered, but "node1:8443" is not.
    if (!matched && !util::iequals_ascii(d, util::trim(host))) return std::nullopt;
  }
  Announce a;
  a.cluster = cfg.cluster;
  a.host = std::move(host);
  a.mtls_port = cfg.mtls_port;
  a.spki_pin = cfg.spki_pin;
  // An unknown mode text is announced as Disabled, the most restrictive choice.
  a.enrollment_mode = enrollment_mode_from_wire(cfg.enrollment_mode).value_or(EnrollmentMode::Disabled);
  a.enrollment_expires_at = cfg.enrollment_expires_at;
  auto text = serialize_announce(a);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Takes the channels by value, so the coroutine's frame keeps them alive after the
// DiscoveryResponder is gone.
asio::awaitable<void> responder(std::shared_ptr<LatestValue<RelayConfig>> config,
                                std::shared_ptr<LatestValue<RelayStatus>> status, ClockPtr clock) {
  StatusCloser closer{status};
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::uint8_t> buf(kDiscoveryDatagramMax);
  // Kept across configurations: switching over must not refill every budget.
  SourceRateLimit limit(kRateLimitSets, kAnswerBurst, kAnswerInterval);
  for (;;) {
    auto [cfg, seen] = config->read();
    // Lives for one pass of the outer loop, so the old socket is closed before the next
    // configuration binds, possibly to the same port.
    std::optional<udp::socket> socket;
    if (!cfg.enabled) {
      // Being switched off is a result too: without this write, configure() would wait until its
      // limit.
      status->write({std::nullopt, cfg.generation, false});
    } else {
      socket.emplace(ex);
      boost::system::error_code ec;
      socket->open(udp::v4(), ec);
      if (!ec) socket->bind({asio::ip::address_v4::any(), cfg.discovery_port}, ec);
      if (ec) {
        // Without a socket the serving loop is skipped and the coroutine goes straight to the idle
        // wait.
        socket.reset();
        kDiscoveryRelayLog.warn("LAN discovery relay bind failed",
                                      {{"port", cfg.discovery_port}, {"error", ec.message()}});
        // configure() returns this as a normal status with its error set, not as an unexpected
        // value.
        status->write({ec.message(), cfg.generation, false});
      } else {
        status->write({std::nullopt, cfg.generation, true});
        kDiscoveryRelayLog.info("LAN discovery relay active", {{"port", cfg.discovery_port},
                                                                     {"cluster", cfg.cluster},
                                                                     {"host", cfg.host},
                                                                     {"host_detected", cfg.host_detected}});
      }
    }
    // Serve until the configuration changes or reading fails.
    bool reconfigured = false;
    while (socket && !reconfigured) {
      udp::endpoint from;
      // Index 0 is a configuration change or a closed channel, index 1 a datagram or a read error.
      auto got =
          co_await tlvn::race(config->changed(seen), socket->async_receive_from(asio::buffer(buf), from, use_tuple));
      if (got.index() == 0) {
        if (!std::get<0>(got)) co_return;  // the module is gone
        // Skips the idle wait below, which would otherwise ask for a further change after this
        // one.
        reconfigured = true;
        break;
      }
      auto [ec, n] = std::get<1>(got);
      if (ec) {
        // The socket stays bound, unread, until the next configuration.
        status->write({ec.message(), cfg.generation, false});
        break;
      }
      auto reply = answer_for(cfg, std::span(buf.data(), n), from);
      // The budget is consulted only once there is something to send, so queries for other
      // clusters or malformed datagrams do not use up an address's answers.
      if (reply && limit.allow(from.address(), clock->steady_now())) {
        // The send result is ignored: a lost answer is made good when the querier asks again, and
        // one failed send must not stop the service.
        co_await socket->async_send_to(asio::buffer(*reply), from, use_tuple);
      }
    }
    // Idle (switched off, bind failed or reading failed) until the next one.
    if (!reconfigured && !co_await config->changed(seen)) co_return;
  }
}

}  // namespace

// Starts switched off, with both generations 0. configure() numbers from 1, so this initial status
// cannot be taken for an answer.
DiscoveryResponder::DiscoveryResponder()
    : config_(std::make_shared<LatestValue<RelayConfig>>(RelayConfig{})),
      status_(std::make_shared<LatestValue<RelayStatus>>(RelayStatus{})) {}

DiscoveryResponder::~DiscoveryResponder() { config_->close(); }

// Not a coroutine itself: it copies the channel pointers into the responder's frame, which
// therefore does not refer to this object.
asio::awaitable<void> DiscoveryResponder::run(ClockPtr clock) const {
  return responder(config_, status_, std::move(clock));
}

asio::awaitable<std::expected<RelayStatus, std::string>> DiscoveryResponder::configure(RelayConfig cfg) {
  const std::uint64_t generation = next_generation_.fetch_add(1);
  cfg.generation = generation;
  // Held locally so that, once the configuration is written, the wait no longer touches this
  // object.
  auto status_channel = status_;
  std::uint64_t seen = status_channel->version();
  config_->write(std::move(cfg));

  asio::steady_timer limit(co_await asio::this_coro::executor);
  limit.expires_after(kActivationLimit);
  RelayStatus st;
  for (;;) {
    auto [current, version] = status_channel->read();
    // A later call may overwrite this configuration before the responder reads it. If generations
    // 3 and 4 are written in quick succession, only 4 may be reported; testing for equality would
    // leave the caller of 3 waiting until the timeout.
    if (current.generation >= generation) {
      st = std::move(current);
      break;
    }
    seen = version;
    auto r = co_await tlvn::race(status_channel->changed(seen), limit.async_wait(use_tuple));
    if (r.index() == 1) co_return std::unexpected(std::string("discovery relay activation timed out"));
    // The channel was closed by StatusCloser, so no status will follow.
    if (!std::get<0>(r)) co_return std::unexpected(std::string("discovery relay loop stopped"));
  }
  co_return st;
}

}  // namespace tlvn::link
