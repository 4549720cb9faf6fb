#include "nfs/nfs_stripe.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <condition_variable>
#include <future>
#include <thread>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "link/commands/task_handle.hpp"
#include "nfs/nfs_read.hpp"
#include "util/confined_dir.hpp"

namespace tlvn::nfs {

namespace asio = boost::asio;
using SteadyPoint = std::chrono::steady_clock::time_point;

namespace {

constexpr log::Logger kStripeLog{"tolvane_worker::nfs::stripe"};

std::atomic<std::uint64_t> g_striped_reads_started{0};

// A counting semaphore taken by the readers' threads and given back by
// whoever drops a permit; a stopped one hands out nothing more and wakes
// every taker.
class StripeSemaphore {
 public:
  explicit StripeSemaphore(std::uint64_t permits) : free_(permits) {}
  // False once stopped.
  bool acquire() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [this] { return stopped_ || free_ > 0; });
    if (stopped_) return false;
    --free_;
    return true;
  }
  // A permit if one is free now.
  bool try_acquire() {
    const std::lock_guard lock(mutex_);
    if (stopped_ || free_ == 0) return false;
    --free_;
    return true;
  }
  void release() {
    {
      const std::lock_guard lock(mutex_);
      ++free_;
    }
    freed_.notify_one();
  }
  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    freed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t free_;
  bool stopped_ = false;
};

// Gives its token back when dropped, whoever drops it last (a reader that
// claimed nothing, the writer after the append, or the read's end).
class StripePermit {
 public:
  StripePermit() = default;
  explicit StripePermit(std::shared_ptr<StripeSemaphore> tokens) : tokens_(std::move(tokens)) {}
  StripePermit(StripePermit&& other) noexcept : tokens_(std::move(other.tokens_)) {}
  StripePermit& operator=(StripePermit&& other) noexcept {
    if (this != &other) {
      give_back();
      tokens_ = std::move(other.tokens_);
    }
    return *this;
  }
  ~StripePermit() { give_back(); }

 private:
  void give_back() {
    if (tokens_) tokens_->release();
    tokens_.reset();
  }
  std::shared_ptr<StripeSemaphore> tokens_;
};

// Stripe buffers, kept for the whole read and reused: a permit bounds how
// many are out at once, so the pool never holds more than 32. A fresh buffer
// per stripe would fault in 256 new pages each time, which on a virtual
// machine costs more than the READ itself.
class StripeBufferPool {
 public:
  std::unique_ptr<char[]> take() {
    {
      const std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        auto buffer = std::move(free_.back());
        free_.pop_back();
        return buffer;
      }
    }
    return std::unique_ptr<char[]>(new char[kStripeSize]);
  }
  void give_back(std::unique_ptr<char[]> buffer) {
    const std::lock_guard lock(mutex_);
    free_.push_back(std::move(buffer));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<char[]>> free_;
};

// One stripe's bytes, back in the pool when dropped.
class StripeBytes {
 public:
  StripeBytes() = default;
  StripeBytes(std::shared_ptr<StripeBufferPool> pool, std::size_t size)
      : pool_(std::move(pool)), buffer_(pool_->take()), size_(size) {}
  StripeBytes(StripeBytes&&) noexcept = default;
  StripeBytes& operator=(StripeBytes&& other) noexcept {
    if (this != &other) {
      give_back();
      pool_ = std::move(other.pool_);
      buffer_ = std::move(other.buffer_);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~StripeBytes() { give_back(); }

  [[nodiscard]] std::span<char> span() const { return {buffer_.get(), size_}; }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  void give_back() {
    if (pool_ && buffer_) pool_->give_back(std::move(buffer_));
    pool_.reset();
  }
  std::shared_ptr<StripeBufferPool> pool_;
  std::unique_ptr<char[]> buffer_;
  std::size_t size_ = 0;
};

// A stripe read whole, with the permit taken for it.
struct StripeData {
  StripeBytes data;
  StripePermit permit;
};

// What the coordinator hears: a failure text, or (none) that more stripes
// were appended since it last looked.
struct StripeMessage {
  std::optional<std::string> failure;
};

using StripeResults = asio::experimental::concurrent_channel<void(boost::system::error_code, StripeMessage)>;

// The local file, shared by the readers that append to it: a job still
// running when the caller's frame goes writes to it, not to a descriptor
// number reused by then.
struct StripeLocalFile {
  int fd = -1;
  ~StripeLocalFile() {
    if (fd >= 0) ::close(fd);
  }
};

std::string system_error_text(int error) { return std::strerror(error); }

// Appends a run of stripes in order with as few calls as the kernel allows.
std::expected<void, std::string> append_stripes(int fd, std::span<const StripeData> stripes) {
  std::vector<iovec> pieces;
  pieces.reserve(stripes.size());
  for (const auto& stripe : stripes) pieces.push_back(iovec{stripe.data.span().data(), stripe.data.size()});
  std::size_t first = 0;
  while (first < pieces.size()) {
    if (pieces[first].iov_len == 0) {
      ++first;
      continue;
    }
    const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - first, IOV_MAX));
    const ssize_t n = ::writev(fd, pieces.data() + first, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("write partial file: " + system_error_text(errno));
    if (n == 0) return std::unexpected("write partial file: " + system_error_text(EIO));
    auto left = static_cast<std::size_t>(n);
    while (left > 0) {
      iovec& piece = pieces[first];
      const std::size_t taken = std::min(left, piece.iov_len);
      piece.iov_base = static_cast<char*>(piece.iov_base) + taken;
      piece.iov_len -= taken;
      left -= taken;
      if (piece.iov_len == 0) ++first;
    }
  }
  return {};
}

// What the readers share with the coordinator.
struct StripePlan {
  FileHandle handle;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t stripe_count = 0;
  std::atomic<std::uint64_t> next_stripe{0};
  std::atomic<std::uint64_t> target_readers{1};
  // Set when the read ends or is abandoned: every reader stops at once.
  std::atomic<bool> stop{false};
  std::shared_ptr<StripeSemaphore> permits;
  std::shared_ptr<StripeResults> results;
  std::shared_ptr<StripeBufferPool> buffers = std::make_shared<StripeBufferPool>();
  std::shared_ptr<StripeLocalFile> file = std::make_shared<StripeLocalFile>();
  std::optional<NfsReadPacing> limiter;
  std::string label;  // the local path, for the ramp's events
  asio::any_io_executor executor;
  ClockPtr clock;

  // The ordered append. The reader that completes the next stripe to write
  // takes the pen and appends every stripe that is then in order, on its own
  // thread: the bytes go from the reader's buffer to the file without a hop
  // to the coordinator or to the blocking pool, and the file only ever
  // holds a prefix of whole stripes.
  std::mutex order_mutex;
  std::map<std::uint64_t, StripeData> waiting;
  std::uint64_t next_to_write = 0;
  bool pen_taken = false;
  bool write_failed = false;
  // Stripes appended (and bytes of stripes read, in any order), for the
  // coordinator's progress and measurement; `appended` is only raised.
  std::atomic<std::uint64_t> appended{0};
  std::atomic<std::uint64_t> received_bytes{0};
  std::atomic<bool> appended_told{false};

  // For the stall limit, in ticks of the plan's clock: when the coordinator
  // last heard from the readers, and when the pen holder last ended a wait
  // for its pacing. While `pacing` is set the readers are held back by the
  // limiter or the inference gate, not stalled.
  std::atomic<std::chrono::steady_clock::rep> heard_at{0};
  std::atomic<std::chrono::steady_clock::rep> paced_until{0};
  std::atomic<bool> pacing{false};

  void mark_heard() { heard_at.store(clock->steady_now().time_since_epoch().count()); }
};

// The bound of the result channel makes room for every message that can be
// queued at once (one failure per reader, one note of appends and the stall
// watch's failure), so a send never has to wait; one that fails means the
// coordinator is gone.
bool send_to_coordinator(StripePlan& plan, StripeMessage message) {
  return plan.results->try_send(boost::system::error_code{}, std::move(message));
}

// One stripe's pacing, run on the read's executor for a reader's thread.
asio::awaitable<void> pace_stripe(std::function<asio::awaitable<void>(std::uint64_t)> acquire, std::uint64_t bytes,
                                  std::shared_ptr<std::promise<bool>> paced) {
  try {
    auto acquiring = acquire(bytes);
    co_await std::move(acquiring);
    paced->set_value(true);
  } catch (...) {
    paced->set_value(false);
  }
}

// The limiter's pacing of `bytes`, waited for on a reader's thread; false
// when the read stops first or the pacing fails. A stop ends the pending
// acquire and waits for it: a stopped read leaves no acquire behind to
// take a slot for bytes it will never send.
// `paced_for` gains the time this thread waited for the pacing.
bool pace_on_thread(StripePlan& plan, std::uint64_t bytes, std::chrono::steady_clock::duration& paced_for) {
  const SteadyPoint began = plan.clock->steady_now();
  auto paced = std::make_shared<std::promise<bool>>();
  auto done = paced->get_future();
  plan.pacing.store(true);
  const auto pacing = link::TaskHandle::spawn(plan.executor, pace_stripe(plan.limiter->acquire, bytes, paced),
                                              "nfs origin stripe pacing");
  bool stopped = false;
  while (done.wait_for(NfsOriginSession::kThreadReadSlice) != std::future_status::ready) {
    // Asked again each slice: an abort that comes before the task has begun
    // finds nothing to cancel yet.
    if (plan.stop.load(std::memory_order_relaxed)) {
      pacing.abort();
      stopped = true;
    }
  }
  bool went = false;
  try {
    went = done.get();
  } catch (...) {
    // Aborted before it began: its frame went without a word.
  }
  // The end first, then the flag: the stall watch reads them the other way.
  const SteadyPoint ended = plan.clock->steady_now();
  paced_for += ended - began;
  plan.paced_until.store(ended.time_since_epoch().count());
  plan.pacing.store(false);
  return went && !stopped;
}

// Hands a whole stripe to the ordered append; false when the read is over
// for this reader (a failed append, a stop). `paced_for` gains the time the
// appends it made waited for their pacing.
bool deliver_stripe(StripePlan& plan, std::uint64_t index, StripeData stripe,
                    std::chrono::steady_clock::duration& paced_for) {
  plan.received_bytes.fetch_add(stripe.data.size(), std::memory_order_relaxed);
  std::vector<StripeData> run;
  {
    const std::lock_guard lock(plan.order_mutex);
    if (plan.write_failed) return false;
    plan.waiting.emplace(index, std::move(stripe));
    if (plan.pen_taken) return true;
    plan.pen_taken = true;
  }
  for (;;) {
    std::uint64_t first = 0;
    {
      const std::lock_guard lock(plan.order_mutex);
      first = plan.next_to_write;
      for (auto next = plan.waiting.find(first + run.size()); next != plan.waiting.end();
           next = plan.waiting.find(first + run.size())) {
        run.push_back(std::move(next->second));
        plan.waiting.erase(next);
      }
      if (run.empty()) {
        plan.pen_taken = false;
        return true;
      }
    }
    // Paced, each stripe goes to the file as soon as its slot has come, so
    // the file and the coordinator see the bytes as the limiter lets them
    // go, never a whole run held back until the last of its slots.
    const std::size_t batch = plan.limiter ? 1 : run.size();
    for (std::size_t at = 0; at < run.size(); at += batch) {
      const std::span<StripeData> part(run.data() + at, std::min(batch, run.size() - at));
      const bool paced = !plan.limiter || pace_on_thread(plan, part.front().data.size(), paced_for);
      auto appended = paced ? append_stripes(plan.file->fd, part) : std::expected<void, std::string>{};
      {
        const std::lock_guard lock(plan.order_mutex);
        if (!paced || !appended) {
          plan.write_failed = true;
          plan.pen_taken = false;
        } else {
          plan.next_to_write = first + at + part.size();
          plan.appended.store(plan.next_to_write);
        }
      }
      // The stripes go now, and their permits with them.
      for (auto& written : part) written = StripeData{};
      if (!paced) return false;
      if (!appended) {
        StripeMessage failed;
        failed.failure = std::move(appended.error());
        (void)send_to_coordinator(plan, std::move(failed));
        return false;
      }
      if (!plan.appended_told.exchange(true) && !send_to_coordinator(plan, StripeMessage{})) {
        const std::lock_guard lock(plan.order_mutex);
        plan.pen_taken = false;
        return false;
      }
    }
    run.clear();
  }
}

// Runs `f` on a thread of its own and resumes the caller with its result,
// like spawn_blocking; for a job that holds its thread for a whole read
// (a reader), which on the shared pool could leave no thread for others.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_on_own_thread(F f) {
  using R = std::invoke_result_t<F>;
  auto start = [](auto handler, F job) {
    using Pending = tlvn::detail::PendingBlockingResult<decltype(handler), R>;
    auto pending = std::make_shared<Pending>(std::move(handler));
    if (!tlvn::detail::track_blocking_wait(pending->context(), pending)) return;
    std::thread([pending = std::move(pending), job = std::optional<F>(std::move(job))]() mutable {
      std::exception_ptr error;
      std::optional<R> value;
      try {
        value.emplace((*job)());
      } catch (...) {
        error = std::current_exception();
      }
      job.reset();
      pending->complete(std::move(error), std::move(value));
    }).detach();
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<R>)>(
      std::move(start), asio::use_awaitable, std::move(f));
  auto value = co_await std::move(op);
  co_return std::move(*value);
}

// READs each reader keeps in flight on its connection: the server prepares
// the next reply while this one is received, so the connection never idles
// for a round trip between stripes.
constexpr std::size_t kStripeReaderDepth = 2;

// One reader's stripes after its session is open, on a thread of its own that
// drives the session's socket with poll(2). Yields the session for the
// orderly unmount, or nothing when stopped (the session dropped).
struct StripeReaderLoop {
  std::unique_ptr<NfsOriginSession> session;
  std::shared_ptr<StripePlan> plan;
  std::uint64_t index = 0;

  struct Slot {
    bool active = false;
    std::uint64_t stripe = 0;
    std::uint64_t offset = 0;  // of the stripe in the file
    std::uint64_t done = 0;    // bytes of it read so far
    StripeData stripe_data;
    NfsOriginSession::ThreadRead read;
  };
  using Slots = std::array<Slot, kStripeReaderDepth>;

  std::unique_ptr<NfsOriginSession> operator()() {
    Slots slots;
    const bool orderly = run(slots);
    // No READ may still be out when its slot goes.
    if (std::any_of(slots.begin(), slots.end(), [](const Slot& slot) { return slot.active; })) {
      session->abandon_thread_reads();
    }
    if (!orderly) session.reset();
    return std::move(session);
  }

  void fail(std::string text) const {
    StripeMessage message;
    message.failure = std::move(text);
    (void)send_to_coordinator(*plan, std::move(message));
  }

  // The next piece of a stripe, in READs of the session's read size.
  std::optional<std::string> start_piece(Slot& slot) const {
    const std::uint64_t left = slot.stripe_data.data.size() - slot.done;
    const auto ask = static_cast<std::size_t>(std::min<std::uint64_t>(session->read_size(), left));
    slot.read.offset = slot.offset + slot.done;
    slot.read.into = slot.stripe_data.data.span().subspan(static_cast<std::size_t>(slot.done), ask);
    return session->start_thread_read(plan->handle, slot.read);
  }

  // True for the stops after which the session is unmounted.
  bool run(Slots& slots) {
    bool exhausted = false;
    for (;;) {
      if (plan->stop.load(std::memory_order_relaxed)) return false;
      std::size_t active = 0;
      for (const auto& slot : slots) active += slot.active ? 1 : 0;
      for (auto& slot : slots) {
        if (slot.active || exhausted || index >= plan->target_readers.load(std::memory_order_relaxed)) continue;
        // Only a reader with nothing in flight waits for a permit: one that
        // waited while holding a stripe could hold the very stripe whose
        // append would free a permit.
        if (active > 0 && !plan->permits->try_acquire()) continue;
        if (active == 0 && !plan->permits->acquire()) return false;
        StripePermit permit(plan->permits);
        const std::uint64_t stripe = plan->next_stripe.fetch_add(1);
        if (stripe >= plan->stripe_count) {
          exhausted = true;
          continue;
        }
        slot.stripe = stripe;
        slot.offset = plan->start + stripe * kStripeSize;
        slot.done = 0;
        slot.stripe_data.data =
            StripeBytes(plan->buffers, static_cast<std::size_t>(std::min(plan->end - slot.offset, kStripeSize)));
        slot.stripe_data.permit = std::move(permit);
        slot.active = true;
        ++active;
        if (auto refused = start_piece(slot)) {
          fail(std::move(*refused));
          return true;
        }
      }
      if (active == 0) return true;
      auto deadline = std::chrono::steady_clock::time_point::max();
      for (const auto& slot : slots) {
        if (slot.active) deadline = std::min(deadline, slot.read.deadline);
      }
      const auto any_done = [&slots] {
        return std::any_of(slots.begin(), slots.end(), [](const Slot& slot) { return slot.active && slot.read.done; });
      };
      auto served = session->serve_thread_reads(any_done, deadline, plan->stop);
      if (!served) {
        fail(std::move(served.error()));
        return true;
      }
      if (!*served) return false;
      for (auto& slot : slots) {
        if (!slot.active || !slot.read.done) continue;
        const auto& read = slot.read;
        std::optional<std::string> failure = read.failure;
        if (!failure && read.status != kNfs3Ok) failure = "nfs origin read: " + nfs_status_name(read.status);
        if (!failure && read.count == 0) failure = std::string(kOriginFileEndedEarly);
        if (!failure) {
          slot.done += read.count;
          if (read.eof && slot.done < slot.stripe_data.data.size()) failure = std::string(kOriginFileEndedEarly);
        }
        if (failure) {
          fail(std::move(*failure));
          return true;
        }
        if (slot.done < slot.stripe_data.data.size()) {
          if (auto refused = start_piece(slot)) {
            fail(std::move(*refused));
            return true;
          }
          continue;
        }
        slot.active = false;
        std::chrono::steady_clock::duration away{};
        if (!deliver_stripe(*plan, slot.stripe, std::move(slot.stripe_data), away)) return true;
        // While this reader waited for the pacing of its appends it did not
        // read its socket: its other READs' limits do not count that time
        // (their replies may wait, half received). Only the pacing counts:
        // the clock the limits run on may move on while an append is made,
        // and that time was no wait of the reader's.
        for (auto& other : slots) {
          if (other.active) other.read.deadline += away;
        }
      }
    }
  }
};

asio::awaitable<void> stripe_reader_task(NfsOrigin origin, std::shared_ptr<StripePlan> plan, std::uint64_t index) {
  auto opening = NfsOriginSession::open(std::move(origin), plan->clock);
  auto opened = co_await std::move(opening);
  if (!opened) {
    StripeMessage failed;
    failed.failure = opened.error();
    (void)send_to_coordinator(*plan, std::move(failed));
    co_return;
  }
  // An abort unwinds from the wait it is in and drops the session without
  // the unmount; only the orderly stops below unmount.
  std::unique_ptr<NfsOriginSession> session = std::move(*opened);
  if (plan->stop.load()) co_return;
  auto running = run_on_own_thread(StripeReaderLoop{std::move(session), plan, index});
  session = co_await std::move(running);
  if (!session) co_return;
  auto closing = NfsOriginSession::close(std::move(session));
  co_await std::move(closing);
}

// The stall limit, beside the coordinator: once the readers have been quiet
// for kStripeStallLimit (no stripe appended, no failure, and no wait for the
// limiter's slot or the inference gate, which hold them back but are no
// stall) it tells the coordinator so through the channel. Counted from the
// later of the last message heard and the end of the last pacing.
asio::awaitable<void> watch_for_stall(std::shared_ptr<StripePlan> plan) {
  using Steady = std::chrono::steady_clock;
  for (;;) {
    const auto now = plan->clock->steady_now();
    // The flag first: a pacing seen ended has stored its end already.
    auto quiet_since = now;
    if (!plan->pacing.load()) {
      quiet_since = Steady::time_point(Steady::duration(std::max(plan->heard_at.load(), plan->paced_until.load())));
    }
    const auto left = quiet_since + kStripeStallLimit - now;
    if (left <= Steady::duration::zero()) {
      StripeMessage stalled;
      stalled.failure = std::string("nfs origin: striped readers stalled");
      (void)send_to_coordinator(*plan, std::move(stalled));
      co_return;
    }
    auto sleeping = plan->clock->sleep(std::chrono::ceil<std::chrono::milliseconds>(left));
    co_await std::move(sleeping);
  }
}

// The readers of one read, and the stall watch over them: stopped, aborted
// and awaited together.
class StripeReaders {
 public:
  StripeReaders(asio::any_io_executor executor, NfsOrigin origin, std::shared_ptr<StripePlan> plan)
      : executor_(std::move(executor)), origin_(std::move(origin)), plan_(std::move(plan)) {}
  StripeReaders(const StripeReaders&) = delete;
  StripeReaders& operator=(const StripeReaders&) = delete;
  // A frame destroyed without stop() (its context torn down) still stops
  // them; they keep what they share alive until they end.
  ~StripeReaders() {
    halt();
    for (const auto& reader : readers_) reader.abort();
  }

  void start(std::uint64_t index) {
    readers_.push_back(
        link::TaskHandle::spawn(executor_, stripe_reader_task(origin_, plan_, index), "nfs origin stripe reader"));
  }
  void watch() {
    readers_.push_back(link::TaskHandle::spawn(executor_, watch_for_stall(plan_), "nfs origin stripe stall watch"));
  }

  asio::awaitable<void> stop() {
    halt();
    for (const auto& reader : readers_) reader.abort();
    for (const auto& reader : readers_) {
      auto joining = reader.join();
      co_await std::move(joining);
    }
  }

 private:
  // The readers' threads see this within a poll slice.
  void halt() {
    plan_->stop.store(true);
    plan_->permits->stop();
  }

  asio::any_io_executor executor_;
  NfsOrigin origin_;
  std::shared_ptr<StripePlan> plan_;
  std::vector<link::TaskHandle> readers_;
};

struct OpenStripeFile {
  std::shared_ptr<StripeLocalFile> file;
  std::string path;
  bool append = false;
  std::expected<void, std::string> operator()() const {
    // The partial file lies in a staging folder of a hub that others may
    // write: its folder is reached without a link on the way, the file opened
    // without following one and without blocking (a FIFO in its place never
    // holds a pool thread), and only a regular file is written.
    const auto failed = [](int err) { return std::unexpected("open partial file: " + system_error_text(err)); };
    auto entry = util::open_entry_parent(std::filesystem::path(path));
    if (!entry) return failed(entry.error().raw_os_error());
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | (append ? O_APPEND : O_TRUNC);
    auto fd = entry->parent.open_file(entry->name, flags, 0666);
    if (!fd) return failed(fd.error().raw_os_error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return failed(errno);
    if (!S_ISREG(st.st_mode)) return failed(EINVAL);
    file->fd = fd->release();
    return {};
  }
};

// Cuts the file back to the bytes reported as written: a reader may have
// appended stripes after the read failed or was abandoned.
struct CutToReported {
  std::shared_ptr<StripeLocalFile> file;
  std::uint64_t size = 0;
  void operator()() const {
    if (file->fd >= 0) (void)::ftruncate(file->fd, static_cast<off_t>(size));
  }
};

struct StripeRead {
  const NfsReadProgress* progress = nullptr;
  std::shared_ptr<StripePlan> plan;
  StripeReaders* readers = nullptr;
  // Stripes reported through `progress`, for the caller's cut on failure.
  std::uint64_t* reported = nullptr;
};

asio::awaitable<std::expected<void, std::string>> coordinate_stripes(StripeRead read) {
  StripePlan& plan = *read.plan;
  const std::string& file_label = plan.label;
  StripeRamp ramp(file_label, plan.stripe_count, plan.clock->steady_now());
  std::uint64_t& reported = *read.reported;
  std::uint64_t received = 0;
  const auto stripe_length = [&plan](std::uint64_t index) {
    return std::min(plan.end - (plan.start + index * kStripeSize), kStripeSize);
  };
  // One message handled: a failure ends the read with its text; a note of
  // appends is reported stripe by stripe.
  const auto handle = [&](StripeMessage message) -> std::optional<std::string> {
    plan.mark_heard();
    if (message.failure) return std::move(message.failure);
    plan.appended_told.store(false);
    const std::uint64_t appended = plan.appended.load();
    const std::uint64_t now_received = plan.received_bytes.load(std::memory_order_relaxed);
    ramp.received(now_received - received);
    received = now_received;
    for (; reported < appended; ++reported) {
      const std::uint64_t length = stripe_length(reported);
      if (*read.progress) (*read.progress)(kNfsBytesWritten, length);
      ramp.appended(length);
    }
    return std::nullopt;
  };
  while (reported < plan.stripe_count) {
    std::optional<std::string> failed;
    bool took = false;
    while (!failed && plan.results->try_receive([&](boost::system::error_code, StripeMessage message) {
      failed = handle(std::move(message));
    })) {
      took = true;
    }
    // Only an empty channel is waited on; the stall watch ends the wait
    // with a failure of its own once the readers have been quiet too long.
    if (!took) {
      auto receiving = plan.results->async_receive(asio::use_awaitable);
      failed = handle(co_await std::move(receiving));
    }
    if (failed) co_return std::unexpected(std::move(*failed));
    std::optional<std::uint64_t> limiter_rate;
    if (plan.limiter) limiter_rate = plan.limiter->rate ? plan.limiter->rate() : 0;
    const auto now = plan.clock->steady_now();
    auto change = ramp.early_step(now, reported, limiter_rate);
    if (change == StripeRamp::Change::none) change = ramp.after_message(now, reported, limiter_rate);
    if (change == StripeRamp::Change::grow) read.readers->start(ramp.readers() - 1);
    if (change != StripeRamp::Change::none) plan.target_readers.store(ramp.readers(), std::memory_order_relaxed);
  }
  // Appends are plain write(2) calls: nothing is held back in this process
  // that a flush would have to push out.
  co_return std::expected<void, std::string>{};
}

}  // namespace

std::uint64_t striped_reads_started() { return g_striped_reads_started.load(); }

double stripe_rate_mbps(double bytes_per_second) { return std::round(bytes_per_second / 1e6 * 100.0) / 100.0; }

StripeRamp::StripeRamp(std::string file, std::uint64_t stripe_count, SteadyPoint now)
    : file_(std::move(file)), stripe_count_(stripe_count), window_start_(now) {}

StripeRamp::Change StripeRamp::after_message(SteadyPoint now, std::uint64_t next_to_write,
                                             std::optional<std::uint64_t> limiter_rate) {
  const auto elapsed = now - window_start_;
  if (elapsed < kStripeWindow || next_to_write >= stripe_count_) return Change::none;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double rate = static_cast<double>(window_bytes_) / seconds;
  const bool capped = limiter_rate && *limiter_rate != 0 && rate >= kStripeCapFactor * static_cast<double>(*limiter_rate);
  const bool can_grow = readers_ < kStripeMaxReaders && stripe_count_ - next_to_write >= kStripesLeftToGrow;
  kStripeLog.debug("nfs origin stripe: window measured", {{"file", file_},
                                                          {"readers", readers_},
                                                          {"rate_mbps", stripe_rate_mbps(rate)},
                                                          {"capped_by_limiter", capped},
                                                          {"can_grow", can_grow}});
  Change change = Change::none;
  if (newcomer_pending_) {
    newcomer_pending_ = false;
    if (rate > kStripeNewcomerGain * best_rate_) {
      best_rate_ = rate;
    } else {
      ramp_frozen_ = true;
      kStripeLog.info("nfs origin stripe: newcomer bought no gain \u2014 retired, ramp frozen",
                      {{"file", file_},
                       {"readers_before", readers_},
                       {"readers_after", readers_ - 1},
                       {"rate_with_newcomer_mbps", stripe_rate_mbps(rate)},
                       {"best_rate_before_mbps", stripe_rate_mbps(best_rate_)}});
      --readers_;
      change = Change::retire;
    }
  } else {
    best_rate_ = std::max(best_rate_, rate);
    if (!capped && !ramp_frozen_ && can_grow) change = grow(rate);
  }
  restart_window(now);
  return change;
}

StripeRamp::Change StripeRamp::grow(double rate) {
  newcomer_pending_ = true;
  kStripeLog.info("nfs origin stripe: growing the fan-out \u2014 judging the newcomer on the next window",
                  {{"file", file_},
                   {"readers_before", readers_},
                   {"readers_after", readers_ + 1},
                   {"rate_mbps", stripe_rate_mbps(rate)}});
  ++readers_;
  return Change::grow;
}

void StripeRamp::restart_window(SteadyPoint now) {
  window_start_ = now;
  window_bytes_ = 0;
  window_received_ = 0;
}

StripeRamp::Change StripeRamp::early_step(SteadyPoint now, std::uint64_t next_to_write,
                                          std::optional<std::uint64_t> limiter_rate) {
  const auto elapsed = now - window_start_;
  if (ramp_frozen_ || elapsed < kStripeEarlyWindow || elapsed >= kStripeWindow ||
      window_received_ < kStripeEarlyBytes || next_to_write >= stripe_count_) {
    return Change::none;
  }
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double rate = static_cast<double>(window_received_) / seconds;
  if (newcomer_pending_ && !(rate > kStripeNewcomerGain * best_rate_)) return Change::none;
  const bool capped = limiter_rate && *limiter_rate != 0 && rate >= kStripeCapFactor * static_cast<double>(*limiter_rate);
  const bool can_grow = readers_ < kStripeMaxReaders && stripe_count_ - next_to_write >= kStripesLeftToGrow;
  kStripeLog.debug("nfs origin stripe: window measured", {{"file", file_},
                                                          {"readers", readers_},
                                                          {"rate_mbps", stripe_rate_mbps(rate)},
                                                          {"capped_by_limiter", capped},
                                                          {"can_grow", can_grow}});
  best_rate_ = std::max(best_rate_, rate);
  newcomer_pending_ = false;
  const Change change = !capped && can_grow ? grow(rate) : Change::none;
  restart_window(now);
  return change;
}

asio::awaitable<std::expected<void, std::string>> read_file_striped(std::filesystem::path path,
                                                                    NfsReadProgress progress, std::uint64_t start,
                                                                    std::uint64_t end,
                                                                    std::optional<NfsReadPacing> limiter,
                                                                    NfsOrigin origin, FileHandle handle,
                                                                    ClockPtr clock) {
  g_striped_reads_started.fetch_add(1);
  auto executor = co_await asio::this_coro::executor;
  auto plan = std::make_shared<StripePlan>();
  plan->handle = std::move(handle);
  plan->start = start;
  plan->end = std::max(start, end);
  plan->stripe_count = (plan->end - start + kStripeSize - 1) / kStripeSize;
  plan->permits = std::make_shared<StripeSemaphore>(kStripesInFlight);
  plan->results = std::make_shared<StripeResults>(executor, kStripeResultSlots);
  plan->limiter = std::move(limiter);
  plan->executor = executor;
  plan->clock = std::move(clock);
  plan->label = path.string();

  // The file is open before any reader can append to it.
  {
    OpenStripeFile opener{plan->file, path.string(), start > 0};
    auto opening = spawn_blocking(std::move(opener));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(opened.error());
  }
  StripeReaders readers(executor, std::move(origin), plan);
  plan->mark_heard();
  readers.start(0);
  readers.watch();
  std::uint64_t reported = 0;
  std::expected<void, std::string> outcome;
  std::exception_ptr abandoned;
  try {
    auto coordinating = coordinate_stripes(StripeRead{&progress, plan, &readers, &reported});
    outcome = co_await std::move(coordinating);
  } catch (...) {
    abandoned = std::current_exception();
  }
  // Whatever ended the read, no reader outlives it; a caller's cancellation
  // must not cut this wait short.
  if (abandoned) co_await asio::this_coro::reset_cancellation_state();
  {
    auto stopping = readers.stop();
    co_await std::move(stopping);
  }
  // Notes still queued go with the channel.
  plan->results->reset();
  if (!abandoned && !outcome) {
    // Stripes appended in order before the failure still count: the file
    // keeps them and they are reported. No reader is left, so `appended`
    // no longer moves.
    for (const std::uint64_t appended = plan->appended.load(); reported < appended; ++reported) {
      const std::uint64_t offset = start + reported * kStripeSize;
      if (progress) progress(kNfsBytesWritten, std::min(plan->end - offset, kStripeSize));
    }
  }
  if (abandoned || !outcome) {
    // The file keeps exactly the stripes reported as written, in order.
    const std::uint64_t kept = std::min(plan->end, start + reported * kStripeSize);
    // One quick call, made here: a hop to the blocking pool would keep the
    // caller waiting longer than the cut itself.
    CutToReported{plan->file, kept}();
  }
  if (abandoned) std::rethrow_exception(abandoned);
  co_return outcome;
}

}  // namespace tlvn::nfs
