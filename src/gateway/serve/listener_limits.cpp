#include "gateway/serve/listener_limits.hpp"

#include <bit>

#include "core/log.hpp"
#include "core/settings.hpp"

namespace tlvn::gateway {

namespace {
constexpr log::Logger kListenerLimitsLog{"tolvane_worker::gateway"};
}  // namespace

bool PermitPool::try_acquire() {
  std::size_t n = available_.load();
  while (n > 0) {
    if (available_.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

SourceShares::Key SourceShares::key_of(const boost::asio::ip::address& address) {
  if (address.is_v6()) {
    const auto v6 = address.to_v6();
    if (!v6.is_v4_mapped()) return v6.to_bytes();
  }
  const auto v4 =
      address.is_v4() ? address.to_v4() : boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, v4).to_bytes();
}

std::size_t SourceShares::KeyHash::operator()(const Key& key) const noexcept {
  std::size_t h = 1469598103934665603ull;
  for (const unsigned char b : key) h = (h ^ b) * 1099511628211ull;
  return h;
}

bool SourceShares::try_take(const Key& key) {
  const std::lock_guard lock(mutex_);
  auto& n = held_[key];
  if (n >= share_) {
    if (n == 0) held_.erase(key);
    return false;
  }
  ++n;
  return true;
}

void SourceShares::give_back(const Key& key) {
  const std::lock_guard lock(mutex_);
  const auto it = held_.find(key);
  if (it == held_.end()) return;
  if (it->second <= 1) {
    held_.erase(it);
  } else {
    --it->second;
  }
}

std::size_t SourceShares::held(const boost::asio::ip::address& address) const {
  const std::lock_guard lock(mutex_);
  const auto it = held_.find(key_of(address));
  return it == held_.end() ? 0 : it->second;
}

ListenerSlot::~ListenerSlot() {
  if (counters_) counters_->active.fetch_sub(1);
  // The share before the permit: a freed permit finds its source's count
  // already lowered.
  if (sources_) sources_->give_back(source_);
  if (permits_) permits_->release();
}

std::optional<ListenerSlot> admit_connection(const ListenerLimits& limits, std::string_view listener,
                                             const std::optional<boost::asio::ip::address>& source) {
  // A full pool is reported as such whoever asks; only a source that would
  // take a free permit beyond its share is refused for its share.
  const bool permitted = limits.permits->try_acquire();
  const bool by_source = limits.sources && source;
  const auto key = by_source ? SourceShares::key_of(*source) : SourceShares::Key{};
  if (permitted && (!by_source || limits.sources->try_take(key))) {
    limits.counters->active.fetch_add(1);
    return ListenerSlot(limits.counters, limits.permits, by_source ? limits.sources : nullptr, key);
  }
  if (permitted) limits.permits->release();
  const std::uint64_t n = limits.counters->rejected.fetch_add(1) + 1;
  if (std::has_single_bit(n)) {
    if (!permitted) {
      kListenerLimitsLog.warn("listener saturated; connection rejected",
                              {{"listener", listener},
                               {"rejected_connections", n},
                               {"max_connections", static_cast<std::uint64_t>(limits.max_connections)}});
    } else {
      kListenerLimitsLog.warn("listener source share reached; connection rejected",
                              {{"listener", listener},
                               {"rejected_connections", n},
                               {"max_connections_per_source", static_cast<std::uint64_t>(limits.sources->share())}});
    }
  }
  return std::nullopt;
}

ListenerLimits data_gateway_limits() {
  static const auto counters = std::make_shared<ListenerCounters>();
  static const std::size_t max = static_cast<std::size_t>(data_gateway_max_conns());
  static const auto permits = std::make_shared<PermitPool>(max);
  static const auto sources = std::make_shared<SourceShares>(max);
  ListenerLimits limits;
  limits.max_connections = max;
  limits.counters = counters;
  limits.permits = permits;
  limits.sources = sources;
  return limits;
}

Http1ServerSettings http1_server_builder(std::chrono::milliseconds header_read_timeout) {
  Http1ServerSettings settings;
  settings.header_read_timeout = header_read_timeout;
  return settings;
}

std::expected<boost::asio::ip::tcp::acceptor, std::string> bind_listener_port(const boost::asio::any_io_executor& ex,
                                                                               std::uint16_t port) {
  using tcp = boost::asio::ip::tcp;
  const tcp::endpoint endpoint(tcp::v4(), port);
  const auto fail = [&](const boost::system::error_code& ec) {
    return std::unexpected("bind 0.0.0.0:" + std::to_string(port) + ": " + ec.message());
  };
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail(ec);
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (ec) return fail(ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail(ec);
  acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  return acceptor;
}

}  // namespace tlvn::gateway
