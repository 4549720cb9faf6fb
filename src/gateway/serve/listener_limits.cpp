#include "gateway/serve/listener_limits.hpp"

#include <bit>
#include <utility>
#include <sys/ioctl.h>
#include <boost/asio/post.hpp>

#include "core/log.hpp"
#include "core/settings.hpp"
#include "gateway/serve/caller_progress.hpp"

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

struct PendingConnections::Entry : std::enable_shared_from_this<Entry> {
  // The connection's source, when its listener tells sources apart.
  std::optional<SourceShares::Key> source;
  // The group it is evicted with: its source, or one for all not told apart
  // (the unspecified address, which no caller has).
  SourceShares::Key group{};
  // All below under the table's mutex.
  std::uint64_t admitted = 0;  // the order of admission
  // Its place among its source's connections without accepted credentials.
  Entry* older = nullptr;
  Entry* newer = nullptr;
  // The queue it is in, while it is in one.
  Queue* queue = nullptr;
  // Its place among the kept connections, from its settle() on.
  Entry* kept_prev = nullptr;
  Entry* kept_next = nullptr;
  bool listed = false;
  bool evicted = false;
  // Set by its connection at its settle(); read by that connection without
  // the mutex.
  bool settled = false;
  // Moved from idle to evicted by a newcomer under the mutex.
  using Stage = KeptStage;
  std::atomic<Stage> stage{Stage::busy};
  std::atomic<std::chrono::steady_clock::rep> idle_since{0};
  // When the caller took the last of its answer, as the first look of an
  // idle spell (`taken_in`: the spell's start) that found it all taken saw
  // it; under the mutex.
  std::optional<std::chrono::steady_clock::rep> taken_in;
  std::chrono::steady_clock::time_point taken_at{};
  // The connection's socket and its loop, from its watch_eviction() until
  // it ends; the socket is touched only on that loop.
  boost::asio::ip::tcp::socket* socket = nullptr;
  boost::asio::any_io_executor loop;
  // The socket's descriptor from its admission on, for a look at what its
  // caller sent before its loop has taken it up.
  int descriptor = -1;
};

std::size_t PendingConnections::size() const {
  const std::lock_guard lock(mutex_);
  std::size_t idle = 0;
  for (const Entry* kept = kept_; kept != nullptr; kept = kept->kept_next) {
    if (kept->stage.load(std::memory_order_acquire) == Entry::Stage::idle) ++idle;
  }
  return silent_.size + spoken_.size + idle;
}

PendingConnections::Rank PendingConnections::rank_of(const Source& source, const SourceShares::Key& key) {
  return Rank{.count = source.count, .oldest = source.oldest->admitted, .key = key};
}

void PendingConnections::push_newest(Entry& entry, Queue& queue) {
  entry.admitted = admitted_++;
  auto& source = queue.sources[entry.group];
  if (source.count > 0) queue.ranks.erase(rank_of(source, entry.group));
  entry.older = source.newest;
  entry.newer = nullptr;
  if (source.newest != nullptr) {
    source.newest->newer = &entry;
  } else {
    source.oldest = &entry;
  }
  source.newest = &entry;
  ++source.count;
  queue.ranks.insert(rank_of(source, entry.group));
  entry.queue = &queue;
  ++queue.size;
}

void PendingConnections::unlink(Entry& entry) {
  if (entry.queue == nullptr) return;
  Queue& queue = *entry.queue;
  const auto it = queue.sources.find(entry.group);
  auto& source = it->second;
  queue.ranks.erase(rank_of(source, entry.group));
  (entry.older != nullptr ? entry.older->newer : source.oldest) = entry.newer;
  (entry.newer != nullptr ? entry.newer->older : source.newest) = entry.older;
  entry.older = entry.newer = nullptr;
  entry.queue = nullptr;
  if (--source.count == 0) {
    queue.sources.erase(it);
  } else {
    queue.ranks.insert(rank_of(source, entry.group));
  }
  --queue.size;
}

void PendingConnections::push_kept(Entry& entry) {
  entry.kept_prev = nullptr;
  entry.kept_next = kept_;
  if (kept_ != nullptr) kept_->kept_prev = &entry;
  kept_ = &entry;
  entry.listed = true;
}

void PendingConnections::unlink_kept(Entry& entry) {
  if (!entry.listed) return;
  (entry.kept_prev != nullptr ? entry.kept_prev->kept_next : kept_) = entry.kept_next;
  if (entry.kept_next != nullptr) entry.kept_next->kept_prev = entry.kept_prev;
  entry.kept_prev = entry.kept_next = nullptr;
  entry.listed = false;
}

namespace {

// Whether bytes of the caller's next request wait in the kernel for its
// connection's read: it is not idle, whatever its loop has seen so far. Its
// socket lives while its entry holds it (under the table's mutex); the
// count is the kernel's, safe from any thread. A socket that cannot tell
// counts as busy.
//
// An idle connection's read takes no byte off its socket before it has made
// its slot busy again (SlotGatedStream): it waits for the socket to turn
// readable, then moves idle to busy, then reads. So the bytes of a request
// under way are either still in the socket, where this look sees them, or
// behind a busy slot, which the eviction's own step from idle cannot take.
// Only a request not yet in the socket at this look (on the wire, or about
// to be sent, even the instant after the last answer went out) is lost with
// the connection, its bytes left unread: it met the close of a kept
// connection, the race of any server that closes one, which its client sees
// as such.
bool request_arriving(int descriptor) {
  if (descriptor < 0) return false;
  int queued = 0;
  if (::ioctl(descriptor, FIONREAD, &queued) != 0) return true;
  return queued > 0;
}

bool request_arriving(boost::asio::ip::tcp::socket* socket) {
  return socket != nullptr && request_arriving(socket->native_handle());
}

// Whether the caller has yet to take some of its last answer: bytes of it
// wait in the socket's send queue, unsent or not acknowledged. Such a
// connection is still at work, whatever its loop has done: closing it would
// throw the rest away with a reset, under a caller that is reading it. A
// socket that cannot tell counts as at work.
bool answer_untaken(boost::asio::ip::tcp::socket* socket) {
  if (socket == nullptr) return false;
  return bytes_not_taken(socket->native_handle()).value_or(1) > 0;
}

}  // namespace

// Whether the caller took the last of its answer within the grace. Its loop
// may have written the answer long before (a whole answer fits in the send
// queue) while the caller read it slowly: idle counts from when the caller
// took it, not from when it was written, or a caller that sends its next
// request as it reads its last byte would find its connection gone. When
// it took it is told by the socket's last acknowledgement, as the first
// look of the idle spell that finds all of it taken sees it: any segment of
// the caller's acknowledges, a record of no request byte (a key update)
// too, and a caller that sent one now and then would otherwise never let
// its connection age. A socket that cannot tell counts as taken just now.
bool PendingConnections::answer_taken_lately(Entry& kept, std::chrono::steady_clock::rep idle_since) {
  if (kept.socket == nullptr) return false;
  const auto now = std::chrono::steady_clock::now();
  if (kept.taken_in != idle_since) {
    const auto since = since_last_acknowledgement(kept.socket->native_handle());
    if (!since) return true;
    kept.taken_in = idle_since;
    kept.taken_at = now - *since;
  }
  return now - kept.taken_at < kKeptIdleGrace;
}

bool PendingConnections::takeable(Entry& kept, std::chrono::steady_clock::rep idle_before) {
  if (kept.stage.load(std::memory_order_acquire) != Entry::Stage::idle) return false;
  const auto idle_since = kept.idle_since.load(std::memory_order_relaxed);
  if (idle_since > idle_before) return false;
  return !request_arriving(kept.socket) && !answer_untaken(kept.socket) && !answer_taken_lately(kept, idle_since);
}

PendingConnections::Entry* PendingConnections::longest_idle(bool own_only,
                                                            const std::optional<SourceShares::Key>& source,
                                                            std::chrono::steady_clock::rep idle_before) const {
  Entry* longest = nullptr;
  std::chrono::steady_clock::rep since = 0;
  for (Entry* kept = kept_; kept != nullptr; kept = kept->kept_next) {
    // A newcomer at its share may only trade places with itself.
    if (own_only && kept->source != source) continue;
    if (!takeable(*kept, idle_before)) continue;
    const auto at = kept->idle_since.load(std::memory_order_relaxed);
    if (longest == nullptr || at < since) {
      longest = kept;
      since = at;
    }
  }
  return longest;
}

std::size_t PendingConnections::kept_takeable() const {
  const auto idle_before = (std::chrono::steady_clock::now() - kKeptIdleGrace).time_since_epoch().count();
  const std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (Entry* kept = kept_; kept != nullptr; kept = kept->kept_next) {
    if (takeable(*kept, idle_before)) ++n;
  }
  return n;
}

PendingConnections::Entry* PendingConnections::take_idle(bool own_only, const std::optional<SourceShares::Key>& source,
                                                         std::chrono::steady_clock::rep idle_before) {
  // A kept connection whose next request comes as it is chosen is busy
  // again (its loop's read found the socket readable and won the step from
  // idle first): the next longest-idle one is looked for.
  while (Entry* idle = longest_idle(own_only, source, idle_before)) {
    auto expected = Entry::Stage::idle;
    if (idle->stage.compare_exchange_strong(expected, Entry::Stage::evicted, std::memory_order_acq_rel)) {
      idle->evicted = true;
      unlink_kept(*idle);
      return idle;
    }
  }
  return nullptr;
}

PendingConnections::Entry* PendingConnections::take_victim(bool own_only,
                                                           const std::optional<SourceShares::Key>& source) {
  // A kept connection idle past the grace first: its caller is done with it
  // for now. One idle for less is never taken: its caller is between two
  // requests of its work. Then a connection without credentials whose
  // caller has sent nothing, then one in its handshake or its first head,
  // each from the source that holds the most of them: a flood of silent
  // connects loses its own before it disturbs a caller that has begun to
  // speak.
  const auto now = std::chrono::steady_clock::now();
  if (Entry* idle = take_idle(own_only, source, (now - kKeptIdleGrace).time_since_epoch().count())) return idle;
  const auto take_pending = [&](Queue& queue) -> Entry* {
    while (!queue.ranks.empty()) {
      Entry* oldest = queue.sources.at(queue.ranks.begin()->key).oldest;
      if (own_only && oldest->source != source) return nullptr;
      // What the socket holds decides, not how far its loop has come: a
      // caller whose first bytes wait there has spoken.
      const int descriptor = oldest->socket != nullptr ? oldest->socket->native_handle() : oldest->descriptor;
      if (&queue == &silent_ && request_arriving(descriptor)) {
        unlink(*oldest);
        push_newest(*oldest, spoken_);
        continue;
      }
      oldest->evicted = true;
      unlink(*oldest);
      return oldest;
    }
    return nullptr;
  };
  if (Entry* pending = take_pending(silent_)) return pending;
  return take_pending(spoken_);
}

namespace {

std::shared_ptr<PendingConnections::Entry> pending_entry(const std::shared_ptr<SourceShares>& sources,
                                                         const SourceShares::Key& source) {
  auto entry = std::make_shared<PendingConnections::Entry>();
  if (sources) {
    entry->source = source;
    entry->group = source;
  }
  return entry;
}

}  // namespace

ListenerSlot::ListenerSlot(std::shared_ptr<ListenerCounters> counters, std::shared_ptr<PermitPool> permits,
                           std::shared_ptr<SourceShares> sources, SourceShares::Key source,
                           std::shared_ptr<PendingConnections> pending)
    : counters_(std::move(counters)),
      permits_(std::move(permits)),
      sources_(std::move(sources)),
      source_(source),
      pending_(std::move(pending)) {
  if (!pending_) return;
  entry_ = pending_entry(sources_, source_);
  stage_ = &entry_->stage;
  const std::lock_guard lock(pending_->mutex_);
  pending_->push_newest(*entry_, pending_->silent_);
}

ListenerSlot::ListenerSlot(std::shared_ptr<ListenerCounters> counters, std::shared_ptr<PermitPool> permits,
                           std::shared_ptr<SourceShares> sources, SourceShares::Key source,
                           std::shared_ptr<PendingConnections> pending,
                           std::shared_ptr<PendingConnections::Entry> queued)
    : counters_(std::move(counters)),
      permits_(std::move(permits)),
      sources_(std::move(sources)),
      source_(source),
      pending_(std::move(pending)),
      entry_(std::move(queued)),
      stage_(&entry_->stage) {}

ListenerSlot::ListenerSlot(ListenerSlot&& other) noexcept
    : counters_(std::move(other.counters_)),
      permits_(std::move(other.permits_)),
      sources_(std::move(other.sources_)),
      source_(other.source_),
      pending_(std::move(other.pending_)),
      entry_(std::move(other.entry_)),
      stage_(std::exchange(other.stage_, nullptr)) {}

ListenerSlot::~ListenerSlot() { give_back(); }

void ListenerSlot::release() { give_back(); }

void ListenerSlot::give_back() {
  stage_ = nullptr;
  if (entry_) {
    bool evicted = false;
    {
      // The socket goes with the connection, in the same step on its loop
      // as this slot: an eviction posted there that runs later finds none.
      const std::lock_guard lock(pending_->mutex_);
      entry_->socket = nullptr;
      entry_->descriptor = -1;
      evicted = entry_->evicted;
      pending_->unlink(*entry_);
      pending_->unlink_kept(*entry_);
    }
    entry_.reset();
    pending_.reset();
    // Its place already belongs to the newcomer that took it.
    if (evicted) {
      counters_.reset();
      sources_.reset();
      permits_.reset();
      return;
    }
  }
  if (counters_) counters_->active.fetch_sub(1);
  // The share before the permit: a freed permit finds its source's count
  // already lowered.
  if (sources_) sources_->give_back(source_);
  if (permits_) permits_->release();
  counters_.reset();
  sources_.reset();
  permits_.reset();
}

bool ListenerSlot::watch_eviction(boost::asio::ip::tcp::socket& socket) {
  if (!entry_) return true;
  const std::lock_guard lock(pending_->mutex_);
  if (entry_->evicted) return false;
  entry_->socket = &socket;
  entry_->loop = socket.get_executor();
  return true;
}

void ListenerSlot::note_descriptor(int descriptor) {
  if (!entry_) return;
  const std::lock_guard lock(pending_->mutex_);
  if (!entry_->evicted) entry_->descriptor = descriptor;
}

void ListenerSlot::spoke() {
  if (!entry_) return;
  const std::lock_guard lock(pending_->mutex_);
  if (entry_->queue != &pending_->silent_) return;
  pending_->unlink(*entry_);
  pending_->push_newest(*entry_, pending_->spoken_);
}

bool ListenerSlot::settle() {
  if (!entry_ || entry_->settled) return true;
  const std::lock_guard lock(pending_->mutex_);
  if (entry_->evicted) return false;
  pending_->unlink(*entry_);
  pending_->push_kept(*entry_);
  entry_->settled = true;
  return true;
}

void ListenerSlot::idle(std::chrono::steady_clock::time_point since) {
  if (!entry_ || !entry_->settled) return;
  // From busy only: an entry already idle keeps its time, an evicted one
  // stays evicted. Only this connection's loop moves it on from busy, so
  // its time is written before a newcomer can see it idle.
  if (entry_->stage.load(std::memory_order_relaxed) != PendingConnections::Entry::Stage::busy) return;
  entry_->idle_since.store(since.time_since_epoch().count(), std::memory_order_relaxed);
  entry_->stage.store(PendingConnections::Entry::Stage::idle, std::memory_order_release);
}

bool ListenerSlot::busy() {
  if (!entry_) return true;
  if (entry_->settled) {
    auto stage = PendingConnections::Entry::Stage::idle;
    if (entry_->stage.compare_exchange_strong(stage, PendingConnections::Entry::Stage::busy,
                                              std::memory_order_acq_rel) ||
        stage == PendingConnections::Entry::Stage::busy) {
      return true;
    }
  }
  return !evicted();
}

bool ListenerSlot::evicted() {
  if (!entry_) return false;
  const std::lock_guard lock(pending_->mutex_);
  // The connection ends on its own now: a cancel posted for it would only
  // cut its goodbye.
  if (entry_->evicted) entry_->socket = nullptr;
  return entry_->evicted;
}

std::optional<ListenerSlot> PendingConnections::take_for_newcomer(const ListenerLimits& limits,
                                                                  const std::optional<SourceShares::Key>& source) {
  const bool by_source = limits.sources && source;
  auto entry = pending_entry(by_source ? limits.sources : nullptr, source.value_or(SourceShares::Key{}));
  std::shared_ptr<Entry> victim;
  {
    const std::lock_guard lock(mutex_);
    if (silent_.size == 0 && spoken_.size == 0 && kept_ == nullptr) return std::nullopt;
    // The newcomer's share is taken before the victim's goes back: a source
    // that holds its share gains nothing by evicting another's connection.
    const bool share_taken = by_source && limits.sources->try_take(*source);
    Entry* chosen = take_victim(by_source && !share_taken, source);
    if (chosen == nullptr) {
      if (share_taken) limits.sources->give_back(*source);
      return std::nullopt;
    }
    victim = chosen->shared_from_this();  // still linked: its slot owns it
    const bool same_source = by_source && victim->source == source;
    // Trading places with itself, a source keeps the share it held.
    if (share_taken && same_source) limits.sources->give_back(*source);
    if (victim->source && !same_source && limits.sources) limits.sources->give_back(*victim->source);
    const bool kept = victim->settled;
    push_newest(*entry, silent_);
    // Ended on its own loop, where its socket lives (one that has not
    // started yet ends when it does). Posted while the victim's slot, and
    // so its loop, certainly still exist. A kept connection has nothing in
    // flight: its wait for the next request is cancelled, and it says
    // goodbye as any kept connection does at its end (a TLS session is left
    // whole for its close_notify). Any other has its socket closed under
    // whatever wait it is in.
    if (victim->loop) {
      boost::asio::post(victim->loop, [pending = limits.pending, victim, kept] {
        boost::asio::ip::tcp::socket* socket = nullptr;
        {
          const std::lock_guard lock(pending->mutex_);
          socket = victim->socket;
        }
        if (socket == nullptr) return;
        boost::system::error_code ignored;
        if (kept) {
          socket->cancel(ignored);
        } else {
          socket->close(ignored);
        }
      });
    }
  }
  // The victim's permit and active count pass to the newcomer as they are.
  return ListenerSlot(limits.counters, limits.permits, by_source ? limits.sources : nullptr,
                      source.value_or(SourceShares::Key{}), limits.pending, std::move(entry));
}

namespace {

enum class Refusal { saturated, source_share };

void count_refusal(const ListenerLimits& limits, std::string_view listener, Refusal why) {
  const std::uint64_t n = limits.counters->rejected.fetch_add(1) + 1;
  if (!std::has_single_bit(n)) return;
  if (why == Refusal::saturated) {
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

void count_eviction(const ListenerLimits& limits, std::string_view listener) {
  const std::uint64_t n = limits.counters->evicted.fetch_add(1) + 1;
  if (std::has_single_bit(n)) {
    kListenerLimitsLog.debug("listener full; a newcomer took the slot of an idle or unauthenticated connection",
                             {{"listener", listener}, {"evicted_connections", n}});
  }
}

}  // namespace

std::optional<ListenerSlot> admit_connection(const ListenerLimits& limits, std::string_view listener,
                                             const std::optional<boost::asio::ip::address>& source) {
  const bool by_source = limits.sources && source;
  const auto key = by_source ? SourceShares::key_of(*source) : SourceShares::Key{};
  if (limits.permits->try_acquire()) {
    // Only a source that would take a free permit beyond its share is
    // refused for its share.
    if (!by_source || limits.sources->try_take(key)) {
      limits.counters->active.fetch_add(1);
      return ListenerSlot(limits.counters, limits.permits, by_source ? limits.sources : nullptr, key, limits.pending);
    }
    limits.permits->release();
    count_refusal(limits, listener, Refusal::source_share);
    return std::nullopt;
  }
  // A full pool is reported as such whoever is refused.
  if (limits.pending) {
    auto slot = limits.pending->take_for_newcomer(limits, by_source ? std::optional(key) : std::nullopt);
    if (slot) {
      count_eviction(limits, listener);
      return slot;
    }
  }
  count_refusal(limits, listener, Refusal::saturated);
  return std::nullopt;
}

ListenerLimits data_gateway_limits() {
  static const auto counters = std::make_shared<ListenerCounters>();
  static const std::size_t max = static_cast<std::size_t>(data_gateway_max_conns());
  static const auto permits = std::make_shared<PermitPool>(max);
  static const auto sources = std::make_shared<SourceShares>(max);
  static const auto pending = std::make_shared<PendingConnections>();
  ListenerLimits limits;
  limits.max_connections = max;
  limits.counters = counters;
  limits.permits = permits;
  limits.sources = sources;
  limits.pending = pending;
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
