/*
 * Answers every HTTP client with one JSON status built from process-wide state. Setters called
 * from other tasks write the mode, the controller count and the mismatch record, and health_body
 * turns them into text at the moment a reply is made. serve_health_endpoint binds the port,
 * accepts clients and starts one detached health_response for each client it admits, with a shared
 * counter bounding how many run. During a handover the accept loop gives up the port, waits until
 * the handover is no longer active, and then binds again.
 */
#include "core/health.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/handover_flags.hpp"
#include "core/log.hpp"
#include "core/race.hpp"
#include "core/use_tuple.hpp"

namespace tlvn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr log::Logger kHealthLog{"tolvane_worker::health"};

struct ProtocolMismatch {
  std::string expected_revision;
  std::string received_revision;
};

// The mode and the count are separate atomics, so a reader may briefly see a new mode with an old
// count. The mismatch needs the lock because its two strings must be read as a pair.
struct HealthState {
  std::mutex lock;
  std::optional<ProtocolMismatch> mismatch;  // under lock
  std::atomic<std::uint8_t> mode{static_cast<std::uint8_t>(HealthMode::Worker)};
  std::atomic<std::uint64_t> controller_count{0};
};

// The function-local static is built on first use, and the language makes that thread-safe, so
// setters may run before the server task starts.
HealthState& state() {
  static HealthState s;
  return s;
}

void set_mode(HealthMode m) { state().mode.store(static_cast<std::uint8_t>(m)); }

// Counts the connections being served; released when the connection task ends.
class ConnectionSlot {
 public:
  // Takes over an increment that the caller has already made; the constructor itself does not add
  // to the count.
  explicit ConnectionSlot(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
  // Moving empties the source pointer, so just the final holder subtracts when the slot passes
  // into the coroutine's frame.
  ConnectionSlot(ConnectionSlot&& other) noexcept : count_(std::move(other.count_)) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (count_) count_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

asio::awaitable<void> health_response(tcp::socket socket, std::chrono::milliseconds timeout, ConnectionSlot slot) {
  // One read of whatever the client sends first; its content, and whether
  // anything arrives before the deadline, does not change the answer. The
  // deadline keeps a silent client from holding its place.
  std::array<char, 1024> buf{};
  // The plain socket has no deadline of its own, unlike the tcp_stream used for the reply, so the
  // read races a timer.
  asio::steady_timer deadline(socket.get_executor());
  deadline.expires_after(timeout);
  co_await tlvn::race(socket.async_read_some(asio::buffer(buf), use_tuple), deadline.async_wait(use_tuple));

  beast::tcp_stream stream(std::move(socket));
  http::response<http::string_body> res{http::status::ok, 11};
  res.set(http::field::content_type, "application/json");
  res.body() = health_body();
  res.set(http::field::content_length, std::to_string(res.body().size()));
  res.set(http::field::connection, "close");
  stream.expires_after(timeout);  // a client that does not read is cut off too
  co_await http::async_write(stream, res, use_tuple);
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.close();
  (void)slot;
}

// Tries each resolved address in turn; the last error, or a resolution error.
asio::awaitable<std::expected<tcp::acceptor, std::string>> bind_listener(std::string bind, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, results] =
      co_await resolver.async_resolve(bind, std::to_string(port), tcp::resolver::numeric_service, use_tuple);
  if (rec) co_return std::unexpected(rec.message());
  // Returned as it stands when resolution succeeds but yields an empty list.
  std::string last_error = "could not resolve to any address";
  for (const auto& entry : results) {
    tcp::acceptor acceptor(ex);
    // Each step below runs only if the previous ones succeeded, so ec still holds the first
    // failure when it is copied into last_error. The failed acceptor closes at the end of its
    // iteration.
    beast::error_code ec;
    acceptor.open(entry.endpoint().protocol(), ec);
    // Lets the port be bound again while connections of an earlier listener linger in TIME_WAIT.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) co_return acceptor;
    last_error = ec.message();
  }
  co_return std::unexpected(last_error);
}

}  // namespace

void set_health_mode_awaiting_enrollment(bool awaiting) {
  if (awaiting) {
    set_mode(HealthMode::AwaitingEnrollment);
    clear_protocol_mismatch();
  } else {
    // A recorded mismatch survives this branch, so health_body goes on reporting "degraded" until
    // clear_protocol_mismatch runs.
    set_mode(HealthMode::Worker);
    state().controller_count.store(0);
  }
}

void set_health_mode_explicit_token_required() {
  set_mode(HealthMode::ExplicitTokenRequired);
  state().controller_count.store(0);
  clear_protocol_mismatch();
}

void set_health_controller_count(std::uint64_t count) { state().controller_count.store(count); }

void record_protocol_mismatch(std::string expected_revision, std::string received_revision) {
  std::lock_guard g(state().lock);
  state().mismatch = ProtocolMismatch{std::move(expected_revision), std::move(received_revision)};
}

void clear_protocol_mismatch() {
  std::lock_guard g(state().lock);
  state().mismatch.reset();
}

HealthMode health_mode() { return static_cast<HealthMode>(state().mode.load()); }

std::string health_body() {
  const HealthMode mode = health_mode();
  {
    std::lock_guard g(state().lock);
    // A mismatch outranks the mode: while one is recorded, the switch below is not reached.
    if (const auto& m = state().mismatch) {
      nlohmann::ordered_json j;
      j["status"] = "degraded";
      j["mode"] = "protocol_mismatch";
      j["expected_revision"] = m->expected_revision;
      j["received_revision"] = m->received_revision;
      // With the replace handler, invalid UTF-8 in a revision string becomes a replacement
      // character; the default handler would throw and the client would get no reply.
      return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
  }
  switch (mode) {
    case HealthMode::AwaitingEnrollment: {
      const std::uint64_t n = state().controller_count.load();
      // Counts of 0 and 1 give the plain body below; a count of 2 adds the detail and
      // "controller_count":2.
      if (n >= 2) {
        return R"({"status":"healthy","mode":"awaiting_enrollment","detail":"ambiguous_controllers","controller_count":)" +
               std::to_string(n) + "}";
      }
      return R"({"status":"healthy","mode":"awaiting_enrollment"})";
    }
    case HealthMode::ExplicitTokenRequired:
      return R"({"status":"healthy","mode":"awaiting_enrollment","detail":"explicit_token_required"})";
    case HealthMode::Worker:
      break;
  }
  return R"({"status":"healthy","mode":"worker"})";
}

asio::awaitable<void> serve_health_endpoint(std::string bind, std::uint16_t port, bool is_replacement,
                                            HealthServerLimits limits,
                                            std::function<void(std::uint16_t)> on_listening) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  // Shared ownership, because detached responses may still be running, and will still subtract,
  // after this coroutine's frame is gone.
  auto active = std::make_shared<std::atomic<std::size_t>>(0);
  // Once the port has been given up, a failed bind is expected for a while, as the replacement may
  // still hold it. From then on this process retries as a replacement does.
  bool rebinding_after_yield = false;
  for (;;) {
    std::optional<tcp::acceptor> acceptor;
    for (;;) {
      auto bound = co_await bind_listener(bind, port);
      if (bound) {
        acceptor.emplace(std::move(*bound));
        break;
      }
      if (!is_replacement && !rebinding_after_yield) {
        kHealthLog.warn("health port unavailable, endpoint disabled",
                        {{"bind", bind}, {"port", port}, {"error", bound.error()}});
        co_return;
      }
      kHealthLog.warn("health port unavailable during handover, retrying",
                      {{"bind", bind}, {"port", port}, {"error", bound.error()}});
      timer.expires_after(std::chrono::seconds(1));
      co_await timer.async_wait(use_tuple);
    }
    kHealthLog.info("health endpoint listening", {{"bind", bind}, {"port", port}});
    // Runs again after each rebind, and with port 0 the reported number can then differ.
    if (on_listening) on_listening(acceptor->local_endpoint().port());

    std::chrono::milliseconds backoff{50};
    for (;;) {
      auto next =
          co_await tlvn::race(acceptor->async_accept(use_tuple), wait_until_flag([] { return handover_link_parked(); }));
      if (next.index() == 1) break;  // the old generation gives its port to the replacement
      auto [ec, socket] = std::get<0>(std::move(next));
      // A cancelled accept ends the task; other accept errors back off and try again.
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        kHealthLog.warn("health accept error, backing off", {{"backoff", backoff}, {"error", ec.message()}});
        timer.expires_after(backoff);
        co_await timer.async_wait(use_tuple);
        // Repeated errors wait 50, 100, 200, 400, 800, 1600 and 3200 ms, then 5 s each time. A
        // successful accept starts again at 50.
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(5));
        continue;
      }
      backoff = std::chrono::milliseconds(50);
      // Beyond the bound a client is closed at once rather than queued, so a
      // flood of idle connections cannot use up the process's descriptors.
      if (active->fetch_add(1) >= limits.max_connections) {
        // fetch_add returned the count before this client: with a limit of 64, the 64th sees 63
        // and is served, the 65th sees 64 and is refused. A refused client gets no ConnectionSlot,
        // so its increment is undone by hand.
        active->fetch_sub(1);
        beast::error_code ignored;
        socket.close(ignored);
        continue;
      }
      asio::co_spawn(ex, health_response(std::move(socket), limits.io_timeout, ConnectionSlot(active)), asio::detached);
    }
    kHealthLog.info("health endpoint yielded to handover replacement", {{"bind", bind}, {"port", port}});
    // Closes the listener and frees the port. This must come before the wait, or the replacement
    // could not bind for as long as the handover lasts.
    acceptor.reset();
    // Clearing the active flag also clears the parked flag, so the next accept loop does not break
    // out at once.
    co_await wait_until_flag([] { return !handover_active(); });
    rebinding_after_yield = true;
  }
}

}  // namespace tlvn
