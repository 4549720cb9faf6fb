#include "modules/discovery_relay/discovery_relay_module.hpp"
#include "core/race.hpp"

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
#include <limits>

#include "core/log.hpp"
#include "link/commands/module_context.hpp"
#include "link/enroll/discovery_datagrams.hpp"
#include "modules/discovery_relay/source_rate_limit.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::modules {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr log::Logger kDiscoveryRelayModuleLog{"tolvane_worker::discovery_relay"};
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kActivationLimit{2};
// A querier that misses an answer asks again after its own wait; a few
// answers a second per address serve every genuine one. The table remembers
// 1024 addresses.
constexpr unsigned kAnswerBurst = 4;
constexpr std::chrono::milliseconds kAnswerInterval{500};
constexpr std::size_t kRateLimitSets = 256;

std::string missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string mistyped(std::string_view key, std::string_view want) {
  return "invalid type for field `" + std::string(key) + "`: expected " + std::string(want);
}

std::expected<bool, std::string> get_bool(const link::Json& p, std::string_view key) {
  auto it = p.find(key);
  if (it == p.end()) return std::unexpected(missing(key));
  if (!it->is_boolean()) return std::unexpected(mistyped(key, "a boolean"));
  return it->get<bool>();
}

std::expected<std::string, std::string> get_string(const link::Json& p, std::string_view key) {
  auto it = p.find(key);
  if (it == p.end()) return std::unexpected(missing(key));
  if (!it->is_string()) return std::unexpected(mistyped(key, "a string"));
  return it->get<std::string>();
}

std::expected<std::uint16_t, std::string> get_port(const link::Json& p, std::string_view key) {
  auto it = p.find(key);
  if (it == p.end()) return std::unexpected(missing(key));
  const bool whole = it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0);
  if (!whole || it->get<std::uint64_t>() > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(mistyped(key, "an integer from 0 to 65535"));
  }
  return static_cast<std::uint16_t>(it->get<std::uint64_t>());
}

// Closes the status channel when the responder's frame goes (returned or
// aborted), so a handler still waiting learns that nobody will answer.
struct StatusCloser {
  std::shared_ptr<LatestValue<RelayStatus>> status;
  ~StatusCloser() { status->close(); }
};

// This node's own address toward an IPv4 querier: the local address of a UDP
// socket connected to it (connecting a UDP socket sends nothing).
std::optional<std::string> local_address_toward(const udp::endpoint& peer) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(peer.port());
  to.sin_addr.s_addr = htonl(peer.address().to_v4().to_uint());
  int rc = 0;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  if (local.sin_addr.s_addr == htonl(INADDR_ANY)) return std::nullopt;
  return asio::ip::address_v4(ntohl(local.sin_addr.s_addr)).to_string();
}

std::string choose_host(const RelayConfig& cfg, const udp::endpoint& from) {
  if (!cfg.host_detected || !from.address().is_v4()) return cfg.host;
  return local_address_toward(from).value_or(cfg.host);
}

// The Announce for one datagram, or none when it is not ours to answer.
std::optional<std::string> answer_for(const RelayConfig& cfg, std::span<const std::uint8_t> datagram,
                                      const udp::endpoint& from) {
  auto query = link::deserialize_discovery_query(datagram);
  if (!query || query->cluster != cfg.cluster) return std::nullopt;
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
    if (!matched && !util::iequals_ascii(d, util::trim(host))) return std::nullopt;
  }
  link::Announce a;
  a.cluster = cfg.cluster;
  a.host = std::move(host);
  a.mtls_port = cfg.mtls_port;
  a.spki_pin = cfg.spki_pin;
  a.enrollment_mode = link::enrollment_mode_from_wire(cfg.enrollment_mode).value_or(link::EnrollmentMode::Disabled);
  a.enrollment_expires_at = cfg.enrollment_expires_at;
  auto text = link::serialize_announce(a);
  if (!text) return std::nullopt;
  return std::move(*text);
}

asio::awaitable<void> responder(std::shared_ptr<LatestValue<RelayConfig>> config,
                                std::shared_ptr<LatestValue<RelayStatus>> status, link::LinkClockPtr clock) {
  StatusCloser closer{status};
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::uint8_t> buf(link::kDiscoveryDatagramMax);
  // Kept across configurations: switching over must not refill every budget.
  SourceRateLimit limit(kRateLimitSets, kAnswerBurst, kAnswerInterval);
  for (;;) {
    auto [cfg, seen] = config->read();
    std::optional<udp::socket> socket;
    if (!cfg.enabled) {
      status->write({std::nullopt, cfg.generation, false});
    } else {
      socket.emplace(ex);
      boost::system::error_code ec;
      socket->open(udp::v4(), ec);
      if (!ec) socket->bind({asio::ip::address_v4::any(), cfg.discovery_port}, ec);
      if (ec) {
        socket.reset();
        kDiscoveryRelayModuleLog.warn("LAN discovery relay bind failed",
                                      {{"port", cfg.discovery_port}, {"error", ec.message()}});
        status->write({ec.message(), cfg.generation, false});
      } else {
        status->write({std::nullopt, cfg.generation, true});
        kDiscoveryRelayModuleLog.info("LAN discovery relay active", {{"port", cfg.discovery_port},
                                                                     {"cluster", cfg.cluster},
                                                                     {"host", cfg.host},
                                                                     {"host_detected", cfg.host_detected}});
      }
    }
    // Serve until the configuration changes or reading fails.
    bool reconfigured = false;
    while (socket && !reconfigured) {
      udp::endpoint from;
      auto got = co_await tlvn::race(config->changed(seen), socket->async_receive_from(asio::buffer(buf), from, use_tuple));
      if (got.index() == 0) {
        if (!std::get<0>(got)) co_return;  // the module is gone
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
      if (reply && limit.allow(from.address(), clock->steady_now())) {
        co_await socket->async_send_to(asio::buffer(*reply), from, use_tuple);
      }
    }
    // Idle (switched off, bind failed or reading failed) until the next one.
    if (!reconfigured && !co_await config->changed(seen)) co_return;
  }
}

}  // namespace

std::expected<RelayConfig, std::string> parse_lan_discovery_config(const link::Json& p) {
  if (!p.is_object()) return std::unexpected("invalid type: expected a JSON object");
  RelayConfig c;
  auto enabled = get_bool(p, "enabled");
  if (!enabled) return std::unexpected(enabled.error());
  auto cluster = get_string(p, "cluster");
  if (!cluster) return std::unexpected(cluster.error());
  auto host = get_string(p, "host");
  if (!host) return std::unexpected(host.error());
  auto detected = get_bool(p, "hostDetected");
  if (!detected) return std::unexpected(detected.error());
  auto mtls = get_port(p, "mtlsPort");
  if (!mtls) return std::unexpected(mtls.error());
  auto pin = get_string(p, "spkiPin");
  if (!pin) return std::unexpected(pin.error());
  auto mode = get_string(p, "enrollmentMode");
  if (!mode) return std::unexpected(mode.error());
  if (auto it = p.find("enrollmentExpiresAt"); it != p.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(mistyped("enrollmentExpiresAt", "a string or null"));
    c.enrollment_expires_at = it->get<std::string>();
  }
  auto it = p.find("directedAuthorities");
  if (it == p.end()) return std::unexpected(missing("directedAuthorities"));
  if (!it->is_array()) return std::unexpected(mistyped("directedAuthorities", "an array of strings"));
  for (const auto& a : *it) {
    if (!a.is_string()) return std::unexpected(mistyped("directedAuthorities", "an array of strings"));
    c.directed_authorities.push_back(a.get<std::string>());
  }
  auto port = get_port(p, "discoveryPort");
  if (!port) return std::unexpected(port.error());
  c.enabled = *enabled;
  c.cluster = std::move(*cluster);
  c.host = std::move(*host);
  c.host_detected = *detected;
  c.mtls_port = *mtls;
  c.spki_pin = std::move(*pin);
  c.enrollment_mode = std::move(*mode);
  c.discovery_port = *port;

  if (util::trim(c.cluster).empty() || c.cluster.size() > 64)
    return std::unexpected("cluster must contain 1..64 characters");
  if (c.discovery_port == 0 || c.mtls_port == 0) return std::unexpected("ports must be non-zero");
  if (c.enabled && (util::trim(c.host).empty() || util::trim(c.spki_pin).empty())) {
    return std::unexpected("enabled discovery requires host and spkiPin");
  }
  if (c.enrollment_mode != "disabled" && c.enrollment_mode != "approval" && c.enrollment_mode != "automatic") {
    return std::unexpected("invalid enrollmentMode");
  }
  if (c.enabled && c.enrollment_mode == "disabled") {
    return std::unexpected("discovery cannot be enabled in token-only mode");
  }
  return c;
}

DiscoveryRelayModule::DiscoveryRelayModule(std::optional<asio::any_io_executor> executor, link::LinkClockPtr clock)
    : executor_(std::move(executor)),
      clock_(std::move(clock)),
      config_(std::make_shared<LatestValue<RelayConfig>>(RelayConfig{})),
      status_(std::make_shared<LatestValue<RelayStatus>>(RelayStatus{})) {}

DiscoveryRelayModule::~DiscoveryRelayModule() { config_->close(); }

asio::awaitable<link::ModuleResult> DiscoveryRelayModule::handle(std::string kind, link::Json payload,
                                                                 std::shared_ptr<const link::ModuleContext>) {
  if (kind != kCommands[0]) co_return std::unexpected(link::ModuleError::bad_payload("unsupported command: " + kind));
  auto parsed = parse_lan_discovery_config(payload);
  if (!parsed) co_return std::unexpected(link::ModuleError::bad_payload(parsed.error()));
  RelayConfig cfg = std::move(*parsed);
  const std::uint64_t generation = next_generation_.fetch_add(1);
  cfg.generation = generation;
  const bool enabled = cfg.enabled;
  const std::uint16_t port = cfg.discovery_port;

  auto status_channel = status_;
  std::uint64_t seen = status_channel->version();
  config_->write(std::move(cfg));

  asio::steady_timer limit(co_await asio::this_coro::executor);
  limit.expires_after(kActivationLimit);
  RelayStatus st;
  for (;;) {
    auto [current, version] = status_channel->read();
    if (current.generation >= generation) {
      st = std::move(current);
      break;
    }
    seen = version;
    auto r = co_await tlvn::race(status_channel->changed(seen), limit.async_wait(use_tuple));
    if (r.index() == 1) co_return std::unexpected(link::ModuleError::other("discovery relay activation timed out"));
    if (!std::get<0>(r)) co_return std::unexpected(link::ModuleError::other("discovery relay loop stopped"));
  }
  link::Json data = link::Json::object();
  data["enabled"] = enabled;
  data["discoveryPort"] = port;
  data["active"] = st.active;
  data["error"] = st.error ? link::Json(*st.error) : link::Json(nullptr);
  co_return data;
}

std::vector<link::TaskHandle> DiscoveryRelayModule::start(std::shared_ptr<const link::ModuleContext> ctx) {
  asio::any_io_executor ex = executor_ ? *executor_ : ctx->executor;
  link::LinkClockPtr clock = clock_ ? clock_ : ctx ? ctx->clock : link::system_link_clock();
  std::vector<link::TaskHandle> tasks;
  tasks.push_back(link::TaskHandle::spawn(ex, responder(config_, status_, std::move(clock)), "discovery relay"));
  return tasks;
}

link::ModuleStatus DiscoveryRelayModule::status(const link::ModuleContext&) const {
  return {kName, true, "host-network UDP responder controlled by the controller"};
}

}  // namespace tlvn::modules
