#include "nfs/nfs_stripe.hpp"
#include "core/race.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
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

namespace tlvn::nfs {

namespace asio = boost::asio;
using SteadyPoint = std::chrono::steady_clock::time_point;

namespace {

constexpr log::Logger kStripeLog{"tolvane_worker::nfs::stripe"};

std::atomic<std::uint64_t> g_striped_reads_started{0};

// A counting semaphore: a taken permit is one token buffered in a channel of
// as many slots as permits, so a taker waits (cancellably) while all are out.
using StripeTokens = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Gives its token back when dropped, whoever drops it last (a reader that
// claimed nothing, the coordinator after the append, or the channel when the
// read ends with the message still queued).
class StripePermit {
 public:
  StripePermit() = default;
  explicit StripePermit(std::shared_ptr<StripeTokens> tokens) : tokens_(std::move(tokens)) {}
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
    if (tokens_) (void)tokens_->try_receive([](boost::system::error_code) {});
    tokens_.reset();
  }
  std::shared_ptr<StripeTokens> tokens_;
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

struct StripeMessage {
  std::uint64_t index = 0;
  StripeBytes data;
  StripePermit permit;
  std::optional<std::string> failure;
};

using StripeResults = asio::experimental::concurrent_channel<void(boost::system::error_code, StripeMessage)>;

// What the readers share with the coordinator.
struct StripePlan {
  FileHandle handle;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t stripe_count = 0;
  std::atomic<std::uint64_t> next_stripe{0};
  std::atomic<std::uint64_t> target_readers{1};
  std::shared_ptr<StripeTokens> permits;
  std::shared_ptr<StripeResults> results;
  std::shared_ptr<StripeBufferPool> buffers = std::make_shared<StripeBufferPool>();
  ClockPtr clock;
};

// The bound of the result channel makes room for every message that can be
// queued at once, so a send never has to wait; one that fails means the
// coordinator is gone.
bool send_to_coordinator(StripePlan& plan, StripeMessage message) {
  return plan.results->try_send(boost::system::error_code{}, std::move(message));
}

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
  while (index < plan->target_readers.load(std::memory_order_relaxed)) {
    // A free permit is taken at once; only a full semaphore is waited on (an
    // asynchronous send completes through the executor even when it could
    // go straight through, which costs a thread hop per stripe).
    if (!plan->permits->try_send(boost::system::error_code{})) {
      auto taking = plan->permits->async_send(boost::system::error_code{}, asio::use_awaitable);
      co_await std::move(taking);
    }
    StripePermit permit(plan->permits);
    const std::uint64_t stripe = plan->next_stripe.fetch_add(1);
    if (stripe >= plan->stripe_count) break;
    const std::uint64_t offset = plan->start + stripe * kStripeSize;
    const std::uint64_t length = std::min(plan->end - offset, kStripeSize);
    StripeBytes bytes(plan->buffers, static_cast<std::size_t>(length));
    auto reading = nfs_read_range_into(*session, plan->handle, offset, bytes.span());
    auto read = co_await std::move(reading);
    StripeMessage message;
    message.index = stripe;
    message.permit = std::move(permit);
    if (!read) {
      message.failure = read.error();
      (void)send_to_coordinator(*plan, std::move(message));
      break;
    }
    message.data = std::move(bytes);
    if (!send_to_coordinator(*plan, std::move(message))) break;
  }
  auto closing = NfsOriginSession::close(std::move(session));
  co_await std::move(closing);
}

// The readers of one read: aborted and awaited together.
class StripeReaders {
 public:
  StripeReaders(asio::any_io_executor executor, NfsOrigin origin, std::shared_ptr<StripePlan> plan)
      : executor_(std::move(executor)), origin_(std::move(origin)), plan_(std::move(plan)) {}
  StripeReaders(const StripeReaders&) = delete;
  StripeReaders& operator=(const StripeReaders&) = delete;
  // A frame destroyed without stop() (its context torn down) still aborts
  // them; they keep what they share alive until they end.
  ~StripeReaders() {
    for (const auto& reader : readers_) reader.abort();
  }

  void start(std::uint64_t index) {
    readers_.push_back(
        link::TaskHandle::spawn(executor_, stripe_reader_task(origin_, plan_, index), "nfs origin stripe reader"));
  }

  asio::awaitable<void> stop() {
    for (const auto& reader : readers_) reader.abort();
    for (const auto& reader : readers_) {
      auto joining = reader.join();
      co_await std::move(joining);
    }
  }

 private:
  asio::any_io_executor executor_;
  NfsOrigin origin_;
  std::shared_ptr<StripePlan> plan_;
  std::vector<link::TaskHandle> readers_;
};

// The local file, touched only on the blocking pool. Shared with the jobs, so
// a job still running when the caller's frame goes writes to it, not to a
// descriptor number reused by then.
struct StripeLocalFile {
  int fd = -1;
  ~StripeLocalFile() {
    if (fd >= 0) ::close(fd);
  }
};

std::string system_error_text(int error) { return std::strerror(error); }

struct OpenStripeFile {
  std::shared_ptr<StripeLocalFile> file;
  std::string path;
  bool append = false;
  std::expected<void, std::string> operator()() const {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC);
    file->fd = ::open(path.c_str(), flags, 0666);
    if (file->fd < 0) return std::unexpected("open partial file: " + system_error_text(errno));
    return {};
  }
};

// Appends the stripes in order with as few calls as the kernel allows: a run
// of stripes that arrived together costs one trip to the blocking pool and
// one writev, not one of each per stripe.
struct AppendStripes {
  std::shared_ptr<StripeLocalFile> file;
  std::shared_ptr<std::vector<StripeMessage>> stripes;
  std::expected<void, std::string> operator()() const {
    std::vector<iovec> pieces;
    pieces.reserve(stripes->size());
    for (const auto& stripe : *stripes) pieces.push_back(iovec{stripe.data.span().data(), stripe.data.size()});
    std::size_t first = 0;
    while (first < pieces.size()) {
      if (pieces[first].iov_len == 0) {
        ++first;
        continue;
      }
      const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - first, IOV_MAX));
      const ssize_t n = ::writev(file->fd, pieces.data() + first, count);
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
};

struct StripeRead {
  std::filesystem::path path;
  NfsReadProgress progress;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::optional<NfsReadPacing> limiter;
  std::shared_ptr<StripePlan> plan;
  StripeReaders* readers = nullptr;
};

asio::awaitable<std::expected<void, std::string>> coordinate_stripes(StripeRead read) {
  using namespace asio::experimental::awaitable_operators;
  StripePlan& plan = *read.plan;
  auto file = std::make_shared<StripeLocalFile>();
  {
    OpenStripeFile opener{file, read.path.string(), read.start > 0};
    auto opening = spawn_blocking(std::move(opener));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(opened.error());
  }
  const std::string file_label = read.path.string();
  StripeRamp ramp(file_label, plan.stripe_count, plan.clock->steady_now());
  std::map<std::uint64_t, StripeMessage> waiting;
  std::uint64_t next_to_write = 0;
  // What the readers have queued, taken without a wait; a failure ends the
  // read with its text.
  std::optional<std::string> failed;
  const auto take_queued = [&] {
    bool took = false;
    while (!failed && plan.results->try_receive([&](boost::system::error_code, StripeMessage message) {
      if (message.failure) {
        failed = std::move(message.failure);
        return;
      }
      const std::uint64_t index = message.index;
      ramp.received(message.data.size());
      waiting.emplace(index, std::move(message));
    })) {
      took = true;
    }
    return took;
  };
  while (next_to_write < plan.stripe_count) {
    // Only an empty channel is waited on, under the stall limit.
    if (!take_queued()) {
      auto receiving = plan.results->async_receive(asio::use_awaitable);
      auto stalling = plan.clock->sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kStripeStallLimit));
      auto raced = co_await tlvn::race(std::move(receiving), std::move(stalling));
      if (raced.index() == 1) co_return std::unexpected(std::string("nfs origin: striped readers stalled"));
      StripeMessage message = std::get<0>(std::move(raced));
      if (message.failure) co_return std::unexpected(std::move(*message.failure));
      const std::uint64_t index = message.index;
      ramp.received(message.data.size());
      waiting.emplace(index, std::move(message));
      (void)take_queued();
    }
    if (failed) co_return std::unexpected(std::move(*failed));
    auto run = std::make_shared<std::vector<StripeMessage>>();
    for (auto next = waiting.find(next_to_write); next != waiting.end();
         next = waiting.find(next_to_write + run->size())) {
      run->push_back(std::move(next->second));
      waiting.erase(next);
    }
    if (!run->empty()) {
      if (read.limiter) {
        for (const auto& stripe : *run) {
          auto pacing = read.limiter->acquire(stripe.data.size());
          co_await std::move(pacing);
        }
      }
      AppendStripes append{file, run};
      auto appending = spawn_blocking(std::move(append));
      auto appended = co_await std::move(appending);
      if (!appended) co_return std::unexpected(appended.error());
      for (const auto& stripe : *run) {
        const std::uint64_t length = stripe.data.size();
        if (read.progress) read.progress(kNfsBytesWritten, length);
        ramp.appended(length);
        ++next_to_write;
      }
      // The stripes go now, and their permits with them.
      run->clear();
    }
    std::optional<std::uint64_t> limiter_rate;
    if (read.limiter) limiter_rate = read.limiter->rate ? read.limiter->rate() : 0;
    const auto now = plan.clock->steady_now();
    auto change = ramp.early_step(now, next_to_write, limiter_rate);
    if (change == StripeRamp::Change::none) change = ramp.after_message(now, next_to_write, limiter_rate);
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
  plan->permits = std::make_shared<StripeTokens>(executor, kStripesInFlight);
  plan->results = std::make_shared<StripeResults>(executor, kStripeResultSlots);
  plan->clock = std::move(clock);

  StripeReaders readers(executor, std::move(origin), plan);
  readers.start(0);
  std::expected<void, std::string> outcome;
  std::exception_ptr abandoned;
  try {
    auto coordinating = coordinate_stripes(StripeRead{std::move(path), std::move(progress), start, plan->end,
                                                      std::move(limiter), plan, &readers});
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
  // Stripes still queued go with the channel, and their permits with them.
  plan->results->reset();
  if (abandoned) std::rethrow_exception(abandoned);
  co_return outcome;
}

}  // namespace tlvn::nfs
