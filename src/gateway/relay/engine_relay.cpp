// The relay from the data gateway to an inference engine on this node: the
// request goes out over plain HTTP with its body passed on as it arrives, the
// answer comes back with its body streamed (see the connection's writer).
// A relay holds at most one piece of the body at a time, so memory stays
// flat however many callers send large bodies to a slow engine.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <chrono>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/log.hpp"
#include "core/open_file_limit.hpp"
#include "core/settings.hpp"
#include "core/use_tuple.hpp"
#include "engine/inference_traffic_gate.hpp"
#include "gateway/relay/gateway_http.hpp"
#include "gateway/relay/next_readable.hpp"
#include "gateway/serve/data_gateway_listener.hpp"
#include "util/text.hpp"

namespace tlvn::gateway {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
constexpr log::Logger kRelayLog{"tolvane_worker::gateway"};
constexpr std::size_t kEngineHeadBytes = 8 * 1024;
// The room an exchange keeps for the blocks it makes (a request held whole,
// the caller's answer head with the body's first piece).
constexpr std::size_t kKeptBlockBytes = 16 * 1024;
// The piece of a request body a relay holds; a body that fits in one goes to
// the engine with its length, as a complete body.
constexpr std::size_t kRelayPieceBytes = 64 * 1024;
using tcp = asio::ip::tcp;

constexpr std::array<std::string_view, 9> kHopByHopHeaders{
    "connection",       "keep-alive", "proxy-authenticate", "proxy-authorization",
    "proxy-connection", "te",         "trailers",           "transfer-encoding",
    "upgrade"};

// Names compared in any letter case, so that no header is copied to be
// lower-cased on every request.
bool is_one_of(std::string_view name, const auto& lower_names) {
  return std::any_of(std::begin(lower_names), std::end(lower_names),
                     [&](std::string_view lower) { return util::iequals_ascii(name, lower); });
}

// A field Beast knows (its parser names it by code, in any letter case) is
// told by its code, with no text compared; only a name it does not know is
// compared as text.
bool is_hop_by_hop(http::field known, std::string_view name) {
  switch (known) {
    case http::field::connection:
    case http::field::keep_alive:
    case http::field::proxy_authenticate:
    case http::field::proxy_authorization:
    case http::field::proxy_connection:
    case http::field::te:
    case http::field::transfer_encoding:
    case http::field::upgrade:
      return true;
    case http::field::unknown:
      return is_one_of(name, kHopByHopHeaders);
    default:
      return false;
  }
}

// The caller's fields the relay sets itself or never passes on; all are
// names Beast knows.
bool never_forwarded(http::field known) {
  return known == http::field::host || known == http::field::authorization || known == http::field::content_length ||
         known == http::field::accept_encoding || known == http::field::expect;
}

// The URL's authority for a host text: an IPv6 literal goes in brackets.
std::string engine_authority(const std::string& host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos && !host.starts_with('[');
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string strip_brackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

std::size_t engine_idle_budget(std::uint64_t open_file_limit) {
  // Every caller the listeners admit holds two descriptors (its own
  // connection and its relay's to the engine, or the file a transfer
  // sends), and the process's own files, sockets and pipes take the
  // reserve.
  constexpr std::uint64_t kMostIdle = 32768;
  const std::uint64_t reserved = 2 * (data_gateway_max_conns() + model_transfer_max_conns()) + kOpenFileReserve;
  if (open_file_limit <= reserved) return 0;
  return static_cast<std::size_t>(std::min((open_file_limit - reserved) / 2, kMostIdle));
}

namespace {

// Idle keep-alive connections to the engines, kept per I/O context (each
// data-gateway connection loop has its own): a small request then costs no
// connect and no handshake of TCP's, and a relay takes a connection that is
// already registered with its own loop. A quiet loop with none takes one
// another loop keeps and moves it over, so that callers one after the other
// ride one engine connection whichever loops serve them. A busy loop (one
// that gave a connection back lately) connects instead: moving a socket
// costs a lookup of its address, two changes of poll registration and a
// lock over every loop's pool, and under load the loops would pass their
// connections to and fro on every few requests; connecting once lets each
// busy loop keep as many as it serves at a time. A service of the context,
// so the sockets go with it. Taken and given back once per relay, under a
// lock held for a few instructions.
//
// A connection given back may be taken again at once, and is watched while
// it waits: an engine has nothing to say on a connection between answers,
// so any byte or end that comes on it closes it, and it is never handed
// out. Bytes are more than an answer stated (or an answer nobody asked
// for), and the engine that sent them is distrusted: none of its
// connections is kept for kEngineDistrust of the gateway's clock, and each
// of its relays connects afresh. The watch sees what comes once it began;
// the look at a connection when it is taken sees what came before (bytes
// or an end that the loop heard of before the connection was given back,
// and what the loop has not yet heard of). What no watch can see is a whole
// answer that comes after a connection was taken and before the real
// answer: it reaches that one caller, and the real answer after it, in the
// buffer behind it or on the connection once it waits again, gets the
// engine distrusted.
class EngineConnectionPool final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  // The limit is read as the loop starts, so that no relay pays a system
  // call for it.
  explicit EngineConnectionPool(asio::execution_context& context)
      : service(context), budget_(engine_idle_budget(tlvn::open_file_limit())), waits_(context) {
    auto& all = all_pools();
    std::lock_guard lock(all.mutex);
    all.pools.push_back(this);
    all.count.store(all.pools.size(), std::memory_order_relaxed);
  }
  ~EngineConnectionPool() override { unlist(); }

  // An exchange of this loop with no connection, for `host` and `port`.
  std::unique_ptr<EngineExchange> fresh(const std::string& host, std::uint16_t port, const asio::any_io_executor& ex) {
    std::unique_ptr<EngineExchange> made;
    {
      std::lock_guard lock(mutex_);
      if (!spare_.empty()) {
        made = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    if (!made) made = std::make_unique<EngineExchange>(ex);
    made->host = host;
    made->port = port;
    return made;
  }

  // An exchange whose idle connection to the engine is still clean: not
  // closed by the engine, no stray bytes waiting. Its executor is `ex`.
  // None for an engine that is distrusted.
  std::unique_ptr<EngineExchange> take(const std::string& host, std::uint16_t port, const asio::any_io_executor& ex) {
    const auto now = clock_now();
    if (distrusted(host, port, now)) return nullptr;
    for (;;) {
      std::vector<Speaker> spoke;
      std::optional<Idle> found = take_idle(host, port, now, spoke);
      const bool watched = found.has_value();
      if (!found && !busy()) found = take_from_another(host, port, ex, now, spoke);
      distrust_speakers(spoke);
      if (!found) return nullptr;
      // What came before the watch saw it is seen here. A watch under way
      // is left to end by itself (woke() finds no connection of its number):
      // the answer's read then waits behind it, where alone it would first
      // try the socket, and before the engine has answered find nothing.
      const auto state = idle_state(found->socket);
      if (state == IdleState::spoke) {
        distrust(host, port, "while idle");
        return nullptr;
      }
      if (state != IdleState::quiet) continue;
      auto exchange = fresh(host, port, ex);
      exchange->stream.socket() = std::move(found->socket);
      exchange->behind_watch = watched;
      return exchange;
    }
  }

  // The clock the sweep of idle connections waits on and the distrust is
  // measured on: the gateway's.
  void use_clock(const ClockPtr& clock) {
    if (clock_ != clock) clock_ = clock;
  }

  // Keeps the exchange's connection for the next relay, watched while it
  // waits; the exchange itself waits among the spares.
  void give(std::unique_ptr<EngineExchange> exchange) {
    const auto now = clock_now();
    if (distrusted(exchange->host, exchange->port, now)) {
      spare(std::move(exchange));
      return;
    }
    Idle idle{std::move(exchange->stream.socket()), std::move(exchange->host), exchange->port, now, 0};
    const auto executor = exchange->stream.get_executor();
    spare(std::move(exchange));
    std::optional<Idle> oldest;  // closed outside the lock
    bool start_sweep = false;
    {
      std::lock_guard lock(mutex_);
      if (shut_) return;
      last_given_ = idle.since;
      const auto limit = idle_limit();
      // A process with no descriptors to spare keeps none.
      if (limit == 0) return;
      // The one idle longest goes when the pool is full or when it has aged
      // past reuse: it would otherwise sit until the engine closes it.
      if (!ready_.empty() && (ready_.size() >= limit || idle.since - ready_.front().since >= kMaxIdleAge)) {
        oldest = std::move(ready_.front());
        ready_.pop_front();
      }
      idle.id = ++last_id_;
      ready_.push_back(std::move(idle));
      watch(ready_.back());
      start_sweep = !sweeping_;
      sweeping_ = true;
    }
    if (start_sweep) {
      auto sweeping = sweep(clock_ ? clock_ : real_clock());
      asio::co_spawn(executor, std::move(sweeping), asio::detached);
    }
    if (oldest && spoke_while_idle(*oldest)) distrust(oldest->host, oldest->port, "while idle");
  }

  // Keeps an exchange whose connection is of no more use, without it.
  void spare(std::unique_ptr<EngineExchange> exchange) {
    beast::error_code ignored;
    exchange->stream.socket().close(ignored);
    exchange->renew();
    std::lock_guard lock(mutex_);
    if (shut_ || spare_.size() >= kMaxSpare) return;
    spare_.push_back(std::move(exchange));
  }

  // The engine at `host` and `port` sent bytes outside an answer (`where`):
  // none of its connections is kept until kEngineDistrust has passed on the
  // gateway's clock. Told once, when the distrust begins.
  void distrust(const std::string& host, std::uint16_t port, std::string_view where) {
    const auto until = clock_now() + kEngineDistrust;
    auto& all = all_pools();
    {
      std::lock_guard lock(all.mutex);
      const auto it = std::find_if(all.distrusted.begin(), all.distrusted.end(),
                                   [&](const Distrusted& d) { return d.port == port && d.host == host; });
      if (it != all.distrusted.end()) {
        const bool told = it->until > until - kEngineDistrust;
        it->until = until;
        if (told) return;
      } else {
        all.distrusted.push_back({host, port, until});
        all.distrusted_count.store(all.distrusted.size(), std::memory_order_release);
      }
    }
    kRelayLog.warn("engine sent bytes outside an answer; its connections are not reused for 10 minutes",
                   {{"route", "/engine/" + std::to_string(port) + "/"},
                    {"engine", engine_authority(host, port)},
                    {"bytes", where}});
  }

  // Whether the engine's connections are not kept at `now`; a distrust
  // that has run out is forgotten here.
  bool distrusted(const std::string& host, std::uint16_t port, std::chrono::steady_clock::time_point now) {
    auto& all = all_pools();
    if (all.distrusted_count.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard lock(all.mutex);
    const auto it = std::find_if(all.distrusted.begin(), all.distrusted.end(),
                                 [&](const Distrusted& d) { return d.port == port && d.host == host; });
    if (it == all.distrusted.end()) return false;
    if (it->until > now) return true;
    all.distrusted.erase(it);
    all.distrusted_count.store(all.distrusted.size(), std::memory_order_release);
    return false;
  }

 private:
  // The exchanges a loop keeps warm: about as many as it relays at once.
  static constexpr std::size_t kMaxSpare = 64;
  // Below the idle limits engines' HTTP servers commonly keep (5 s and up),
  // so that an engine seldom closes a connection just as a request goes out.
  static constexpr std::chrono::seconds kMaxIdleAge{2};
  // A loop that gave a connection back within this long is busy.
  static constexpr std::chrono::milliseconds kBusyFor{500};
  // How often a loop that holds idle connections looks them over.
  static constexpr std::chrono::seconds kSweepEvery{2};
  struct Idle {
    tcp::socket socket;
    std::string host;
    std::uint16_t port = 0;
    // Given back: a time of the gateway's clock.
    std::chrono::steady_clock::time_point since;
    // Which watch is its own: a watch that ends after its connection was
    // taken finds no connection of its number.
    std::uint64_t id = 0;
  };
  struct Distrusted {
    std::string host;
    std::uint16_t port = 0;
    std::chrono::steady_clock::time_point until;  // of the gateway's clock
  };

  // The gateway's clock, which the idle ages and the distrust are measured on.
  std::chrono::steady_clock::time_point clock_now() const {
    return clock_ ? clock_->steady_now() : std::chrono::steady_clock::now();
  }

  // This loop's share of the idle connections all loops keep together.
  std::size_t idle_limit() const {
    return budget_ / std::max<std::size_t>(all_pools().count.load(std::memory_order_relaxed), 1);
  }

  enum class IdleState { quiet, closed, spoke };
  // What waits on an idle connection: nothing, its end, or bytes.
  static IdleState idle_state(tcp::socket& socket) {
    char c = 0;
    const auto r = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r > 0) return IdleState::spoke;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return IdleState::quiet;
    return IdleState::closed;
  }

  // A connection dropped for age or room is looked at once more: bytes that
  // came before its watch began (behind its answer's last read, while that
  // answer still went to a caller who took it late) show here when no take
  // saw them.
  static bool spoke_while_idle(Idle& idle) { return idle_state(idle.socket) == IdleState::spoke; }
  // An engine seen speaking on a connection kept idle, found under a lock
  // and distrusted once none is held.
  struct Speaker {
    std::string host;
    std::uint16_t port = 0;
  };
  void distrust_speakers(const std::vector<Speaker>& spoke) {
    for (const auto& s : spoke) distrust(s.host, s.port, "while idle");
  }

  // Waits for anything that comes on an idle connection from now on, on
  // the pool's own loop; what came before is for the look at take. Under
  // the pool's lock.
  void watch(Idle& idle) {
    waits_.wait(idle.socket, [this, id = idle.id](const beast::error_code& ec) { woke(id, ec); });
  }

  // The watch of connection `id` ended. A wait that ends after a take (at
  // the answer's first bytes), a close or a sweep finds no connection of
  // its number. A report of the loop's that was due before the connection
  // was given back (the end of its answer's bytes) may end the wait with
  // nothing there: the connection stays, and is watched again.
  void woke(std::uint64_t id, const beast::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    std::optional<Idle> gone;  // closed outside the lock
    IdleState state = IdleState::quiet;
    {
      std::lock_guard lock(mutex_);
      if (shut_) return;
      const auto it = std::find_if(ready_.begin(), ready_.end(), [&](const Idle& idle) { return idle.id == id; });
      if (it == ready_.end()) return;
      state = idle_state(it->socket);
      if (state == IdleState::quiet && !ec) {
        watch(*it);
        return;
      }
      gone = std::move(*it);
      ready_.erase(it);
    }
    if (state == IdleState::spoke) distrust(gone->host, gone->port, "while idle");
  }

  // Drops the idle connections aged past reuse, every kSweepEvery while
  // the loop holds any: a quiet loop would otherwise hold them until the
  // engine closes them. Ends once the loop holds none, so that an idle
  // loop keeps no timer; the next connection given back starts it again.
  asio::awaitable<void> sweep(ClockPtr clock) {
    for (;;) {
      try {
        co_await clock->sleep(kSweepEvery);
      } catch (...) {
        std::lock_guard lock(mutex_);
        sweeping_ = false;
        co_return;
      }
      std::vector<Idle> gone;
      bool holding = false;
      {
        std::lock_guard lock(mutex_);
        if (shut_) co_return;
        const auto now = clock_now();
        while (!ready_.empty() && now - ready_.front().since >= kMaxIdleAge) {
          gone.push_back(std::move(ready_.front()));
          ready_.pop_front();
        }
        holding = !ready_.empty();
        if (!holding) sweeping_ = false;
      }
      for (auto& idle : gone)
        if (spoke_while_idle(idle)) distrust(idle.host, idle.port, "while idle");
      if (!holding) co_return;
    }
  }
  struct AllPools {
    std::mutex mutex;
    std::vector<EngineConnectionPool*> pools;
    // The list's length, read without its lock.
    std::atomic<std::size_t> count{0};
    // Engines whose connections are not kept, under the same lock; how
    // many, read without it, so that a relay to a trusted engine takes no
    // lock for it.
    std::vector<Distrusted> distrusted;
    std::atomic<std::size_t> distrusted_count{0};
  };
  static AllPools& all_pools() {
    static AllPools all;
    return all;
  }

  bool busy() {
    const auto now = clock_now();
    std::lock_guard lock(mutex_);
    return now - last_given_ < kBusyFor;
  }

  // The newest connection to the engine that has not aged past reuse;
  // `now` is the taker's time of the gateway's clock. The newest goes
  // first so that a loop whose load falls lets its surplus age out.
  // Engines whose connections dropped for age spoke go to `spoke`.
  std::optional<Idle> take_idle(std::string_view host, std::uint16_t port, std::chrono::steady_clock::time_point now,
                                std::vector<Speaker>& spoke) {
    std::vector<Idle> aged;  // closed outside the lock
    std::lock_guard lock(mutex_);
    while (!ready_.empty() && now - ready_.front().since >= kMaxIdleAge) {
      if (spoke_while_idle(ready_.front())) spoke.push_back({ready_.front().host, ready_.front().port});
      aged.push_back(std::move(ready_.front()));
      ready_.pop_front();
    }
    for (auto it = ready_.rbegin(); it != ready_.rend(); ++it) {
      if (it->port != port || it->host != host) continue;
      std::optional<Idle> found(std::move(*it));
      ready_.erase(std::next(it).base());
      return found;
    }
    return std::nullopt;
  }

  // A connection idle on another context, registered anew with this one.
  // Its watch is the only operation pending on an idle socket, and its
  // release from its old loop ends that; it leaves that loop under the
  // list's lock, which the loop's context takes before it shuts down.
  std::optional<Idle> take_from_another(std::string_view host, std::uint16_t port, const asio::any_io_executor& ex,
                                        std::chrono::steady_clock::time_point now, std::vector<Speaker>& spoke) {
    for (;;) {
      int fd = -1;
      tcp::endpoint local;
      Idle moved{tcp::socket(ex), {}, port, {}, 0};
      {
        auto& all = all_pools();
        std::lock_guard lock(all.mutex);
        std::optional<Idle> found;
        for (auto* pool : all.pools) {
          if (pool == this) continue;
          found = pool->take_idle(host, port, now, spoke);
          if (found) break;
        }
        if (!found) return std::nullopt;
        beast::error_code ec;
        local = found->socket.local_endpoint(ec);
        if (!ec) fd = found->socket.release(ec);
        if (ec) fd = -1;
        moved.host = std::move(found->host);
        moved.since = found->since;
        // Its socket object, open or not, belongs to the other loop's
        // context: it goes before the lock does.
        found.reset();
      }
      if (fd < 0) continue;  // closed with its socket
      beast::error_code ec;
      moved.socket.assign(local.protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      return moved;
    }
  }

  void unlist() {
    auto& all = all_pools();
    std::lock_guard lock(all.mutex);
    std::erase(all.pools, this);
    all.count.store(all.pools.size(), std::memory_order_relaxed);
  }

  void shutdown() override {
    // Off the list first: no other loop takes a socket of this context once
    // it goes.
    unlist();
    std::deque<Idle> gone;
    std::vector<std::unique_ptr<EngineExchange>> spares;
    std::lock_guard lock(mutex_);
    shut_ = true;
    gone.swap(ready_);
    spares.swap(spare_);
  }
  const std::size_t budget_;
  std::mutex mutex_;
  // Connections given back, the oldest first, each watched.
  std::deque<Idle> ready_;
  std::vector<std::unique_ptr<EngineExchange>> spare_;
  std::chrono::steady_clock::time_point last_given_{};
  std::uint64_t last_id_ = 0;
  ClockPtr clock_;  // used on the pool's loop only
  NextReadableWaits waits_;
  bool sweeping_ = false;
  bool shut_ = false;
};

EngineConnectionPool& engine_pool(const asio::any_io_executor& ex) {
  return asio::use_service<EngineConnectionPool>(
      asio::query(ex, asio::execution::context_as<asio::execution_context&>));
}

// Connects to the engine; the error text names the step that failed.
asio::awaitable<std::expected<void, std::string>> connect_engine(EngineExchange& engine, std::string host,
                                                                 std::uint16_t port) {
  beast::error_code cec;
  // An address needs no lookup: the resolver would hand even a literal to
  // its own thread and back, on every request.
  beast::error_code literal_ec;
  const auto literal = asio::ip::make_address(strip_brackets(host), literal_ec);
  if (!literal_ec) {
    const tcp::endpoint target(literal, port);
    std::tie(cec) = co_await engine.stream.async_connect(target, use_tuple);
  } else {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [rec, endpoints] = co_await resolver.async_resolve(strip_brackets(host), std::to_string(port),
                                                            tcp::resolver::numeric_service, use_tuple);
    if (rec) co_return std::unexpected("resolve " + host + ": " + rec.message());
    std::tie(cec, std::ignore) = co_await engine.stream.async_connect(endpoints, use_tuple);
  }
  if (cec) co_return std::unexpected("connect " + engine_authority(host, port) + ": " + cec.message());
  // The request and the answer's pieces go out as they are ready; Nagle's
  // wait for an acknowledgement only adds latency on loopback.
  beast::error_code nodelay_ignored;
  engine.stream.socket().set_option(tcp::no_delay(true), nodelay_ignored);
  co_return std::expected<void, std::string>{};
}

using EngineRequest = http::request<http::buffer_body, ArenaFields>;
using EngineRequestSerializer = http::request_serializer<http::buffer_body, ArenaFields>;

// Passes each name the "connection" fields list, trimmed, in their order,
// to `each(name)`, read where they stand; none is empty. `each` returning
// false ends the walk, and the walk then returns false.
template <class Each>
bool for_each_connection_listed(const ArenaFields& fields, Each&& each) {
  for (auto it = fields.find(http::field::connection); it != fields.end() && it->name() == http::field::connection;
       ++it) {
    std::string_view value = it->value();
    while (!value.empty()) {
      const auto comma = value.find(',');
      const auto piece = util::trim(value.substr(0, comma));
      if (!piece.empty() && !each(piece)) return false;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return true;
}

// Writes what the serializer has (the head, then the body piece set in the
// request); a piece with more to follow ends in need_buffer, which is no error.
// An engine that takes none of it within `limit` ends it: a caller whose
// end of the connection waits behind the body it still had on its way
// cannot be seen to leave, and would hold the relay for ever.
asio::awaitable<beast::error_code> write_to_engine(EngineExchange& engine, EngineRequestSerializer& sr,
                                                   std::optional<std::chrono::milliseconds> limit) {
  if (limit) engine.stream.expires_after(*limit);
  auto [ec, n] = co_await http::async_write(engine.stream, sr, use_tuple);
  if (limit) engine.stream.expires_never();
  if (ec == http::error::need_buffer) ec = {};
  co_return ec;
}

// Sends what the socket takes at once (a kept connection to an idle engine
// takes a small request whole): the scheduler is asked only to wait for
// room, by the caller, for what is left.
std::size_t send_now(EngineExchange& engine, const std::string& wire, beast::error_code& ec) {
  auto& socket = engine.stream.socket();
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  std::size_t sent = socket.send(asio::buffer(wire), 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    sent = 0;
  }
  return ec ? 0 : sent;
}

// What a connection kept from an earlier relay shows when the engine closed
// it just as this request went out: nothing of the answer came, so the
// request may go again on a new connection.
bool stale_connection_error(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == http::error::partial_message;
}

// The parser's limits for an engine's answer head.
void set_up_answer_parser(EngineAnswerParser& parser, bool head_request) {
  parser.header_limit(64 * 1024);
  parser.body_limit(boost::none);
  // A HEAD's answer has no body, whatever its head says.
  if (head_request) parser.skip(true);
}

// A new parser for the answer's next head, over what the buffer holds.
void restart_answer(EngineExchange& engine, bool head_request) {
  // The parser goes before the arena its fields live in is emptied.
  std::destroy_at(&engine.parser);
  engine.arena.reset();
  std::construct_at(&engine.parser, std::piecewise_construct, std::make_tuple(),
                    std::make_tuple(ArenaAllocator<char>(&engine.arena)));
  set_up_answer_parser(engine.parser, head_request);
}

// Whether the parser refused what came for an answer head: bytes that do
// not begin with an HTTP/1.x status line, or a head made of more than one
// (bytes of a stray head before the answer's own). Not a head cut short by
// the engine's end, nor one too large, nor a coding refused.
bool not_an_answer_head(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_version).category()) return false;
  switch (static_cast<http::error>(ec.value())) {
    case http::error::bad_line_ending:
    case http::error::bad_version:
    case http::error::bad_status:
    case http::error::bad_reason:
    case http::error::bad_field:
    case http::error::bad_value:
    case http::error::bad_content_length:
    case http::error::bad_obs_fold:
      return true;
    default:
      return false;
  }
}

bool interim(unsigned status) { return status / 100 == 1 && status != 101; }

// Whether the answer states a transfer coding other than chunked alone.
// Under "gzip" alone its body runs to the engine's close and would reach
// the caller as plain bytes, the coding gone with its field (a field of
// this hop only); under "gzip, chunked" the caller would get compressed
// bytes with nothing to say so. Either is refused, as an answer that states
// a length and chunks together is by the parser.
bool answer_coding_refused(const EngineExchange& engine) {
  const auto& head = engine.parser.get();
  const auto [first, end] = head.equal_range(http::field::transfer_encoding);
  if (first == end) return false;
  return std::next(first) != end || !util::iequals_ascii(util::trim(first->value()), "chunked") ||
         !engine.parser.chunked();
}

// Reads the engine's answer head: the final one, past any interim heads
// (100 Continue, 103 Early Hints), which have no body and are no answer.
// The engine has seldom answered the moment its request is out: on a
// connection kept by this loop the read tries nothing at all, it waits
// behind the connection's idle watch (see the pool's take). On any other
// the loop's other ready work goes first, and the reactor's read then
// tries the socket once and otherwise waits with no change of poll
// registration: a read tried here first would cost a read that finds
// nothing, and the reactor's own try after it another. `before_wait` runs
// before the read (it arms the caller's watch: a wait on its socket that
// the caller's next request would need anyway, so the answer that comes at
// once costs nothing more).
// A final head whose transfer coding cannot be passed on is refused there
// (bad_transfer_encoding).
template <class BeforeWait>
asio::awaitable<beast::error_code> read_engine_head(EngineExchange& engine, bool head_request,
                                                    BeforeWait&& before_wait) {
  before_wait();
  if (!std::exchange(engine.behind_watch, false)) {
    auto others_first = asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_await std::move(others_first);
  }
  auto& parser = engine.parser;
  auto& buffer = engine.buffer;
  for (;;) {
    // The parse, the reads into the buffer and the errors of Beast's read
    // of a header, on the socket itself: no limit of the stream's timer is
    // in force here, and Beast's read would cost two composed operations
    // and the stream's own on every answer, and a round through the
    // scheduler for a head already buffered.
    beast::error_code ec;
    while (!parser.is_header_done()) {
      if (buffer.size() != 0) {
        buffer.consume(parser.put(buffer.data(), ec));
        if (ec != http::error::need_more) {
          if (ec) co_return ec;
          continue;
        }
        ec = {};
      }
      const auto room = beast::read_size(buffer, kEngineReadBytes);
      if (room == 0) co_return http::error::buffer_overflow;
      auto reading = engine.stream.socket().async_read_some(buffer.prepare(room), use_tuple);
      auto [rec, n] = co_await std::move(reading);
      buffer.commit(n);
      if (rec == asio::error::eof) {
        // A close before any byte of a head, or one that cuts it short.
        if (!parser.got_some()) co_return http::error::end_of_stream;
        parser.put_eof(ec);
        if (ec) co_return ec;
      } else if (rec) {
        co_return rec;
      }
    }
    if (!interim(parser.get().result_int())) {
      if (answer_coding_refused(engine)) ec = http::error::bad_transfer_encoding;
      co_return ec;
    }
    restart_answer(engine, head_request);
  }
}

bool idempotent(http::verb method) {
  return method == http::verb::get || method == http::verb::head || method == http::verb::options ||
         method == http::verb::trace || method == http::verb::put || method == http::verb::delete_;
}

GatewayError body_read_failure(const BodyReadError& error) {
  if (error.too_large) return GatewayError::payload_too_large();
  if (error.malformed) return GatewayError::malformed_request();
  if (error.too_slow) return GatewayError::request_timeout();
  return GatewayError::engine_unreachable("read request body: " + error.text);
}

// Passes each of the caller's fields that goes on to the engine, in their
// order, to `add(name, value)`: none of its hop, none its Connection lists,
// none of those never forwarded.
template <class Add>
void for_each_forwarded_request_field(const RequestHead& head, Add&& add) {
  const ConnectionListed listed(head);
  for (const auto& field : head) {
    const std::string_view name = field.name_string();
    if (is_hop_by_hop(field.name(), name) || never_forwarded(field.name()) || listed.contains(name)) continue;
    add(name, field.value());
  }
}

// The request to the engine: the caller's method and fields, less those for
// this hop only and those the relay sets itself, for `engine_path`.
void copy_request_head(EngineRequest& request, const RequestHead& head, const std::string& engine_path,
                       const std::string& host, std::uint16_t port) {
  request.method_string(head.method_string());
  request.target(engine_path);
  request.version(11);
  for_each_forwarded_request_field(head,
                                   [&](std::string_view name, std::string_view value) { request.insert(name, value); });
  request.set(http::field::host, engine_authority(host, port));
}

// The request to the engine of a body longer than a piece, with the arena
// its fields live in.
struct StreamedRequest {
  FieldArena arena;  // before the request, which it outlives
  EngineRequest request{std::piecewise_construct, std::make_tuple(), std::make_tuple(ArenaAllocator<char>(&arena))};
};

// The one piece of the request's body a relay holds.
struct RelayPiece {
  std::vector<char> bytes;
  std::size_t filled = 0;
  bool complete = false;  // the caller's body has ended
};

// Whether a body that ends within its first piece goes out with a stated
// length: one of some bytes, or an empty one where the method expects a
// body.
bool states_length(http::verb method, const RelayPiece& piece) {
  return piece.filled > 0 || method == http::verb::post || method == http::verb::put || method == http::verb::patch;
}

// The request with a body held whole (its first piece was all of it) as
// its bytes, for one send of its own making: the request line, the
// caller's fields that go on to the engine, in their order, then
// Host and the stated length, and the body. Written straight from the
// caller's head, with no fields of the engine's request made in between;
// the bytes are those Beast's serializer would make of that request.
// Made in `text`, whose room is kept from the exchange's last request.
void held_request_bytes(std::string& text, const RequestHead& head, const std::string& engine_path,
                        const std::string& host, std::uint16_t port, const RelayPiece& piece) {
  constexpr std::size_t kUsualHeadBytes = 1024;
  text.clear();
  text.reserve(kUsualHeadBytes + piece.filled);
  text.append(head.method_string());
  text.push_back(' ');
  text.append(engine_path);
  text.append(" HTTP/1.1\r\n");
  for_each_forwarded_request_field(
      head, [&](std::string_view name, std::string_view value) { append_field_line(text, name, value); });
  append_field_line(text, "Host", engine_authority(host, port));
  if (states_length(head.method(), piece)) append_content_length_line(text, piece.filled);
  text.append("\r\n");
  if (piece.filled > 0) text.append(piece.bytes.data(), piece.filled);
}

// The first piece decides the framing: a body that ends within it goes
// out as a complete body with its length; a longer one keeps the length
// the caller stated, or is passed on in chunks when the caller sent chunks.
// The request's body is the piece, then.
void frame_request_body(EngineRequest& request, const BodyFraming& framing, RelayPiece& piece) {
  if (piece.complete) {
    if (states_length(request.method(), piece)) request.content_length(piece.filled);
  } else if (framing.length) {
    request.content_length(*framing.length);
  } else {
    request.chunked(true);
  }
  request.body().data = piece.filled > 0 ? piece.bytes.data() : nullptr;
  request.body().size = piece.filled;
  request.body().more = !piece.complete;
}

// The piece the caller sent next, `got` bytes, or the body's end at none.
void take_next_piece(EngineRequest& request, RelayPiece& piece, std::size_t got) {
  piece.complete = got == 0;
  request.body().data = piece.complete ? nullptr : piece.bytes.data();
  request.body().size = got;
  request.body().more = !piece.complete;
}

// The engine a relay goes to, and where its exchanges come from: the pool
// of the relay's own loop.
struct EngineTarget {
  EngineConnectionPool& pool;
  const std::string& host;
  std::uint16_t port;
  const asio::any_io_executor& executor;
  bool head_request;

  // An exchange with a connection kept from an earlier relay, or none.
  std::unique_ptr<EngineExchange> kept() const {
    std::unique_ptr<EngineExchange> found = pool.take(host, port, executor);
    if (found) return prepared(std::move(found));
    return found;
  }
  // An exchange whose connection is still to be made.
  std::unique_ptr<EngineExchange> fresh() const { return prepared(pool.fresh(host, port, executor)); }

 private:
  // Sets an exchange up for this request's answer.
  std::unique_ptr<EngineExchange> prepared(std::unique_ptr<EngineExchange> made) const {
    set_up_answer_parser(made->parser, head_request);
    made->head_request = head_request;
    // Room for a head and a short body; a body the parser must frame gets
    // more once its head is read.
    made->buffer.reserve(kEngineHeadBytes);
    return made;
  }
};

// A caller that hangs up while the relay waits on the engine ends the
// relay: nobody reads the caller's socket then. Once its body is read, any
// sign of its leaving counts (caller); while its body is still on its way
// (the engine may take no more of it), only its end of the connection does
// (hangup). The watch is disarmed before the relay's frame ends (by this
// one's end, or by the caller as the answer comes back on the same loop),
// so its handler may point into the frame: two pointers fit the handler's
// inline room, and arming it allocates nothing for them.
class EngineWaitWatch {
  // Ends the wait on the engine: its connection goes, under the relay.
  auto on_gone() {
    return [gone = &gone_, raw = engine_.get()] {
      *gone = true;
      beast::error_code ignored;
      raw->stream.socket().cancel(ignored);
      raw->stream.socket().close(ignored);
    };
  }

 public:
  EngineWaitWatch(CallerWatch& watch, const std::unique_ptr<EngineExchange>& engine) : watch_(watch), engine_(engine) {}
  EngineWaitWatch(const EngineWaitWatch&) = delete;
  EngineWaitWatch& operator=(const EngineWaitWatch&) = delete;
  // Whatever way the relay ends, its watch ends first.
  ~EngineWaitWatch() { off(); }

  void caller() {
    if (watching_ == Watching::caller) return;
    watching_ = Watching::caller;
    watch_.arm(on_gone());
  }
  void hangup() {
    if (watching_ != Watching::no) return;
    watching_ = Watching::hangup;
    watch_.arm_hangup(on_gone());
  }
  void off() {
    if (watching_ == Watching::no) return;
    watching_ = Watching::no;
    watch_.disarm();
  }
  bool gone() const { return gone_; }
  // The relay's failure once the watch is off: the caller's leaving, when
  // it left, whatever the engine's side showed.
  GatewayError failure(std::string text) {
    off();
    if (gone_) return GatewayError::engine_unreachable("caller went away");
    return GatewayError::engine_unreachable(std::move(text));
  }

 private:
  enum class Watching { no, hangup, caller };
  CallerWatch& watch_;
  const std::unique_ptr<EngineExchange>& engine_;
  bool gone_ = false;
  Watching watching_ = Watching::no;
};

// Sends the rest of a request held whole, from `sent` on, once the engine
// takes more; an engine that takes none of it within `limit` ends it.
asio::awaitable<beast::error_code> send_rest(EngineExchange& engine, const std::string& wire, std::size_t sent,
                                             std::optional<std::chrono::milliseconds> limit) {
  if (limit) engine.stream.expires_after(*limit);
  auto writing = asio::async_write(engine.stream, asio::buffer(wire.data() + sent, wire.size() - sent), use_tuple);
  auto [wec, n] = co_await std::move(writing);
  engine.stream.expires_never();
  co_return wec;
}

// The answer's head stays in the parser: the caller's head is made from it
// (AnswerFieldFilter), with no copy of its fields in between. A stated
// length (not chunked) is read past the parser; what the parser has not
// framed it will not see, so it is done with this answer.
void ready_for_answer_body(EngineExchange& engine) {
  if (!engine.parser.is_done() && !engine.parser.chunked() && engine.parser.content_length()) {
    engine.body_left = *engine.parser.content_length();
  } else if (!engine.parser.is_done()) {
    // Beast reads no more than the buffer has room for (512 bytes at least):
    // without room, a large body arrives in a million small reads.
    engine.buffer.reserve(kEngineReadBytes);
  }
}

}  // namespace

void RelayCounts::raise_relay(engine::InferenceTrafficGate& gate) {
  gate.relay_started();
  relay_raised_ = &gate;
}

void RelayCounts::release() {
  if (auto* const gate = std::exchange(relay_raised_, nullptr)) gate->relay_finished();
  stream_.release();
}

ConnectionListed::ConnectionListed(const ArenaFields& fields) : fields_(fields) {
  many_ = !for_each_connection_listed(fields, [&](std::string_view name) {
    if (count_ == names_.size()) return false;
    names_[count_++] = name;
    return true;
  });
}

bool ConnectionListed::contains(std::string_view name) const {
  const auto named = [&](std::string_view listed) { return util::iequals_ascii(listed, name); };
  if (many_) return !for_each_connection_listed(fields_, [&](std::string_view listed) { return !named(listed); });
  return std::any_of(names_.begin(), names_.begin() + static_cast<std::ptrdiff_t>(count_), named);
}

asio::awaitable<std::expected<RelayedResponse, GatewayError>> relay_to_engine(
    const RequestHead& head, RequestBodySource& body, std::uint16_t port, std::string engine_path,
    const std::shared_ptr<GatewayContext>& context, CallerWatch& watch) {
  auto host = context->traffic_gate->lookup_engine_host(port);
  if (!host) co_return std::unexpected(GatewayError::no_such_engine_route());
  if (!try_begin_gateway_stream()) co_return std::unexpected(GatewayError::draining());
  RelayCounts counts(GatewayStreamGuard::adopt());

  // Made only for a body longer than a piece, which Beast's serializer
  // frames as it goes: a request held whole is written as its bytes. Kept
  // out of this frame, which it would more than double: a frame of this
  // size is reused from the loop's own cache, not taken from the heap.
  std::unique_ptr<StreamedRequest> streamed;

  counts.raise_relay(*context->traffic_gate);
  std::expected<BodyFraming, BodyReadError> framing{BodyFraming{}};
  if (!body.known_empty()) {
    auto opening = body.open(kRelayBodyCap);
    framing = co_await std::move(opening);
    if (!framing) co_return std::unexpected(body_read_failure(framing.error()));
  }
  RelayPiece piece;
  if (framing->present) piece.bytes.resize(kRelayPieceBytes);
  piece.complete = !framing->present;
  while (!piece.complete && piece.filled < piece.bytes.size()) {
    auto reading = body.read_some(piece.bytes.data() + piece.filled, piece.bytes.size() - piece.filled);
    auto got = co_await std::move(reading);
    if (!got) co_return std::unexpected(body_read_failure(got.error()));
    if (*got == 0) piece.complete = true;
    piece.filled += *got;
  }
  // A request held whole goes out as one block of bytes, made in its
  // exchange once the connection is chosen; it can go again when a kept
  // connection turns out stale.
  const bool body_held = piece.complete;
  if (!body_held) {
    streamed = std::make_unique<StreamedRequest>();
    copy_request_head(streamed->request, head, engine_path, *host, port);
    frame_request_body(streamed->request, *framing, piece);
  }

  const auto executor = co_await asio::this_coro::executor;
  auto& pool = engine_pool(executor);
  pool.use_clock(context->clock);
  const EngineTarget target{pool, *host, port, executor, head.method() == http::verb::head};
  std::unique_ptr<EngineExchange> engine = target.kept();
  bool reused = engine != nullptr;
  if (!reused) engine = target.fresh();
  if (body_held) held_request_bytes(engine->request_bytes, head, engine_path, *host, port, piece);
  EngineWaitWatch watching(watch, engine);
  const auto watch_caller = [&] { watching.caller(); };
  // A kept connection's request goes out at once: its watch is armed as
  // the answer is awaited (read_engine_head). A body longer than a piece is
  // watched for the caller's hang-up while it goes: the engine may stop
  // taking it, and nothing else would notice.
  if (piece.complete && !reused) watching.caller();
  if (!piece.complete) watching.hangup();
  if (!reused) {
    auto connecting = connect_engine(*engine, *host, port);
    if (auto connected = co_await std::move(connecting); !connected)
      co_return std::unexpected(watching.failure(connected.error()));
  }
  for (;;) {
    beast::error_code failed;
    bool sending = true;
    if (body_held) {
      const std::string& wire = engine->request_bytes;
      const std::size_t sent = send_now(*engine, wire, failed);
      if (!failed && sent < wire.size()) {
        // The engine takes no more for now: the caller may leave meanwhile.
        watching.caller();
        auto writing = send_rest(*engine, wire, sent, body.progress_limit());
        failed = co_await std::move(writing);
      }
    } else {
      auto& request = streamed->request;
      EngineRequestSerializer serializer(request);
      for (;;) {
        auto writing = write_to_engine(*engine, serializer, body.progress_limit());
        if (const auto wec = co_await std::move(writing)) {
          failed = wec;
          break;
        }
        if (piece.complete) break;
        // The engine has taken the last piece: the next one is read only now,
        // so a slow engine slows the caller instead of filling memory.
        auto reading = body.read_some(piece.bytes.data(), piece.bytes.size());
        auto got = co_await std::move(reading);
        // Dropping the engine's connection mid-body tells it the request is void.
        if (!got) co_return std::unexpected(body_read_failure(got.error()));
        take_next_piece(request, piece, *got);
        if (piece.complete) watching.caller();
      }
    }
    if (!failed) {
      sending = false;
      engine->request_sent = true;
      auto reading_head = read_engine_head(*engine, target.head_request, watch_caller);
      failed = co_await std::move(reading_head);
    }
    // The kept connection was closed by the engine as the request went out:
    // once more, on a connection of its own. A request the engine may have
    // taken whole goes again only when doing it twice does no harm.
    if (failed && reused && !watching.gone() && body_held && engine->buffer.size() == 0 &&
        stale_connection_error(failed) && (sending || idempotent(head.method()))) {
      reused = false;
      watching.off();
      auto wire = std::move(engine->request_bytes);
      pool.spare(std::move(engine));
      engine = target.fresh();
      engine->request_bytes = std::move(wire);
      watching.caller();
      auto connecting = connect_engine(*engine, *host, port);
      if (auto connected = co_await std::move(connecting); !connected)
        co_return std::unexpected(watching.failure(connected.error()));
      continue;
    }
    watching.off();
    if (watching.gone()) co_return std::unexpected(GatewayError::engine_unreachable("caller went away"));
    if (failed && sending)
      co_return std::unexpected(GatewayError::engine_unreachable("send request: " + failed.message()));
    // Bytes where the status line of an answer on a kept connection should
    // begin are left from an earlier answer: none of them goes to the
    // caller, and the connection goes with the exchange.
    if (failed && reused && not_an_answer_head(failed)) pool.distrust(*host, port, "before a status line");
    if (failed) co_return std::unexpected(GatewayError::engine_unreachable("read response head: " + failed.message()));
    break;
  }
  std::vector<char>().swap(piece.bytes);
  engine->drop_large_blocks();
  ready_for_answer_body(*engine);
  RelayedResponse response{engine->parser.get().result_int(), std::move(engine), std::move(counts), &watch};
  co_return response;
}

void EngineExchange::drop_large_blocks() {
  for (auto* block : {&request_bytes, &answer_bytes}) {
    if (block->capacity() > kKeptBlockBytes) std::string().swap(*block);
  }
}

bool AnswerFieldFilter::forwarded(http::field known, std::string_view name) const {
  return !is_hop_by_hop(known, name) && known != http::field::content_length && !listed_.contains(name);
}

std::size_t take_buffered_engine_body(EngineExchange& engine, char* into, std::size_t size) {
  if (!engine.body_left || *engine.body_left == 0 || engine.buffer.size() == 0) return 0;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, *engine.body_left));
  const auto n = asio::buffer_copy(asio::buffer(into, want), engine.buffer.data());
  engine.buffer.consume(n);
  *engine.body_left -= n;
  return n;
}

asio::awaitable<EngineBodyPiece> read_engine_body(EngineExchange& engine, char* into, std::size_t size) {
  if (engine.body_left) {
    if (*engine.body_left == 0) co_return EngineBodyPiece{};
    if (const auto n = take_buffered_engine_body(engine, into, size)) co_return EngineBodyPiece{{}, n};
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, *engine.body_left));
    auto& socket = engine.stream.socket();
    // Bytes already waiting are taken at once; the scheduler is asked only
    // to wait for more.
    beast::error_code ec;
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    std::size_t n = 0;
    for (;;) {
      n = socket.read_some(asio::buffer(into, want), ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) break;
      auto [wec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
      if (wec) {
        ec = wec;
        break;
      }
    }
    // The engine's end before its stated length is a body cut short.
    if (ec == asio::error::eof) ec = http::error::partial_message;
    if (ec) co_return EngineBodyPiece{ec, 0};
    *engine.body_left -= n;
    co_return EngineBodyPiece{{}, n};
  }
  engine.parser.get().body().data = into;
  engine.parser.get().body().size = size;
  auto [ec, n] = co_await http::async_read_some(engine.stream, engine.buffer, engine.parser, use_tuple);
  // The parser stops with need_buffer once the piece is full.
  if (ec == http::error::need_buffer) ec = {};
  co_return EngineBodyPiece{ec, size - engine.parser.get().body().size};
}

bool engine_body_done(const EngineExchange& engine) {
  return engine.body_left ? *engine.body_left == 0 : engine.parser.is_done();
}

void EngineExchange::renew() {
  // The parser goes before the arena its fields live in is emptied.
  std::destroy_at(&parser);
  arena.reset();
  std::construct_at(&parser, std::piecewise_construct, std::make_tuple(),
                    std::make_tuple(ArenaAllocator<char>(&arena)));
  buffer.clear();
  // A large body's read room is not kept for the next small answer.
  if (buffer.capacity() > kEngineHeadBytes) buffer.shrink_to_fit();
  drop_large_blocks();
  body_left.reset();
  request_sent = false;
  head_request = false;
  behind_watch = false;
}

void release_engine_connection(std::unique_ptr<EngineExchange> engine) {
  if (!engine) return;
  auto& pool = engine_pool(engine->stream.get_executor());
  const unsigned status = engine->parser.get().result_int();
  const bool ended = engine->request_sent && engine_body_done(*engine);
  // Bytes behind the answer's end, read with it: the engine said more than
  // its answer stated.
  if (ended && engine->buffer.size() != 0) pool.distrust(engine->host, engine->port, "past the answer's end");
  // An answer that ends at the engine's close is no keep-alive answer; one
  // whose bytes run on past its end (in the buffer now, or in the socket
  // once it waits again, where its watch sees them) never reaches another
  // caller; after a 101 the connection speaks another protocol. An answer
  // that has no body by rule (to a HEAD, a 204, a 304) ends with its head,
  // and an engine that sends a body all the same may send it any time
  // after, where it would be read as the next answer: such a connection is
  // never kept.
  if (!ended || engine->buffer.size() != 0 || !engine->parser.get().keep_alive() || status / 100 == 1 ||
      engine->head_request || status == 204 || status == 304 || !engine->stream.socket().is_open()) {
    pool.spare(std::move(engine));
    return;
  }
  pool.give(std::move(engine));
}

}  // namespace tlvn::gateway
