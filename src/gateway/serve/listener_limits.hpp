#pragma once
// Connection admission for the node's listeners (data gateway, model
// transfer): a fixed pool of permits taken without waiting, counters of the
// admitted and refused connections, and the two time limits a connection
// task applies. The pool and counters of a listener are made once per process
// and shared by every restart of its task.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tlvn::gateway {

struct ListenerCounters {
  std::atomic<std::uint64_t> active{0};    // connections admitted now
  std::atomic<std::uint64_t> rejected{0};  // refusals since the process started
};

// A counting semaphore with only a non-waiting acquire.
class PermitPool {
 public:
  explicit PermitPool(std::size_t permits) : available_(permits) {}
  [[nodiscard]] bool try_acquire();
  void release() { available_.fetch_add(1); }
  [[nodiscard]] std::size_t available() const { return available_.load(); }

 private:
  std::atomic<std::size_t> available_;
};

struct ListenerLimits {
  std::size_t max_connections = 0;
  std::shared_ptr<ListenerCounters> counters;
  std::shared_ptr<PermitPool> permits;
  std::chrono::milliseconds tls_handshake_timeout{10'000};
  std::chrono::milliseconds header_read_timeout{15'000};
};

// One admitted connection: gives back its place (active count first, then
// the permit) when it goes.
class ListenerSlot {
 public:
  ListenerSlot(std::shared_ptr<ListenerCounters> counters, std::shared_ptr<PermitPool> permits)
      : counters_(std::move(counters)), permits_(std::move(permits)) {}
  ListenerSlot(ListenerSlot&&) noexcept = default;
  ListenerSlot& operator=(ListenerSlot&&) = delete;
  ListenerSlot(const ListenerSlot&) = delete;
  ListenerSlot& operator=(const ListenerSlot&) = delete;
  ~ListenerSlot();

 private:
  std::shared_ptr<ListenerCounters> counters_;
  std::shared_ptr<PermitPool> permits_;
};

// A slot, or nothing when every permit is taken; the refusal is counted and
// logged (warn "listener saturated; connection rejected") when the running
// count of refusals is a power of two, so a flood writes few lines.
[[nodiscard]] std::optional<ListenerSlot> admit_connection(const ListenerLimits& limits, std::string_view listener);

// The data gateway's limits: TLVN_DATA_GATEWAY_MAX_CONNS permits, 10 s for
// the TLS handshake, 15 s for each request head.
[[nodiscard]] ListenerLimits data_gateway_limits();

// How the connection tasks run HTTP/1.1: keep-alive on, each request head
// read within `header_read_timeout` and at most `header_limit` bytes.
struct Http1ServerSettings {
  std::chrono::milliseconds header_read_timeout{15'000};
  std::uint32_t header_limit = 64 * 1024;
  bool keep_alive = true;
};
[[nodiscard]] Http1ServerSettings http1_server_builder(std::chrono::milliseconds header_read_timeout);

// A listening socket on 0.0.0.0:port (address reuse on, the system's
// backlog); the error text names the address.
[[nodiscard]] std::expected<boost::asio::ip::tcp::acceptor, std::string> bind_listener_port(
    const boost::asio::any_io_executor& ex, std::uint16_t port);

}  // namespace tlvn::gateway
