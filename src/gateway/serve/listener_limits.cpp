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

ListenerSlot::~ListenerSlot() {
  if (counters_) counters_->active.fetch_sub(1);
  if (permits_) permits_->release();
}

std::optional<ListenerSlot> admit_connection(const ListenerLimits& limits, std::string_view listener) {
  if (limits.permits->try_acquire()) {
    limits.counters->active.fetch_add(1);
    return ListenerSlot(limits.counters, limits.permits);
  }
  const std::uint64_t n = limits.counters->rejected.fetch_add(1) + 1;
  if (std::has_single_bit(n)) {
    kListenerLimitsLog.warn("listener saturated; connection rejected",
                            {{"listener", listener},
                             {"rejected_connections", n},
                             {"max_connections", static_cast<std::uint64_t>(limits.max_connections)}});
  }
  return std::nullopt;
}

ListenerLimits data_gateway_limits() {
  static const auto counters = std::make_shared<ListenerCounters>();
  static const std::size_t max = static_cast<std::size_t>(data_gateway_max_conns());
  static const auto permits = std::make_shared<PermitPool>(max);
  ListenerLimits limits;
  limits.max_connections = max;
  limits.counters = counters;
  limits.permits = permits;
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
