/*
 * Downloads a file over HTTP into a partial file that can be resumed, as a single stream or as
 * byte ranges of a preallocated file. The two download coroutines loop over attempts: each attempt
 * is handed to the client's multi handle as a StreamTransfer, and the Result that comes back
 * decides between success, another try and an error. The curl callbacks write to disk on the
 * transfer loop's thread, while the retry decisions run on the caller's executor. A single stream
 * resumes from the file's length; parts resume from shared counters, which the sidecar functions
 * save and load.
 */
#include "transfer/fetch/http_download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <charconv>
#include <future>
#include <limits>
#include <mutex>
#include <string_view>

#include "cache/repo_copy.hpp"
#include "core/runtime.hpp"
#include "transfer/fetch/curl_multi.hpp"
#include "util/atomic_file.hpp"
#include "util/curl_easy.hpp"
#include "util/digest.hpp"
#include "util/strict_json.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::transfer {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kHttpUserAgent = "tolvane-worker";
constexpr long kHttpConnectTimeoutMs = 10'000;
constexpr long kHttpKeepAliveSecs = 30;
constexpr long kHttpIdleConnectionSecs = 90;
constexpr std::uint32_t kRetryAttemptLimit = 6;
constexpr std::chrono::seconds kRetryWindow{300};

// Judges the response headers only. Accepted does not mean that the body arrived: file_error,
// oversize and read_error in the Result tell about that.
enum class RangeOutcome : std::uint8_t { Accepted, Unauthorized, Throttled, RangeNotHonoured, HttpStatus, Transport };

// The whole length a "content-range" value states ("bytes 0-9/10", "bytes
// */10"); none when it is unknown ("*") or the value does not parse.
std::optional<std::uint64_t> content_range_total(std::string_view value) {
  value = util::trim(value);
  if (!value.starts_with("bytes")) return std::nullopt;
  const auto slash = value.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto total = util::trim(value.substr(slash + 1));
  std::uint64_t n = 0;
  // The whole rest must be a number that fits 64 bits, so "*", "10x" and an empty text all give
  // none.
  const auto [end, ec] = std::from_chars(total.data(), total.data() + total.size(), n);
  if (ec != std::errc() || end != total.data() + total.size()) return std::nullopt;
  return n;
}

RangeOutcome classify_status(long status, bool ranged) {
  if (status == 401) return RangeOutcome::Unauthorized;
  if (status == 416) return RangeOutcome::RangeNotHonoured;
  if (status == 429) return RangeOutcome::Throttled;
  if (status < 200 || status > 299) return RangeOutcome::HttpStatus;
  // A 200 answer to a range request carries the file from byte 0; writing it at the resume offset
  // would spoil the file. So 200 is accepted for a plain request, but a request for bytes from 500
  // onwards needs a 206.
  if (status == 206 || !ranged) return RangeOutcome::Accepted;
  return RangeOutcome::RangeNotHonoured;
}

// What one request does, on the plan's transfer loop.
struct StreamAttempt {
  std::shared_ptr<PeerHttpClient> client;  // its transfer loop outlives the request
  std::string url;
  std::optional<std::string> authorization;
  // The first byte to ask for: the file's length in a single stream, the part's start plus its
  // count in a part.
  std::uint64_t have = 0;
  // The planned length of the whole file, in a part's request too.
  std::uint64_t size = 0;
  fs::path destination;
  std::shared_ptr<BandwidthLimiter> limiter;
  asio::any_io_executor executor;
  std::shared_ptr<TransferProgress> progress;
  std::shared_ptr<std::atomic<bool>> abandon;  // the caller's: the whole plan gives up
  std::shared_ptr<std::atomic<bool>> stop;     // this download's waiter went away
  std::chrono::milliseconds read_timeout{30'000};
  // A part's request: bytes [have, *last] written at `have`, counted in
  // (*counters)[index] up to `part_length`.
  std::optional<std::uint64_t> last;
  std::shared_ptr<PartCounters> counters;
  std::size_t index = 0;
  std::uint64_t part_length = 0;

  [[nodiscard]] bool part() const { return last.has_value(); }
  [[nodiscard]] bool stopping() const { return abandon->load() || stop->load(); }

  struct Result {
    // Transport is the default, so an attempt that never got a response counts as a failed
    // connection, which the callers retry.
    RangeOutcome outcome = RangeOutcome::Transport;
    long status = 0;
    std::optional<std::string> retry_after;
    std::string transport_error;
    std::optional<std::string> file_error;
    bool oversize = false;
    // Set once a chunk has been written. The callers then renew the retry budget, since the source
    // does move forward.
    bool progressed = false;
    std::optional<std::string> read_error;
    std::optional<std::string> digest;  // of the bytes written, when the attempt began at 0
    // The whole length the source stated for its file, when it is not the
    // planned one: nothing was written.
    std::optional<std::uint64_t> source_size;
    util::UniqueFd flush;               // the partial file, to be flushed off the transfer loop
  };
};

// What a body callback does with its chunk: write it, pause the transfer, or end it.
enum class Pace : std::uint8_t { Go, Wait, Stop };

// One request on the plan's multi handle: its callbacks run on the transfer
// loop's thread, one at a time.
class StreamTransfer final : public CurlMulti::Transfer, public std::enable_shared_from_this<StreamTransfer> {
 public:
  using Done = std::function<void(StreamAttempt::Result)>;

  // Returns null and fills `failure` when libcurl gives no handle. `done` is not called in that
  // case, so the caller has to complete the wait itself.
  static std::shared_ptr<StreamTransfer> make(StreamAttempt attempt, std::weak_ptr<CurlMulti> multi, Done done,
                                              std::string& failure) {
    std::shared_ptr<StreamTransfer> t(new StreamTransfer(std::move(attempt), std::move(multi), std::move(done)));
    if (!t->handle_) {
      failure = "curl_easy_init failed";
      return nullptr;
    }
    t->configure();
    return t;
  }

  [[nodiscard]] CURL* easy() const override { return handle_.get(); }

  bool should_stop(std::chrono::steady_clock::time_point now) override {
    if (a_.stopping()) {
      // Marks the abort as our own, so that result_of does not report it as an error of the
      // source.
      stopped_by_us_ = true;
      return true;
    }
    // Time spent waiting for the limiter is not the source's silence.
    if (!waiting_for_limit_ && now - last_read_ > a_.read_timeout) {
      // stopped_by_us_ stays false here: result_of then reports the silence as a transport or read
      // error, and the caller may try again.
      read_timed_out_ = true;
      return true;
    }
    return false;
  }

  void finished(CURLcode rc) override {
    // The error buffer is more exact than the general text of the code, but libcurl may leave it
    // empty.
    std::string why = error_[0] != '\0' ? std::string(error_.data()) : std::string(curl_easy_strerror(rc));
    // The driver ends a silent request with an abort code, whose own text would hide the reason.
    // With the default of 30000 ms this reads "no data received for 30 s".
    if (read_timed_out_) why = "no data received for " + std::to_string(a_.read_timeout.count() / 1000) + " s";
    auto result = result_of(rc, why);
    // The caller may return, and its context go, as soon as it has the
    // result: nothing of that context may be left here to destroy later.
    a_.executor = {};
    // Taken out of the member first, so it runs at most once and its captures are freed when this
    // function returns, not whenever the transfer is destroyed.
    auto done = std::exchange(done_, nullptr);
    if (done) done(std::move(result));
  }

 private:
  StreamTransfer(StreamAttempt attempt, std::weak_ptr<CurlMulti> multi, Done done)
      : a_(std::move(attempt)),
        multi_(std::move(multi)),
        done_(std::move(done)),
        handle_(util::make_curl_easy()) {
    // The caller holds the client; a transfer that held it too could end it
    // on the loop's own thread.
    a_.client.reset();
  }

  void configure() {
    CURL* c = handle_.get();
    // Kept in a member because libcurl does not copy the list and reads it while the transfer
    // runs.
    if (a_.authorization) headers_.reset(curl_slist_append(nullptr, ("Authorization: " + *a_.authorization).c_str()));
    // libcurl writes the "bytes=" unit itself.
    range_ = std::to_string(a_.have) + "-" + (a_.last ? std::to_string(*a_.last) : std::string());
    curl_easy_setopt(c, CURLOPT_URL, a_.url.c_str());
    curl_easy_setopt(c, CURLOPT_PRIVATE, this);
    // No time limit and no abort flag here: the multi handle ends transfers.
    util::set_curl_transfer_options(c, {.max_redirects = 10, .error_buffer = error_.data()});
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, kHttpUserAgent.data());
    // The default, spelled out: a redirect to another host drops the header.
    curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kHttpConnectTimeoutMs);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, kHttpKeepAliveSecs);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, kHttpKeepAliveSecs);
    // A pooled connection that has been idle for longer than this is not used again; a new one is
    // opened.
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, kHttpIdleConnectionSecs);
    if (headers_) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers_.get());
    // Must stay the same test as the `ranged` argument in decide(): if they differed, a plain 200
    // could be refused or a 200 to a range request accepted. Resuming at 500 sends "500-"; a part
    // up to byte 1999 that starts at 1000 sends "1000-1999", with both ends included.
    if (a_.have > 0 || a_.last) curl_easy_setopt(c, CURLOPT_RANGE, range_.c_str());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &StreamTransfer::on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &StreamTransfer::on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
  }

  // The response is known once its headers end: anything but an accepted
  // answer ends the transfer here, an accepted one opens the partial file.
  bool decide() {
    // Set before the early returns below, so that result_of does not decide again after a refusal
    // here.
    decided_ = true;
    result_.status = status_;
    result_.retry_after = retry_after_;
    result_.outcome = classify_status(status_, a_.have > 0 || a_.part());
    // A source whose file is not the planned size can never complete it: a
    // 416 for the missing tail would otherwise restart it from byte 0 again
    // and again, and a part past its end would fall back to one stream.
    if ((status_ == 206 || status_ == 416) && content_total_ && *content_total_ != a_.size) {
      // For a plan of 1000 bytes, "bytes 0-99/900" ends here with 900. Nothing has been opened
      // yet, and since a 206 still has the outcome Accepted, the callers must look at source_size
      // before the outcome.
      result_.source_size = content_total_;
      return false;
    }
    if (result_.outcome != RangeOutcome::Accepted) return false;
    if (a_.part()) return open_part();
    auto opened = cache::open_staging_file(a_.destination, a_.have == 0);
    if (!opened) {
      result_.file_error = "open partial file: " + opened.error().display();
      return false;
    }
    fd_.reset(*opened);
    // New bytes are appended. `have` was read as the file's length just before the request, so the
    // end of the file is where the response begins.
    if (::lseek(fd_.get(), 0, SEEK_END) < 0) {
      result_.file_error = "open partial file: " + util::IoError::last().display();
      return false;
    }
    received_ = a_.have;
    // Only an attempt that starts at byte 0 sees the whole content; a resumed one has no digest to
    // offer.
    if (a_.have == 0) sha_.emplace();
    return true;
  }

  // The preallocated destination, never created here; a link in its place is
  // removed and never written through.
  bool open_part() {
    util::UniqueFd fd(::open(a_.destination.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
      // Saved at once, because the unlink below may change errno.
      const int why = errno;
      if (why == ELOOP) (void)::unlink(a_.destination.c_str());
      result_.file_error = "open destination part: " + util::IoError::from_errno(why).display();
      return false;
    }
    struct stat st {};
    // Other kinds of node can be opened for writing as well; only a regular file may receive the
    // part. O_NONBLOCK in the open keeps a pipe without a reader from holding up the transfer loop
    // before this check is reached.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      result_.file_error = "open destination part: " + util::IoError::from_errno(EINVAL).display();
      return false;
    }
    // The offset counts from the start of the whole file. Each part has a descriptor of its own
    // and so a write position of its own, which lets parts write to one file without moving each
    // other's.
    if (::lseek(fd.get(), static_cast<off_t>(a_.have), SEEK_SET) < 0) {
      result_.file_error = "seek destination part: " + util::IoError::last().display();
      return false;
    }
    fd_ = std::move(fd);
    return true;
  }

  // Bytes may move once the limiter has granted them. A transfer without
  // enough credit pauses (libcurl keeps the chunk) and asks the limiter on
  // the runtime; the grant resumes it on the loop.
  Pace pace(std::uint64_t n) {
    // Without a limiter nothing is counted. Otherwise credit left over from an earlier grant is
    // used before more is asked for.
    if (!a_.limiter || credit_ >= n) {
      if (a_.limiter) credit_ -= n;
      return Pace::Go;
    }
    // A download that is ending asks for no more bandwidth.
    if (a_.stopping()) return Pace::Stop;
    // A request is already on its way; a second one would take bandwidth for the same bytes twice.
    if (waiting_for_limit_) return Pace::Wait;
    waiting_for_limit_ = true;
    // Only the shortfall is asked for: with a credit of 10 and a chunk of 16384 bytes it is 16374.
    // The grant brings the credit to 16384, which a chunk of that size then uses up.
    const std::uint64_t need = n - credit_;
    auto grant = bandwidth_limiter_acquire(a_.limiter, need);
    // The completion handler does not run on the loop's thread, so it touches no member itself:
    // the change goes through `resume`. It holds weak pointers only, and a wait for bandwidth
    // therefore keeps neither the transfer nor the loop alive.
    asio::co_spawn(a_.executor, std::move(grant),
                   [self = weak_from_this(), multi = multi_, need](const std::exception_ptr&) {
                     auto loop = multi.lock();
                     if (!loop) return;
                     loop->resume(self, [need](CurlMulti::Transfer& t) {
                       auto& s = static_cast<StreamTransfer&>(t);
                       s.credit_ += need;
                       s.waiting_for_limit_ = false;
                       // Without a fresh start, a long wait for bandwidth would look like silence
                       // of the source at the next tick and end the transfer.
                       s.last_read_ = std::chrono::steady_clock::now();
                     });
                   });
    return Pace::Wait;
  }

  // The counter is raised only once the bytes are with the file system, so
  // the sidecar and the prefix hasher never count bytes not written.
  std::size_t on_part_body(const char* data, std::size_t n) {
    auto& counter = (*a_.counters)[a_.index];
    const std::uint64_t done = counter.load();
    const std::uint64_t remaining = a_.part_length > done ? a_.part_length - done : 0;
    // The part is full, so whatever else the source sends lies beyond it. Ending here is no error:
    // the caller sees the full counter and takes the part as done.
    if (remaining == 0) {
      stopped_by_us_ = true;
      return CURL_WRITEFUNC_ERROR;
    }
    // With a part of 1000 bytes, 900 done and a chunk of 300, only 100 are written; the rest
    // belongs to the next part.
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining));
    switch (pace(k)) {
      case Pace::Wait:
        return CURL_WRITEFUNC_PAUSE;
      case Pace::Stop:
        stopped_by_us_ = true;
        return CURL_WRITEFUNC_ERROR;
      case Pace::Go:
        break;
    }
    if (auto w = util::write_all(fd_.get(), std::string_view(data, k)); !w) {
      // A local failure is reported as file_error, which the callers do not retry.
      result_.file_error = "write destination part: " + w.error().display();
      stopped_by_us_ = true;
      return CURL_WRITEFUNC_ERROR;
    }
    counter.fetch_add(k);
    if (a_.progress) a_.progress->add_bytes(k);
    result_.progressed = true;
    // The whole chunk is reported as taken even if only k bytes were written, because libcurl
    // treats a smaller number as a write error.
    return n;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<StreamTransfer*>(user);
    const std::string_view line(data, size * count);
    t.last_read_ = std::chrono::steady_clock::now();
    // A status line begins a new response, for example after a redirect, so the header values of
    // the previous one must be forgotten.
    if (auto status = util::http_status_of_line(line)) {
      t.status_ = *status;
      t.retry_after_.reset();
      t.content_total_.reset();
      return line.size();
    }
    const auto trimmed = util::trim(line);
    if (!trimmed.empty()) {
      if (auto value = util::http_header_value(trimmed, "retry-after")) t.retry_after_ = std::string(*value);
      if (auto value = util::http_header_value(trimmed, "content-range")) t.content_total_ = content_range_total(*value);
      return line.size();
    }
    // The blank line also ends interim and redirect responses. These are not judged here, as the
    // final response is still to come.
    if (t.status_ < 200 || (t.status_ >= 300 && t.status_ <= 399)) return line.size();
    if (!t.decide()) {
      t.stopped_by_us_ = true;
      // Any number other than the line's length makes libcurl end the transfer, here before a body
      // is read.
      return 0;
    }
    return line.size();
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<StreamTransfer*>(user);
    const std::size_t n = size * count;
    t.last_read_ = std::chrono::steady_clock::now();
    // No file is open for this body. That happens, for example, with a redirect status that names
    // no new location: on_header left it undecided, and result_of judges it by its status
    // afterwards.
    if (!t.decided_ || !t.fd_) {
      t.stopped_by_us_ = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (t.a_.part()) return t.on_part_body(data, n);
    // The sum stops at the largest value instead of wrapping round; a wrapped sum would be small
    // and pass the size check below.
    const std::uint64_t received = t.received_ > std::numeric_limits<std::uint64_t>::max() - n
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : t.received_ + n;
    // Checked before the write, so this stream does not grow the file past the plan: with 900 of
    // 1000 bytes received, a chunk of 200 is refused as a whole.
    if (received > t.a_.size) {
      t.result_.oversize = true;
      t.stopped_by_us_ = true;
      return CURL_WRITEFUNC_ERROR;
    }
    switch (t.pace(n)) {
      case Pace::Wait:
        return CURL_WRITEFUNC_PAUSE;
      case Pace::Stop:
        t.stopped_by_us_ = true;
        return CURL_WRITEFUNC_ERROR;
      case Pace::Go:
        break;
    }
    if (auto w = util::write_all(t.fd_.get(), std::string_view(data, n)); !w) {
      t.result_.file_error = "write partial file: " + w.error().display();
      t.stopped_by_us_ = true;
      return CURL_WRITEFUNC_ERROR;
    }
    // The count, the digest and the progress move only after the write. A paused chunk is
    // delivered again, and counting it before the pause would count it twice.
    t.received_ = received;
    if (t.sha_) t.sha_->update(std::span(reinterpret_cast<const std::uint8_t*>(data), n));
    if (t.a_.progress) t.a_.progress->add_bytes(n);
    t.result_.progressed = true;
    return n;
  }

  StreamAttempt::Result result_of(CURLcode rc, const std::string& why) {
    if (!decided_) {
      long status = 0;
      curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &status);
      // Without a status, or after a failure that libcurl met itself, the connection is to blame.
      // When we ended the transfer and a status is known, that status is judged instead.
      if (status == 0 || (rc != CURLE_OK && !stopped_by_us_)) {
        result_.outcome = RangeOutcome::Transport;
        result_.transport_error = why;
        return std::move(result_);
      }
      status_ = status;
      // A redirect status that was not followed arrives here and ends as HttpStatus.
      decide();
    }
    if (result_.outcome == RangeOutcome::Accepted && fd_) {
      // Our own stops are left out: oversize and file_error carry their reason, and a full part or
      // a cancelled download needs none.
      if (rc != CURLE_OK && !stopped_by_us_) result_.read_error = why;
      // A part's bytes are counted once written; its file is flushed once
      // the whole download has been hashed and published.
      if (a_.part()) return std::move(result_);
      // Hands the descriptor over to run_stream_attempt, as a sync on this thread would hold up
      // the other requests of the loop.
      if (result_.progressed) result_.flush = std::move(fd_);
      // Covers what this attempt wrote, which may be less than the file. download_single_stream
      // passes it on only when the file is complete.
      if (sha_) result_.digest = util::to_hex(sha_->finish());
    }
    return std::move(result_);
  }

  StreamAttempt a_;
  std::weak_ptr<CurlMulti> multi_;
  Done done_;
  util::CurlEasy handle_;
  util::CurlList headers_;
  std::array<char, CURL_ERROR_SIZE> error_{};
  std::string range_;
  StreamAttempt::Result result_;
  long status_ = 0;
  std::optional<std::string> retry_after_;
  std::optional<std::uint64_t> content_total_;
  bool decided_ = false;
  bool stopped_by_us_ = false;
  bool read_timed_out_ = false;
  bool waiting_for_limit_ = false;
  // Bytes granted by the limiter and not yet used. Changed only on the loop's thread, by the
  // callbacks and by the step given to `resume`, so it needs no lock.
  std::uint64_t credit_ = 0;
  util::UniqueFd fd_;
  // The file's length as a single stream sees it, earlier attempts included. Parts use their
  // counter instead.
  std::uint64_t received_ = 0;
  std::optional<util::Sha256> sha_;
  // Runs from construction, so the wait for the first header counts towards the read time-out too.
  std::chrono::steady_clock::time_point last_read_ = std::chrono::steady_clock::now();
};

// Borrows the descriptor; the Result in run_stream_attempt keeps it open until the job has ended.
struct FlushJob {
  int fd;
  std::optional<std::string> operator()() const {
    if (::fsync(fd) != 0) return "flush partial file: " + util::IoError::last().display();
    return std::nullopt;
  }
};

// Runs one attempt on the client's transfer loop; the partial file is
// flushed on the blocking pool afterwards.
asio::awaitable<StreamAttempt::Result> run_stream_attempt(StreamAttempt attempt) {
  using Result = StreamAttempt::Result;
  const auto client = attempt.client;  // keeps the loop alive until the caller has the result
  auto start = [](auto handler, StreamAttempt a, std::shared_ptr<CurlMulti> multi) {
    using Pending = detail::PendingBlockingResult<decltype(handler), Result>;
    auto pending = std::make_shared<Pending>(std::move(handler));
    if (!detail::track_blocking_wait(pending->context(), pending)) return;
    std::string failure;
    auto transfer = StreamTransfer::make(
        std::move(a), multi, [pending](Result r) { pending->complete(nullptr, std::move(r)); }, failure);
    if (!transfer) {
      // With no transfer, nobody else would wake the waiting coroutine. The default outcome,
      // Transport, lets the caller try again.
      Result r;
      r.transport_error = failure;
      pending->complete(nullptr, std::move(r));
      return;
    }
    multi->start(std::move(transfer));
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<Result>)>(
      std::move(start), asio::use_awaitable, std::move(attempt), client->multi());
  auto value = co_await std::move(op);
  Result result = std::move(*value);
  if (result.flush) {
    auto flush = spawn_blocking(FlushJob{result.flush.get()});
    auto failed = co_await std::move(flush);
    // An error met while writing came first and is kept; a failed flush is reported only when
    // there is no other.
    if (failed && !result.file_error) result.file_error = std::move(failed);
    result.flush.reset();
  }
  co_return result;
}

// Stops the running transfer when the waiting coroutine goes away.
struct AbandonOnExit {
  std::shared_ptr<std::atomic<bool>> flag;
  // Also runs on a normal return, when no attempt of this download is left to see the flag.
  ~AbandonOnExit() { flag->store(true); }
};

constexpr util::JsonField kSidecarPartFields[] = {{"start", true}, {"end", true}, {"done", true}};
constexpr util::JsonRecord kSidecarPartRecord{
    "struct PartState", kSidecarPartFields, util::UnknownKeys::Skip, {}, true, util::ArrayForm::Complete};
constexpr util::JsonField kSidecarFields[] = {{"size", true}, {"parts", true}};
constexpr util::JsonRecord kSidecarRecord{"struct SidecarState",    kSidecarFields, util::UnknownKeys::Skip, {}, true,
                                          util::ArrayForm::Complete};

}  // namespace

[[maybe_unused]] static util::JsonResult<void> read_json(util::JsonReader& r, PartState& p) {
  // The arguments stand in the order of kSidecarPartFields; change both together.
  return util::read_record(r, kSidecarPartRecord, p.start, p.end, p.done);
}

[[maybe_unused]] static util::JsonResult<void> read_json(util::JsonReader& r, SidecarState& s) {
  return util::read_record(r, kSidecarRecord, s.size, s.parts);
}

std::expected<std::shared_ptr<PeerHttpClient>, std::string> PeerHttpClient::create() {
  auto multi = CurlMulti::create();
  if (!multi) return std::unexpected("build peer transfer client: " + multi.error());
  std::shared_ptr<PeerHttpClient> client(new PeerHttpClient());
  client->multi_ = std::move(*multi);
  return client;
}

RetryBudget::RetryBudget(ClockPtr clock) : clock_(std::move(clock)), last_reset_(clock_->steady_now()) {}

bool RetryBudget::reset() {
  // Called after an attempt that wrote bytes, so a source that keeps breaking off may go on as
  // long as it advances. restarts_ is not cleared: bytes written between two restarts must not
  // earn a source endless restarts.
  attempts_ = 0;
  last_reset_ = clock_->steady_now();
  return true;
}

bool RetryBudget::try_again() {
  // Counted before the comparison: with the limit of 6, five failures in a row are each followed
  // by another try and the sixth is final.
  attempts_ += 1;
  if (attempts_ >= kRetryAttemptLimit) return false;
  // Even with attempts left, no new try is granted once 300 seconds have passed since the last
  // reset.
  return clock_->steady_now() - last_reset_ < kRetryWindow;
}

bool RetryBudget::try_restart() {
  restarts_ += 1;
  // Called on its own line and not behind the &&, so that a restart is counted as an attempt in
  // any case. The sixth restart is refused even if progress has cleared the attempts in between.
  const bool again = try_again();
  return again && restarts_ < kRetryAttemptLimit;
}

std::chrono::milliseconds jittered_delay(std::chrono::milliseconds d) {
  static std::atomic<std::uint64_t> counter{0};
  const auto m = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  const std::uint64_t low = m - m / 4;
  // The result lies within about a quarter either side of d: 400 ms gives low = 300 and span =
  // 201, so 300 to 500 ms. The lowest bit is set so that the span is never 0, which the remainder
  // below could not take; d = 0 gives exactly 0.
  const std::uint64_t span = (m / 2) | 1u;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = static_cast<std::uint64_t>(
      std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count(), 0));
  const auto nanos = static_cast<std::uint64_t>(std::max<std::int64_t>((since % 1s).count(), 0));
  // The counter makes calls at the same instant differ. The seconds are swapped into the upper
  // half so that they do not overlap the nanoseconds in the lower one, and the steps below spread
  // these bits over the whole word.
  std::uint64_t x = counter.fetch_add(0x9e3779b97f4a7c15ull) ^ (((secs << 32) | (secs >> 32)) ^ nanos);
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return std::chrono::milliseconds(low + x % span);
}

std::chrono::milliseconds backoff_delay(const RetryBudget& budget) {
  // try_again has already counted the failure, so the first wait is about 200 ms (100 << 1), then
  // 400, and 800 from the third on, each before jitter.
  const auto shift = std::min<std::uint32_t>(budget.attempts(), 3);
  return jittered_delay(std::chrono::milliseconds(100u << shift));
}

std::chrono::milliseconds throttle_wait(const std::optional<std::string>& retry_after) {
  if (!retry_after) return 100ms;
  std::uint64_t secs = 0;
  const auto& v = *retry_after;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  // Only a plain number of seconds is understood; a date or any other text gives 100 ms. "3" waits
  // 3 s, "120" is cut to 5 s, and "0" lets the caller go on without a pause.
  if (ec != std::errc() || end != v.data() + v.size()) return 100ms;
  return std::chrono::seconds(std::min<std::uint64_t>(secs, 5));
}

fs::path chunk_sidecar_path(const fs::path& destination) {
  std::string name = destination.filename().string();
  // A path that ends in a slash has an empty file name; the sidecar still needs one.
  if (name.empty()) name = "file";
  return destination.parent_path() / ("." + name + std::string(kChunkSidecarSuffix));
}

std::optional<SidecarState> load_chunk_sidecar(const fs::path& destination, std::uint64_t size) {
  auto text = util::read_file(chunk_sidecar_path(destination), true);
  if (!text) return std::nullopt;
  auto state = util::read_json_text<SidecarState>(*text);
  // A sidecar written for another planned size describes a different file, and one without parts
  // says nothing about this one. Both count as no sidecar.
  if (!state || state->size != size || state->parts.empty()) return std::nullopt;
  for (const auto& part : state->parts) {
    // A count above the part's length cannot be true; the whole sidecar is dropped rather than
    // this part alone.
    if (part.done > PartRange{part.start, part.end}.length()) return std::nullopt;
  }
  return std::move(*state);
}

std::expected<void, int> flush_partial_file(const fs::path& destination) {
  util::UniqueFd fd(::open(destination.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    // No file means nothing to flush, which is not an error. Other failures are returned as an
    // errno value.
    if (errno == ENOENT) return {};
    return std::unexpected(errno);
  }
  // A read-only descriptor is enough: the sync covers the file's data, whichever descriptor wrote
  // it.
  if (::fdatasync(fd.get()) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, std::string> save_chunk_sidecar(const fs::path& destination, std::uint64_t size,
                                                    const std::vector<PartRange>& ranges,
                                                    const PartCounters& counters, const PartialFileFlush& flush) {
  // Only bytes counted before the flush began are sure to be on the disk.
  std::string text = R"({"size":)" + std::to_string(size) + R"(,"parts":[)";
  const std::size_t n = std::min(ranges.size(), counters.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) text += ',';
    // Parts may still be running, so a counter can grow right after it is read. The sidecar then
    // claims less than the file holds, and a resume only fetches those bytes again.
    text += R"({"start":)" + std::to_string(ranges[i].start) + R"(,"end":)" + std::to_string(ranges[i].end) +
            R"(,"done":)" + std::to_string(counters[i].load()) + "}";
  }
  text += "]}";
  // If the flush fails, the previous sidecar stays as it was, with counts that an earlier flush
  // has covered.
  if (auto flushed = flush(destination); !flushed) {
    return std::unexpected("flush partial file: " + util::IoError::from_errno(flushed.error()).display());
  }
  const fs::path sidecar = chunk_sidecar_path(destination);
  const std::string temporary = sidecar.string() + std::string(kChunkSidecarTempSuffix);
  // A link planted as the sibling is replaced, never written through. The
  // new text is on the disk before its name replaces the old one, and the
  // rename is before the caller goes on: after a power loss the sidecar is
  // the old one or the new one, never an empty file that counts nothing.
  auto opened = cache::open_staging_file(temporary, true);
  if (!opened) return std::unexpected("write resume state: " + opened.error().display());
  util::UniqueFd fd(*opened);
  auto written = util::write_all(fd.get(), text);
  if (written && ::fdatasync(fd.get()) != 0) written = std::unexpected(util::IoError::last());
  if (!written) {
    (void)::unlink(temporary.c_str());
    return std::unexpected("write resume state: " + written.error().display());
  }
  fd.reset();
  if (::rename(temporary.c_str(), sidecar.c_str()) != 0) {
    // Taken before the unlink, which may change errno.
    const auto error = util::IoError::last();
    (void)::unlink(temporary.c_str());
    return std::unexpected("write resume state: " + error.display());
  }
  if (auto synced = util::sync_dir(sidecar.parent_path()); !synced) {
    return std::unexpected("write resume state: " + synced.error().display());
  }
  return {};
}

void remove_chunk_sidecar(const fs::path& destination) {
  // Both names are removed, as a kill during a save can leave the temporary one behind. Files that
  // do not exist are ignored.
  const fs::path sidecar = chunk_sidecar_path(destination);
  (void)::unlink(sidecar.c_str());
  (void)::unlink((sidecar.string() + std::string(kChunkSidecarTempSuffix)).c_str());
}

std::expected<void, ChunkedDownloadError> reset_partial_download(const fs::path& destination) {
  // The file goes before its sidecar: a full-length file with holes left
  // alone by a kill between the two would read as complete.
  if (::unlink(destination.c_str()) != 0 && errno != ENOENT) {
    // The sidecar is left in place here, because the file it describes is still there.
    return std::unexpected(ChunkedDownloadError::failed("reset partial file: " + util::IoError::last().display()));
  }
  remove_chunk_sidecar(destination);
  return {};
}

std::optional<std::string> url_scheme(const std::string& url) {
  const util::CurlUrl parsed = util::make_curl_url();
  // The flag lets schemes that libcurl cannot transfer parse as well, so the caller learns which
  // one was written instead of getting none.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  // libcurl hands the scheme back in lower case; the written one is compared.
  const auto colon = url.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return url.substr(0, colon);
}

std::string loggable_url(const std::string& url) {
  const util::CurlUrl parsed = util::make_curl_url();
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "(unparsable URL)";
  auto part = [&](CURLUPart which) -> std::string {
    char* value = nullptr;
    const auto rc = curl_url_get(parsed.get(), which, &value, 0);
    // curl_url_get hands over a string that the caller must free; it is owned here before the
    // return code is looked at.
    const util::CurlString owned(value);
    if (rc != CURLUE_OK || !owned) return {};
    return std::string(owned.get());
  };
  // Put together from chosen parts, so a user name, password, query or fragment, which may hold a
  // secret, does not reach the log.
  std::string out = part(CURLUPART_SCHEME) + "://" + part(CURLUPART_HOST);
  // A port appears only if the URL states one; libcurl does not fill in the scheme's default
  // without being asked.
  if (auto port = part(CURLUPART_PORT); !port.empty()) out += ":" + port;
  return out + part(CURLUPART_PATH);
}

std::uint64_t existing_file_length(const fs::path& path) {
  // A link in a partial file's place counts nothing: it is replaced, never continued.
  struct stat st {};
  // A missing file also gives 0, so a caller that must tell it from an empty one needs its own
  // check.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Fetches the whole file over one connection at a time and continues from its present length in
// each round. Success carries a digest only when a single attempt from byte 0 brought the complete
// file; an empty value means that none was computed here.
asio::awaitable<DownloadResult> download_single_stream(DownloadRequest r) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  AbandonOnExit stop_on_exit{stop};
  auto resume_at = [&r](std::uint64_t n) {
    if (r.progress) r.progress->resume_at(n);
  };
  // A sidecar belongs to a file preallocated for parts, whose length says nothing about what has
  // arrived. This function goes by the length, so such a file must start again from nothing, as
  // must one longer than the plan.
  if (load_chunk_sidecar(r.destination, r.size) || existing_file_length(r.destination) > r.size) {
    if (auto reset = reset_partial_download(r.destination); !reset) co_return std::unexpected(reset.error());
    resume_at(0);
  }
  const auto executor = co_await asio::this_coro::executor;
  RetryBudget budget(r.clock);
  bool wrote = false;  // by this source, in this call
  for (;;) {
    if (r.abandon->load() || (r.progress && r.progress->is_cancelled())) {
      co_return std::unexpected(ChunkedDownloadError::failed(std::string(staging::kTransferCancelledText)));
    }
    const std::uint64_t have = existing_file_length(r.destination);
    struct stat held {};
    const bool regular = ::lstat(r.destination.c_str(), &held) == 0 && S_ISREG(held.st_mode);
    // With a planned size of 0 a missing file would match as well, since its length reads as 0.
    // The extra check lets one request go out, which creates the empty file.
    if (have == r.size && (r.size > 0 || regular)) {
      co_return std::optional<std::string>{};
    }
    StreamAttempt attempt{r.client,  r.url,    r.authorization, have,      r.size, r.destination,
                          r.limiter, executor, r.progress,      r.abandon, stop,   r.client->read_timeout};
    auto running = run_stream_attempt(std::move(attempt));
    auto result = co_await std::move(running);
    // Kept over all rounds, as a later response may be the first to state another size. If this
    // source wrote nothing, the bytes left by an earlier source stay for the next one.
    wrote = wrote || result.progressed;
    if (result.source_size) {
      // What this source wrote is a piece of another file: the next source
      // must not continue it.
      if (wrote) {
        if (auto reset = reset_partial_download(r.destination); !reset) co_return std::unexpected(reset.error());
        resume_at(0);
      }
      co_return std::unexpected(ChunkedDownloadError::source_size_differs(*result.source_size));
    }
    std::optional<std::chrono::milliseconds> wait;
    switch (result.outcome) {
      case RangeOutcome::Unauthorized:
        // The partial file is kept, so a later call with a new grant can continue it.
        co_return std::unexpected(ChunkedDownloadError::grant_rejected());
      case RangeOutcome::Throttled:
        if (!budget.try_again()) {
          co_return std::unexpected(ChunkedDownloadError::failed("source remained throttled after retries"));
        }
        wait = throttle_wait(result.retry_after);
        break;
      case RangeOutcome::RangeNotHonoured:
        // With the file gone the next request starts at 0 and sends no range, so a source that
        // ignores ranges can still deliver everything in one response.
        if (auto reset = reset_partial_download(r.destination); !reset) co_return std::unexpected(reset.error());
        resume_at(0);
        if (!budget.try_restart()) {
          co_return std::unexpected(ChunkedDownloadError::failed("source keeps restarting the file"));
        }
        break;
      case RangeOutcome::HttpStatus:
        // Such a status, for example 404, ends the download at once, without another try.
        co_return std::unexpected(
            ChunkedDownloadError::failed("source returned HTTP " + std::to_string(result.status)));
      case RangeOutcome::Transport:
        if (!budget.try_again()) {
          co_return std::unexpected(ChunkedDownloadError::failed("request failed: " + result.transport_error));
        }
        wait = backoff_delay(budget);
        break;
      case RangeOutcome::Accepted: {
        // A problem with the local file would meet the next attempt too, so it is not retried.
        if (result.file_error) co_return std::unexpected(ChunkedDownloadError::failed(*result.file_error));
        if (result.oversize) {
          if (auto reset = reset_partial_download(r.destination); !reset) co_return std::unexpected(reset.error());
          resume_at(0);
          co_return std::unexpected(ChunkedDownloadError::failed("source sent more bytes than planned"));
        }
        if (existing_file_length(r.destination) == r.size) {
          // The digest covers this attempt's bytes only; after a resume it would be that of the
          // tail.
          co_return have == 0 ? result.digest : std::optional<std::string>{};
        }
        if (result.progressed) {
          // The response broke off but brought something: the next round follows at once with a
          // fresh budget, as `wait` stays empty.
          budget.reset();
          break;
        }
        if (!budget.try_again()) {
          // read_error is empty when the response ended normally but too early, which gets a text
          // of its own.
          co_return std::unexpected(ChunkedDownloadError::failed(
              result.read_error ? "response stream failed: " + *result.read_error
                                : std::string("source ended before the planned file size")));
        }
        wait = backoff_delay(budget);
        break;
      }
    }
    if (wait && wait->count() > 0) {
      auto pause = r.clock->sleep(*wait);
      co_await std::move(pause);
    }
  }
}

// Fetches one part of a preallocated file. Its progress lives in (*counters)[index], so each round
// asks only for what is missing: a range from 1000 to 2000 with 300 bytes done requests 1300 to
// 1999, as range.end is one past the last byte. The budget is the part's own, so one slow part
// does not use up the tries of another.
asio::awaitable<std::expected<void, ChunkedDownloadError>> copy_part(DownloadRequest r,
                                                                     std::shared_ptr<std::atomic<bool>> stop,
                                                                     PartRange range, std::size_t index,
                                                                     std::shared_ptr<PartCounters> counters) {
  using Failure = std::unexpected<ChunkedDownloadError>;
  const auto executor = co_await asio::this_coro::executor;
  const std::uint64_t length = range.length();
  RetryBudget budget(r.clock);
  for (;;) {
    if (stop->load() || r.abandon->load())
      co_return Failure(ChunkedDownloadError::failed(std::string(staging::kTransferCancelledText)));
    const std::uint64_t done = (*counters)[index].load();
    // A part that was complete before this call ends here without a request.
    if (done >= length) co_return std::expected<void, ChunkedDownloadError>{};
    StreamAttempt attempt{r.client,
                          r.url,
                          r.authorization,
                          range.start + done,
                          r.size,
                          r.destination,
                          r.limiter,
                          executor,
                          r.progress,
                          r.abandon,
                          stop,
                          r.client->read_timeout,
                          range.end - 1,
                          counters,
                          index,
                          length};
    auto running = run_stream_attempt(std::move(attempt));
    auto result = co_await std::move(running);
    // Unlike the single stream, this does not reset the file, because other parts may be writing
    // to it.
    if (result.source_size) co_return Failure(ChunkedDownloadError::source_size_differs(*result.source_size));
    std::optional<std::chrono::milliseconds> wait;
    switch (result.outcome) {
      case RangeOutcome::Unauthorized:
        co_return Failure(ChunkedDownloadError::grant_rejected());
      case RangeOutcome::RangeNotHonoured:
        // A part cannot start over from byte 0 as the single stream does, so the caller gets an
        // error kind of its own to act on.
        co_return Failure(ChunkedDownloadError::range_ignored());
      case RangeOutcome::HttpStatus:
        co_return Failure(ChunkedDownloadError::failed("source returned HTTP " + std::to_string(result.status)));
      case RangeOutcome::Throttled:
        if (!budget.try_again())
          co_return Failure(ChunkedDownloadError::failed("source remained throttled after retries"));
        wait = throttle_wait(result.retry_after);
        break;
      case RangeOutcome::Transport:
        if (!budget.try_again())
          co_return Failure(ChunkedDownloadError::failed("request failed: " + result.transport_error));
        wait = backoff_delay(budget);
        break;
      case RangeOutcome::Accepted:
        if (result.file_error) co_return Failure(ChunkedDownloadError::failed(*result.file_error));
        // Looked at before the read error: a part that has all its bytes is done, however the
        // connection ended.
        if ((*counters)[index].load() >= length) co_return std::expected<void, ChunkedDownloadError>{};
        if (result.progressed) {
          // Progress clears the count of failures, and the next request continues at once from the
          // raised counter.
          budget.reset();
          break;
        }
        if (!budget.try_again()) {
          co_return Failure(ChunkedDownloadError::failed(
              result.read_error ? "response stream failed: " + *result.read_error
                                : std::string("source ended before the end of its byte range")));
        }
        wait = backoff_delay(budget);
        break;
    }
    // Once the download is stopping the sleep is skipped, and the check at the top of the loop
    // ends the part.
    if (wait && wait->count() > 0 && !stop->load()) {
      auto pause = r.clock->sleep(*wait);
      co_await std::move(pause);
    }
  }
}

}  // namespace tlvn::transfer
