#pragma once
// Connection admission for the node's listeners (data gateway, model
// transfer): a fixed pool of permits taken without waiting, a share of it
// that one source address may hold, the admitted connections that a full
// listener may evict (idle kept ones, then those without credentials),
// counters of the admitted, refused and evicted connections, and the time
// limits a connection task applies. The pool, shares, evictable connections
// and counters of a listener are made once per process and shared by every
// restart of its task.
#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "gateway/serve/caller_progress.hpp"

namespace tlvn::gateway {

struct ListenerCounters {
  std::atomic<std::uint64_t> active{0};    // connections admitted now
  std::atomic<std::uint64_t> rejected{0};  // refusals since the process started
  std::atomic<std::uint64_t> evicted{0};   // connections whose slot a newcomer took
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

// How many connections each source address holds. No credentials are needed
// to hold a connection, so a few hosts must not be able to take every permit:
// a source may hold at most `share`, just under half the pool (at least one),
// so that any two sources together still leave a slot to everyone else.
class SourceShares {
 public:
  using Key = std::array<unsigned char, 16>;  // the address as IPv6 (IPv4 mapped)
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  explicit SourceShares(std::size_t max_connections)
      : share_(max_connections == 0 ? 0 : std::max<std::size_t>(1, (max_connections - 1) / 2)) {}
  [[nodiscard]] std::size_t share() const { return share_; }
  [[nodiscard]] static Key key_of(const boost::asio::ip::address& address);
  // False when the source already holds its share.
  [[nodiscard]] bool try_take(const Key& key);
  void give_back(const Key& key);
  [[nodiscard]] std::size_t held(const boost::asio::ip::address& address) const;

 private:
  std::size_t share_;
  mutable std::mutex mutex_;
  std::unordered_map<Key, std::size_t, KeyHash> held_;
};

struct ListenerLimits;
class ListenerSlot;

// The admitted connections of a listener that a full listener may evict.
//
// Kept-alive connections that wait for their caller's next request with
// nothing in flight, whoever their caller: a client with a large pool of
// kept connections (or a few hosts that keep theirs alive with a request now
// and then) would otherwise hold every slot against everyone else. A full
// listener gives a newcomer the slot of the one that has waited longest
// first, as a web server drains its reusable connections; its caller sees
// the close of a kept connection that every client expects.
//
// Then the connections whose callers have not yet shown credentials that
// the listener accepts: those that have sent nothing at all first, then
// those still in their TLS handshake (where there is one), waiting for the
// rest of a request head, or refused. None of that costs a caller
// anything, so connections held there could take every slot for as long as
// those limits allow, from as many source addresses as an attacker has: a
// full listener gives a newcomer the slot of the oldest such connection of
// the source that holds the most of them (of equals, the one whose oldest
// came first). A host that floods the listener thus loses its own
// connections long before a caller that opened one or two.
//
// A connection with a request in flight is never evicted, nor a kept one
// whose caller has yet to take all of its last answer out of the socket's
// send queue (closing it would throw the rest away with a reset), or whose
// next request has begun to arrive, or that has waited for its next request
// for less than kKeptIdleGrace: its caller is at work. Admission, the
// connections' loops and their ends all reach the table, under its mutex,
// except for a kept connection's steps between idle and busy: those are one
// atomic step each on its own entry, so that a request costs the listener's
// loops no shared lock, and an eviction looks through the kept connections
// for the one idle longest.
class PendingConnections {
 public:
  struct Entry;
  // A kept connection's stage: moved from busy to idle and back by its
  // connection, and from idle to evicted by a newcomer, each in one atomic
  // step, so that neither misses the other.
  enum class KeptStage : std::uint8_t { busy, idle, evicted };
  // How long a kept connection waits for its next request before a newcomer
  // takes it ahead of the connections without credentials. A caller at work
  // sends its next request within a round trip of reading an answer,
  // milliseconds even on a loaded machine; a second is far beyond that, and
  // short enough that a pool of idle kept connections gives way first to a
  // newcomer long before any of them times out.
  static constexpr std::chrono::milliseconds kKeptIdleGrace{1'000};
  PendingConnections() = default;
  PendingConnections(const PendingConnections&) = delete;
  PendingConnections& operator=(const PendingConnections&) = delete;
  // How many connections may be evicted now.
  [[nodiscard]] std::size_t size() const;
  // How many kept connections a newcomer at a full listener would take now,
  // ahead of any other: idle for kKeptIdleGrace at least by this table's
  // clock, with nothing of a next request in their socket and all of their
  // last answer taken. What the listener itself sees, for a caller (a test)
  // that waits for a newcomer's turn instead of guessing its caller's.
  [[nodiscard]] std::size_t kept_takeable() const;

  // For a newcomer while every permit of `limits` (whose table this is) is
  // taken: the slot of the longest-idle kept connection, or else of the
  // oldest connection without accepted credentials of the source that holds
  // the most of them; the victim's end is posted to its loop. Nothing when
  // there is none, or when the newcomer's `source` (absent: not told apart)
  // already holds its share and no such connection is its own.
  [[nodiscard]] std::optional<ListenerSlot> take_for_newcomer(const ListenerLimits& limits,
                                                              const std::optional<SourceShares::Key>& source);

 private:
  friend class ListenerSlot;
  // The evictable connections of one source, the oldest first.
  struct Source {
    Entry* oldest = nullptr;
    Entry* newest = nullptr;
    std::size_t count = 0;
  };
  // Orders the sources by how many they hold, the most first, then by the
  // age of their oldest.
  struct Rank {
    std::size_t count = 0;
    std::uint64_t oldest = 0;
    SourceShares::Key key{};
    bool operator<(const Rank& other) const {
      if (count != other.count) return count > other.count;
      if (oldest != other.oldest) return oldest < other.oldest;
      return key < other.key;
    }
  };
  // Connections without accepted credentials, by source.
  struct Queue {
    std::unordered_map<SourceShares::Key, Source, SourceShares::KeyHash> sources;
    std::set<Rank> ranks;
    std::size_t size = 0;
  };
  static Rank rank_of(const Source& source, const SourceShares::Key& key);
  void push_newest(Entry& entry, Queue& queue);
  void unlink(Entry& entry);
  void push_kept(Entry& entry);
  void unlink_kept(Entry& entry);
  // Whether a newcomer may take the kept connection `kept`, under the
  // mutex: it has been idle since `idle_before` or earlier, its next
  // request has not begun to arrive in its socket, and its caller has
  // taken all of its last answer.
  static bool takeable(Entry& kept, std::chrono::steady_clock::rep idle_before);
  static bool answer_taken_lately(Entry& kept, std::chrono::steady_clock::rep idle_since);
  // A takeable kept connection idle longest, under the mutex; when
  // `own_only`, only one of the newcomer's own `source`.
  Entry* longest_idle(bool own_only, const std::optional<SourceShares::Key>& source,
                      std::chrono::steady_clock::rep idle_before) const;
  // That connection, marked evicted, unless its loop makes it busy first.
  Entry* take_idle(bool own_only, const std::optional<SourceShares::Key>& source,
                   std::chrono::steady_clock::rep idle_before);
  // The victim for a newcomer, under the mutex, marked evicted: the
  // longest-idle kept connection idle for kKeptIdleGrace at least, then the
  // busiest source's oldest connection without credentials that has sent
  // nothing, then the same of those that have; when `own_only`, only one of
  // the newcomer's own `source`.
  Entry* take_victim(bool own_only, const std::optional<SourceShares::Key>& source);

  mutable std::mutex mutex_;
  // Those whose callers have sent nothing yet, and those that have.
  Queue silent_;
  Queue spoken_;
  std::uint64_t admitted_ = 0;
  // The connections whose credentials were accepted, idle or busy.
  Entry* kept_ = nullptr;
};

struct ListenerLimits {
  std::size_t max_connections = 0;
  std::shared_ptr<ListenerCounters> counters;
  std::shared_ptr<PermitPool> permits;
  // Absent: sources are not told apart.
  std::shared_ptr<SourceShares> sources;
  // Absent: a full listener refuses every newcomer.
  std::shared_ptr<PendingConnections> pending;
  std::chrono::milliseconds tls_handshake_timeout{10'000};
  // Also the limit on idleness between the requests of a kept-alive
  // connection: the head's timer starts when the connection waits for it.
  std::chrono::milliseconds header_read_timeout{15'000};
  // A read of a request body or a write of an answer that moves no byte for
  // this long ends the connection. Measured per transfer (a socket write, a
  // TLS record of the gateway), not per answer, so a slow peer that keeps
  // taking bytes is never cut off, however large the file; a caller that
  // stops reading (pipelining requests it never collects) loses its
  // connection and its slot; so does one below the rate floor.
  std::chrono::milliseconds io_progress_timeout{60'000};
  // The least rate of a request head or body after its grace, and of an
  // answer taken over io_progress_timeout (TLVN_LISTENER_MIN_RATE).
  RateFloor rate_floor = listener_rate_floor();
};

// One admitted connection: gives back its place (active count first, then
// its source's share, then the permit) when it goes, unless a newcomer took
// that place from it while it was evictable.
class ListenerSlot {
 public:
  ListenerSlot(std::shared_ptr<ListenerCounters> counters, std::shared_ptr<PermitPool> permits,
               std::shared_ptr<SourceShares> sources = nullptr, SourceShares::Key source = {},
               std::shared_ptr<PendingConnections> pending = nullptr);
  ListenerSlot(ListenerSlot&& other) noexcept;
  ListenerSlot& operator=(ListenerSlot&&) = delete;
  ListenerSlot(const ListenerSlot&) = delete;
  ListenerSlot& operator=(const ListenerSlot&) = delete;
  ~ListenerSlot();

  // Called on the connection's own loop before its first wait, with the
  // socket that its waits are on: an eviction before the credentials closes
  // that socket there, which ends whatever wait is under way; an eviction of
  // a kept connection while it waits for the next request cancels that
  // wait, and leaves the connection to say goodbye (evicted() tells it why).
  // False when the connection was evicted before it got this far: it ends
  // at once, without a word.
  [[nodiscard]] bool watch_eviction(boost::asio::ip::tcp::socket& socket);
  // The accepted socket's descriptor, noted by the listener as it admits
  // it: what its caller sent can be seen before its loop takes it up.
  void note_descriptor(int descriptor);
  // The caller sent its first byte: from now on it is evicted after every
  // connection without credentials whose caller has sent nothing.
  void spoke();
  // The caller's credentials were accepted: its request is in flight, and
  // from now on it is evicted only while idle(). False when an eviction came
  // first: the connection ends without answering.
  [[nodiscard]] bool settle();
  // A settled connection waits for its caller's next request with nothing
  // in flight, since `since`: a newcomer at a full listener may take its
  // slot, the longest-idle first. No effect before settle().
  void idle(std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now());
  // The next request's head came: it is in flight, and the connection is
  // not evicted until it is idle() again. False when an eviction came
  // first: the connection ends without answering.
  [[nodiscard]] bool busy();
  // Whether the connection's next read of its socket must first win its
  // slot back with busy() before it takes a byte: it waits idle for its next
  // request, or a newcomer took its slot. One relaxed load, asked on every
  // read: only the connection's own loop moves its slot to idle, and a
  // newcomer moves it on from there only.
  [[nodiscard]] bool read_needs_busy() const noexcept {
    return stage_ != nullptr && stage_->load(std::memory_order_relaxed) != PendingConnections::KeptStage::busy;
  }
  // Whether a newcomer took this connection's slot; once told, the eviction
  // no longer touches the connection's socket.
  [[nodiscard]] bool evicted();
  // Gives the place back now, before the connection's last words, which
  // then hold no slot (nor may they be evicted).
  void release();

 private:
  friend class PendingConnections;
  void give_back();
  // A slot whose entry its maker already queued.
  ListenerSlot(std::shared_ptr<ListenerCounters> counters, std::shared_ptr<PermitPool> permits,
               std::shared_ptr<SourceShares> sources, SourceShares::Key source,
               std::shared_ptr<PendingConnections> pending, std::shared_ptr<PendingConnections::Entry> queued);

  std::shared_ptr<ListenerCounters> counters_;
  std::shared_ptr<PermitPool> permits_;
  std::shared_ptr<SourceShares> sources_;
  SourceShares::Key source_;
  // Set while the connection may yet be evicted: from its admission to its
  // end, where its listener evicts.
  std::shared_ptr<PendingConnections> pending_;
  std::shared_ptr<PendingConnections::Entry> entry_;
  // The entry's stage, while the slot holds it.
  const std::atomic<PendingConnections::KeptStage>* stage_ = nullptr;
};

// A slot, or nothing when `source` already holds its share, or when every
// permit is taken and no connection can be evicted; the refusal is counted
// and logged (warn "listener saturated; connection rejected", or "listener
// source share reached; connection rejected") when the running count of
// refusals is a power of two, so a flood writes few lines. With every permit
// taken, a newcomer takes the slot of the longest-idle kept connection, or
// else of the oldest connection without accepted credentials of the source
// that holds the most of them (within the newcomer's own share), which is
// ended on its own loop.
[[nodiscard]] std::optional<ListenerSlot> admit_connection(
    const ListenerLimits& limits, std::string_view listener,
    const std::optional<boost::asio::ip::address>& source = std::nullopt);

// The data gateway's limits: TLVN_DATA_GATEWAY_MAX_CONNS permits, 10 s for
// the TLS handshake, 15 s for each request head, 60 s without progress; a
// full listener evicts the longest-idle kept connection, or else a
// connection whose credentials were not accepted, from the source that holds
// the most of them.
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
