/*
 * Downloads a planned file over HTTP, either as one resumable stream or as a byte range of a
 * preallocated file. Each coroutine loops: it runs a StreamAttempt on the blocking pool through
 * libcurl, then decides from the outcome whether to finish, retry or fail. Within an attempt the
 * header callback judges the response before the body callback writes anything. A single stream
 * resumes from the length of its file, a part from its shared counter, which the sidecar can carry
 * across restarts. A RetryBudget bounds the rounds that bring nothing, and the abandon and stop
 * flags end a running transfer.
 */
#include "staging/peer/http_download.hpp"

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
#include "util/atomic_file.hpp"
#include "util/digest.hpp"
#include "util/strict_json.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::staging {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kHttpUserAgent = "tolvane-worker";
constexpr long kHttpConnectTimeoutMs = 10'000;
constexpr long kHttpKeepAliveSecs = 30;
constexpr long kHttpIdleConnectionSecs = 90;
constexpr long kHttpMaxConnections = 16;
constexpr std::uint32_t kRetryAttemptLimit = 6;
// Runs from the last reset of the budget, not from the start of the download, so a transfer that
// keeps delivering bytes may last far longer than 300 seconds.
constexpr std::chrono::seconds kRetryWindow{300};

// libcurl's global state has to be set up before its handles are used. The once flag lets several
// threads create clients at the same time and still runs the setup a single time.
void init_curl_for_transfers() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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
  const auto [end, ec] = std::from_chars(total.data(), total.data() + total.size(), n);
  // The number must reach the end of the text: "10x" and a value beyond 64 bits are refused rather
  // than cut short. None is not held against the source, since decide() compares a length only
  // when it has one.
  if (ec != std::errc() || end != total.data() + total.size()) return std::nullopt;
  return n;
}

// Any 2xx will do for a request without a range, but once a range was asked for only 206 is
// accepted. A 200 then carries the file from byte 0, and appending that to 500 bytes already held
// would corrupt the file. It is therefore reported like a 416, and the callers choose between
// starting over and giving up.
RangeOutcome classify_status(long status, bool ranged) {
  if (status == 401) return RangeOutcome::Unauthorized;
  if (status == 416) return RangeOutcome::RangeNotHonoured;
  if (status == 429) return RangeOutcome::Throttled;
  if (status < 200 || status > 299) return RangeOutcome::HttpStatus;
  if (status == 206 || !ranged) return RangeOutcome::Accepted;
  return RangeOutcome::RangeNotHonoured;
}

// What one request does, on a thread of the blocking pool.
struct StreamAttempt {
  std::shared_ptr<PeerHttpClient> client;  // its share handle outlives the request
  std::string url;
  std::optional<std::string> authorization;
  // The byte the request starts from. At 0 without `last` the whole file is asked for. For a
  // single stream it is the length of the file on disk, because new bytes are appended at its end.
  std::uint64_t have = 0;
  std::uint64_t size = 0;
  fs::path destination;
  std::shared_ptr<BandwidthLimiter> limiter;
  // The transfer blocks a pool thread and cannot await, so pace() spawns the limiter's coroutine
  // on this executor and waits for it through a future.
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

  // Accepted is not success by itself: the file may have failed to open or the stream may have
  // broken off. Callers look at source_size before the outcome, and at file_error before they
  // count bytes.
  struct Result {
    RangeOutcome outcome = RangeOutcome::Transport;
    long status = 0;
    std::optional<std::string> retry_after;
    std::string transport_error;
    std::optional<std::string> file_error;
    bool oversize = false;
    bool progressed = false;
    std::optional<std::string> read_error;
    std::optional<std::string> digest;  // of the bytes written, when the attempt began at 0
    // The whole length the source stated for its file, when it is not the
    // planned one: nothing was written.
    std::optional<std::uint64_t> source_size;
  };

  // Callback state.
  struct Live {
    const StreamAttempt* attempt = nullptr;
    Result result;
    long status = 0;
    std::optional<std::string> retry_after;
    std::optional<std::uint64_t> content_total;
    bool decided = false;
    // Tells an abort that a callback asked for from a failure of the connection, as libcurl
    // returns an error code for both and only the second is recorded as read_error. A read timeout
    // leaves this false, so it is handled like a broken connection.
    bool stopped_by_us = false;
    util::UniqueFd fd;
    std::uint64_t received = 0;
    std::optional<util::Sha256> sha;
    std::chrono::steady_clock::time_point last_read = std::chrono::steady_clock::now();
    bool read_timed_out = false;
  };

  // The response is known once its headers end: anything but an accepted
  // answer ends the transfer here, an accepted one opens the partial file.
  static bool decide(Live& t) {
    t.decided = true;
    t.result.status = t.status;
    t.result.retry_after = t.retry_after;
    // A part counts as ranged even when it starts at byte 0, because its request names a last
    // byte. A 200 to it means that the source ignores ranges.
    t.result.outcome = classify_status(t.status, t.attempt->have > 0 || t.attempt->part());
    // A source whose file is not the planned size can never complete it: a
    // 416 for the missing tail would otherwise restart it from byte 0 again
    // and again, and a part past its end would fall back to one stream.
    if ((t.status == 206 || t.status == 416) && t.content_total && *t.content_total != t.attempt->size) {
      t.result.source_size = t.content_total;
      return false;
    }
    if (t.result.outcome != RangeOutcome::Accepted) return false;
    if (t.attempt->part()) return open_part(t);
    auto opened = cache::open_staging_file(t.attempt->destination, t.attempt->have == 0);
    if (!opened) {
      t.result.file_error = "open partial file: " + opened.error().display();
      return false;
    }
    t.fd.reset(*opened);
    if (::lseek(t.fd.get(), 0, SEEK_END) < 0) {
      t.result.file_error = "open partial file: " + util::IoError::last().display();
      return false;
    }
    // Counting starts from the bytes already held, so the size check in on_body() covers the whole
    // file and not just this response.
    t.received = t.attempt->have;
    // A digest needs every byte from 0 to pass through this attempt. After a resume the earlier
    // bytes have not, so none is computed.
    if (t.attempt->have == 0) t.sha.emplace();
    return true;
  }

  // The preallocated destination, never created here; a link in its place is
  // removed and never written through.
  static bool open_part(Live& t) {
    const auto& a = *t.attempt;
    // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps the open from hanging on a
    // FIFO. Without O_CREAT a missing file is an error, and without O_TRUNC the bytes of other
    // parts stay. Whatever else opens but is no regular file is refused below.
    util::UniqueFd fd(::open(a.destination.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
      const int why = errno;
      if (why == ELOOP) (void)::unlink(a.destination.c_str());
      t.result.file_error = "open destination part: " + util::IoError::from_errno(why).display();
      return false;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      t.result.file_error = "open destination part: " + util::IoError::from_errno(EINVAL).display();
      return false;
    }
    // Each attempt opens the file for itself and so has its own offset: parts written at the same
    // time do not move one another's position.
    if (::lseek(fd.get(), static_cast<off_t>(a.have), SEEK_SET) < 0) {
      t.result.file_error = "seek destination part: " + util::IoError::last().display();
      return false;
    }
    t.fd = std::move(fd);
    return true;
  }

  // The counter is raised only once the bytes are with the file system, so
  // the sidecar and the prefix hasher never count bytes not written.
  static std::size_t on_part_body(Live& t, const char* data, std::size_t n) {
    const auto& a = *t.attempt;
    auto& counter = (*a.counters)[a.index];
    const std::uint64_t done = counter.load();
    // A source may send more than the range, and the surplus belongs to the next part. With a part
    // of 100 bytes, 90 done and a chunk of 16, k is 10: ten bytes are written and counted, yet all
    // 16 are reported as taken, since a smaller return would fail the transfer. A further chunk
    // finds nothing remaining and ends it.
    const std::uint64_t remaining = a.part_length > done ? a.part_length - done : 0;
    if (remaining == 0) {
      t.stopped_by_us = true;
      return CURL_WRITEFUNC_ERROR;
    }
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining));
    if (!pace(t, k)) {
      t.stopped_by_us = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (auto w = util::write_all(t.fd.get(), std::string_view(data, k)); !w) {
      t.result.file_error = "write destination part: " + w.error().display();
      t.stopped_by_us = true;
      return CURL_WRITEFUNC_ERROR;
    }
    counter.fetch_add(k);
    if (a.progress) a.progress->add_bytes(k);
    t.result.progressed = true;
    return n;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Live*>(user);
    const std::string_view line(data, size * count);
    t.last_read = std::chrono::steady_clock::now();
    if (auto status = util::http_status_of_line(line)) {
      // libcurl passes in the headers of each response in a redirect chain, so a new status line
      // clears what the response before it said. A Retry-After sent with a 302 must not colour the
      // verdict on the final answer.
      t.status = *status;
      t.retry_after.reset();
      t.content_total.reset();
      return line.size();
    }
    const auto trimmed = util::trim(line);
    if (!trimmed.empty()) {
      if (auto value = util::http_header_value(trimmed, "retry-after")) t.retry_after = std::string(*value);
      if (auto value = util::http_header_value(trimmed, "content-range")) t.content_total = content_range_total(*value);
      return line.size();
    }
    // Reached at the empty line that ends a header block. An interim 1xx or a redirect is not yet
    // the answer and is passed over. A 3xx that libcurl does not follow stays undecided here and
    // is judged from its status after the transfer.
    if (t.status < 200 || (t.status >= 300 && t.status <= 399)) return line.size();
    // Returning 0 for a line that has bytes makes libcurl abort, so the body of a refused answer
    // is not downloaded.
    if (!decide(t)) {
      t.stopped_by_us = true;
      return 0;
    }
    return line.size();
  }

  // Waits on the runtime for the limiter's slot; false when abandoned.
  static bool pace(Live& t, std::uint64_t n) {
    const auto& a = *t.attempt;
    if (!a.limiter) return true;
    auto slot = asio::co_spawn(a.executor, bandwidth_limiter_acquire(a.limiter, n), asio::use_future);
    // Waiting in steps of 100 ms lets an abandoned download leave soon even when its slot is far
    // off. The future comes from Asio and not from std::async, so dropping it unfinished does not
    // block.
    while (slot.wait_for(100ms) != std::future_status::ready) {
      if (a.stopping()) return false;
    }
    try {
      slot.get();
    } catch (...) {
      return false;
    }
    return true;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Live*>(user);
    const std::size_t n = size * count;
    t.last_read = std::chrono::steady_clock::now();
    // Bytes without an open file belong to a response that was not accepted, such as a redirect
    // that was not followed, and must not reach the disk.
    if (!t.decided || !t.fd) {
      t.stopped_by_us = true;
      return CURL_WRITEFUNC_ERROR;
    }
    const auto& a = *t.attempt;
    if (a.part()) return on_part_body(t, data, n);
    // The sum stops at the maximum instead of wrapping, so it cannot slip under the size check.
    // With 900 bytes held of a planned 1000, a chunk of 200 makes 1100: the chunk is refused
    // before any of it is written, and the caller drops the partial file.
    t.received = t.received > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max()
                                                                            : t.received + n;
    if (t.received > a.size) {
      t.result.oversize = true;
      t.stopped_by_us = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (!pace(t, n)) {
      t.stopped_by_us = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (auto w = util::write_all(t.fd.get(), std::string_view(data, n)); !w) {
      t.result.file_error = "write partial file: " + w.error().display();
      t.stopped_by_us = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (t.sha) t.sha->update(std::span(reinterpret_cast<const std::uint8_t*>(data), n));
    if (a.progress) a.progress->add_bytes(n);
    t.result.progressed = true;
    return n;
  }

  // libcurl calls this also while no data moves, which is what lets a silent connection be ended;
  // a nonzero return aborts the transfer. last_read starts with the attempt, so the timeout also
  // covers connecting and the wait for the first header.
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Live*>(user);
    if (t.attempt->stopping()) {
      t.stopped_by_us = true;
      return 1;
    }
    if (std::chrono::steady_clock::now() - t.last_read > t.attempt->read_timeout) {
      t.read_timed_out = true;
      return 1;
    }
    return 0;
  }

  Result operator()() const {
    Live t;
    t.attempt = this;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) {
      t.result.transport_error = "curl_easy_init failed";
      return t.result;
    }
    CURL* c = handle.get();
    std::array<char, CURL_ERROR_SIZE> error{};
    curl_slist* headers = nullptr;
    if (authorization) headers = curl_slist_append(headers, ("Authorization: " + *authorization).c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);
    // libcurl writes the "bytes=" unit itself.
    const std::string range = std::to_string(have) + "-" + (last ? std::to_string(*last) : std::string());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_SHARE, static_cast<CURLSH*>(client->share()));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error.data());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    // The view is over a string literal, so its data ends in the zero byte that libcurl needs.
    curl_easy_setopt(c, CURLOPT_USERAGENT, kHttpUserAgent.data());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are held to the same schemes, so a source cannot send the request on to a local
    // file or another protocol.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // The default, spelled out: a redirect to another host drops the header.
    curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kHttpConnectTimeoutMs);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, kHttpKeepAliveSecs);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, kHttpKeepAliveSecs);
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, kHttpIdleConnectionSecs);
    curl_easy_setopt(c, CURLOPT_MAXCONNECTS, kHttpMaxConnections);
    if (header_list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    // A part that covers bytes 100 up to 200 and has 30 done sends "130-199", and a stream resumed
    // at 130 sends "130-". A fresh whole download sends no range, so a plain 200 is enough for it.
    if (have > 0 || last) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &StreamAttempt::on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &StreamAttempt::on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &StreamAttempt::on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    const CURLcode rc = curl_easy_perform(c);
    std::string why = error[0] != '\0' ? std::string(error.data()) : std::string(curl_easy_strerror(rc));
    if (t.read_timed_out) why = "no data received for " + std::to_string(read_timeout.count() / 1000) + " s";
    if (!t.decided) {
      long status = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      // The headers gave no verdict. Having no status at all, or a failure that no callback
      // caused, is a transport failure and may be retried. Otherwise the status stands, for
      // example a redirect without a target, and decide() judges it now.
      if (status == 0 || (rc != CURLE_OK && !t.stopped_by_us)) {
        t.result.outcome = RangeOutcome::Transport;
        t.result.transport_error = why;
        return t.result;
      }
      t.status = status;
      decide(t);
    }
    if (t.result.outcome == RangeOutcome::Accepted && t.fd) {
      if (rc != CURLE_OK && !t.stopped_by_us) t.result.read_error = why;
      // A part's bytes are counted once written; its file is flushed once
      // the whole download has been hashed and published.
      if (part()) return t.result;
      // Flushed only after new bytes, and before the caller can take the file for complete. An
      // earlier write error is kept, as it says more than the failed flush after it.
      if (t.result.progressed && ::fsync(t.fd.get()) != 0 && !t.result.file_error) {
        t.result.file_error = "flush partial file: " + util::IoError::last().display();
      }
      if (t.sha) t.result.digest = util::to_hex(t.sha->finish());
    }
    return t.result;
  }
};

// Runs one attempt; a job that ends by an exception counts as a transport failure.
asio::awaitable<StreamAttempt::Result> run_stream_attempt(StreamAttempt attempt) {
  std::string failure;
  try {
    co_return co_await spawn_blocking(std::move(attempt));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The outcome keeps its default, Transport, so the callers spend a retry on it as they do for a
  // lost connection.
  StreamAttempt::Result result;
  result.transport_error = failure;
  co_return result;
}

// Stops the running transfer when the waiting coroutine goes away.
struct AbandonOnExit {
  std::shared_ptr<std::atomic<bool>> flag;
  // Runs on every way out, cancellation included. The pool thread holds its own reference to the
  // flag, so it can still read it once the coroutine frame is gone.
  ~AbandonOnExit() { flag->store(true); }
};

// The order matters: read_json() passes the members to read_record() in this same order. The names
// must stay those that save_chunk_sidecar() writes.
constexpr util::JsonField kSidecarPartFields[] = {{"start", true}, {"end", true}, {"done", true}};
constexpr util::JsonRecord kSidecarPartRecord{
    "struct PartState", kSidecarPartFields, util::UnknownKeys::Skip, {}, true, util::ArrayForm::Complete};
constexpr util::JsonField kSidecarFields[] = {{"size", true}, {"parts", true}};
constexpr util::JsonRecord kSidecarRecord{"struct SidecarState",    kSidecarFields, util::UnknownKeys::Skip, {}, true,
                                          util::ArrayForm::Complete};

}  // namespace

// Declared in the namespace of PartState itself, where argument-dependent lookup from a template
// finds it. Inside the unnamed namespace above it would be hidden from that lookup.
[[maybe_unused]] static util::JsonResult<void> read_json(util::JsonReader& r, PartState& p) {
  return util::read_record(r, kSidecarPartRecord, p.start, p.end, p.done);
}

[[maybe_unused]] static util::JsonResult<void> read_json(util::JsonReader& r, SidecarState& s) {
  return util::read_record(r, kSidecarRecord, s.size, s.parts);
}

struct PeerHttpClient::Locks {
  // One mutex for each kind of data libcurl may lock, chosen by the number it passes, so DNS
  // lookups do not wait for the connection cache. Shared and exclusive access take the same lock.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes;
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Locks*>(user)->mutexes[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Locks*>(user)->mutexes[static_cast<std::size_t>(data)].unlock();
  }
};

std::expected<std::shared_ptr<PeerHttpClient>, std::string> PeerHttpClient::create() {
  init_curl_for_transfers();
  std::shared_ptr<PeerHttpClient> client(new PeerHttpClient());
  CURLSH* share = curl_share_init();
  if (share == nullptr) return std::unexpected(std::string("build peer transfer client: curl_share_init failed"));
  client->share_ = share;
  // The callbacks get the address of this object, so it is on the heap, owned by the client, and
  // exists before any data is marked as shared.
  client->locks_ = std::make_unique<Locks>();
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Locks::lock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Locks::unlock);
  curl_share_setopt(share, CURLSHOPT_USERDATA, client->locks_.get());
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  return client;
}

// The cleanup may call the lock callbacks, and can, because this body runs before locks_ is
// destroyed. A share must not be freed while an easy handle uses it: each attempt owns a reference
// to its client, and its handle is gone before that reference is.
PeerHttpClient::~PeerHttpClient() {
  if (share_ != nullptr) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

RetryBudget::RetryBudget(link::LinkClockPtr clock) : clock_(std::move(clock)), last_reset_(clock_->steady_now()) {}

// Clears the attempts and restarts the window, but leaves restarts_ as it is, which try_restart()
// depends on.
bool RetryBudget::reset() {
  attempts_ = 0;
  last_reset_ = clock_->steady_now();
  return true;
}

// Counts the failure before comparing: after a reset, five failures in a row are retried and the
// sixth is not. A failure outside the window is refused whatever the count.
bool RetryBudget::try_again() {
  attempts_ += 1;
  if (attempts_ >= kRetryAttemptLimit) return false;
  return clock_->steady_now() - last_reset_ < kRetryWindow;
}

// A source that ignores ranges can deliver bytes after each restart, and each delivery resets the
// attempts, so that count alone would let it loop without end. restarts_ survives the resets and
// refuses once it reaches 6.
bool RetryBudget::try_restart() {
  restarts_ += 1;
  const bool again = try_again();
  return again && restarts_ < kRetryAttemptLimit;
}

std::chrono::milliseconds jittered_delay(std::chrono::milliseconds d) {
  static std::atomic<std::uint64_t> counter{0};
  const auto m = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  // The result lies within about a quarter of m: for 100 ms, low is 75 and span is 51, which gives
  // 75 to 125 ms. Setting the lowest bit keeps the divisor from being 0; for m = 0 the span is 1
  // and the delay 0, and a negative input counts as 0.
  const std::uint64_t low = m - m / 4;
  const std::uint64_t span = (m / 2) | 1u;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = static_cast<std::uint64_t>(
      std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count(), 0));
  const auto nanos = static_cast<std::uint64_t>(std::max<std::int64_t>((since % 1s).count(), 0));
  // The counter moves on with each call, so two parts that fail in the same instant still start
  // from different values and do not return together. The shifts and products spread the differing
  // bits over the whole number before the remainder is taken.
  std::uint64_t x = counter.fetch_add(0x9e3779b97f4a7c15ull) ^ (((secs << 32) | (secs >> 32)) ^ nanos);
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return std::chrono::milliseconds(low + x % span);
}

std::chrono::milliseconds backoff_delay(const RetryBudget& budget) {
  // The callers have already counted the failure they wait for, so the first wait is about 200 ms,
  // the second 400, and later ones stay at 800 before the jitter.
  const auto shift = std::min<std::uint32_t>(budget.attempts(), 3);
  return jittered_delay(std::chrono::milliseconds(100u << shift));
}

// Only a plain number of seconds is honoured: "2" waits 2 s and "120" is cut to 5 s, while a date
// or other text gives 100 ms. "0" means no pause, as the callers skip a wait of zero, and then
// only the retry budget bounds the loop.
std::chrono::milliseconds throttle_wait(const std::optional<std::string>& retry_after) {
  if (!retry_after) return 100ms;
  std::uint64_t secs = 0;
  const auto& v = *retry_after;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  if (ec != std::errc() || end != v.data() + v.size()) return 100ms;
  return std::chrono::seconds(std::min<std::uint64_t>(secs, 5));
}

fs::path chunk_sidecar_path(const fs::path& destination) {
  // The name depends on the destination alone, so a later process finds the sidecar without other
  // state: "model.bin" gets ".model.bin.tlvn-parts" beside it.
  std::string name = destination.filename().string();
  if (name.empty()) name = "file";
  return destination.parent_path() / ("." + name + ".tlvn-parts");
}

std::optional<SidecarState> load_chunk_sidecar(const fs::path& destination, std::uint64_t size) {
  auto text = util::read_file(chunk_sidecar_path(destination), true);
  if (!text) return std::nullopt;
  auto state = util::read_json_text<SidecarState>(*text);
  // A sidecar for another planned size, without parts, or with more bytes done than a part can
  // hold counts as absent, since resuming from counts that do not fit could take holes for data.
  if (!state || state->size != size || state->parts.empty()) return std::nullopt;
  for (const auto& part : state->parts) {
    if (part.done > PartRange{part.start, part.end}.length()) return std::nullopt;
  }
  return std::move(*state);
}

// Writes a sibling and renames it over the sidecar, so a reader finds the old counts or the new
// ones and never half a text. Failure is not reported: the sibling is removed and the earlier
// sidecar stays, whose lower counts only cost bytes fetched twice. Parts may be running meanwhile,
// as each counter trails the bytes already written.
void save_chunk_sidecar(const fs::path& destination, std::uint64_t size, const std::vector<PartRange>& ranges,
                        const PartCounters& counters) {
  std::string text = R"({"size":)" + std::to_string(size) + R"(,"parts":[)";
  const std::size_t n = std::min(ranges.size(), counters.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) text += ',';
    text += R"({"start":)" + std::to_string(ranges[i].start) + R"(,"end":)" + std::to_string(ranges[i].end) +
            R"(,"done":)" + std::to_string(counters[i].load()) + "}";
  }
  text += "]}";
  const fs::path sidecar = chunk_sidecar_path(destination);
  const std::string temporary = sidecar.string() + ".tmp";
  bool written = false;
  // A link planted as the sibling is replaced, never written through.
  if (auto opened = cache::open_staging_file(temporary, true)) {
    util::UniqueFd fd(*opened);
    written = util::write_all(fd.get(), text).has_value();
  }
  if (!written || ::rename(temporary.c_str(), sidecar.c_str()) != 0) (void)::unlink(temporary.c_str());
}

void remove_chunk_sidecar(const fs::path& destination) {
  const fs::path sidecar = chunk_sidecar_path(destination);
  (void)::unlink(sidecar.c_str());
  (void)::unlink((sidecar.string() + ".tmp").c_str());
}

std::expected<void, ChunkedDownloadError> reset_partial_download(const fs::path& destination) {
  remove_chunk_sidecar(destination);
  // A file that does not exist is already reset. Any other failure has to reach the caller, which
  // would otherwise continue from the bytes it meant to drop.
  if (::unlink(destination.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(ChunkedDownloadError::failed("reset partial file: " + util::IoError::last().display()));
  }
  return {};
}

std::optional<std::string> url_scheme(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  // The flag lets libcurl parse schemes it cannot transfer, so the caller learns the scheme of
  // such a URL instead of getting none.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  // libcurl hands the scheme back in lower case; the written one is compared.
  const auto colon = url.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return url.substr(0, colon);
}

// Keeps the scheme, host, port and path. User name, password, query and fragment can carry
// credentials, a signed query for one, and stay out of the log. The port appears only when the URL
// states one, and text that does not parse is not echoed.
std::string loggable_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "(unparsable URL)";
  auto part = [&](CURLUPart which) -> std::string {
    char* value = nullptr;
    if (curl_url_get(parsed.get(), which, &value, 0) != CURLUE_OK || value == nullptr) return {};
    std::string out(value);
    curl_free(value);
    return out;
  };
  std::string out = part(CURLUPART_SCHEME) + "://" + part(CURLUPART_HOST);
  if (auto port = part(CURLUPART_PORT); !port.empty()) out += ":" + port;
  return out + part(CURLUPART_PATH);
}

std::uint64_t existing_file_length(const fs::path& path) {
  // A link in a partial file's place counts nothing: it is replaced, never continued.
  struct stat st {};
  // A missing file and an empty one both give 0. Where that matters, as for a planned size of 0,
  // the caller has to look at the file itself.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Gives a digest only when a single attempt fetched the file from byte 0 to its end. An empty
// optional is success as well, with the content not hashed here.
asio::awaitable<DownloadResult> download_single_stream(DownloadRequest r) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  AbandonOnExit stop_on_exit{stop};
  auto resume_at = [&r](std::uint64_t n) {
    if (r.progress) r.progress->resume_at(n);
  };
  // A usable sidecar marks a file begun in parts, whose length does not tell what has been
  // written, so it cannot be continued as a prefix. A file longer than planned cannot be either,
  // and both start over.
  if (load_chunk_sidecar(r.destination, r.size) || existing_file_length(r.destination) > r.size) {
    if (auto reset = reset_partial_download(r.destination); !reset) co_return std::unexpected(reset.error());
    resume_at(0);
  }
  const auto executor = co_await asio::this_coro::executor;
  RetryBudget budget(r.clock);
  bool wrote = false;  // by this source, in this call
  for (;;) {
    if (r.abandon->load() || (r.progress && r.progress->is_cancelled())) {
      co_return std::unexpected(ChunkedDownloadError::failed(std::string(kTransferCancelledText)));
    }
    // Measured anew in each round, so what a broken attempt managed to write is kept and not asked
    // for again.
    const std::uint64_t have = existing_file_length(r.destination);
    struct stat held {};
    const bool regular = ::lstat(r.destination.c_str(), &held) == 0 && S_ISREG(held.st_mode);
    // For a planned size of 0 the length alone cannot tell an empty file from a missing one or a
    // link. Without the second test such a file would be reported as done and never created.
    if (have == r.size && (r.size > 0 || regular)) {
      co_return std::optional<std::string>{};
    }
    StreamAttempt attempt{r.client,  r.url,    r.authorization, have,      r.size, r.destination,
                          r.limiter, executor, r.progress,      r.abandon, stop,   r.client->read_timeout};
    auto running = run_stream_attempt(std::move(attempt));
    auto result = co_await std::move(running);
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
        co_return std::unexpected(ChunkedDownloadError::grant_rejected());
      case RangeOutcome::Throttled:
        if (!budget.try_again()) {
          co_return std::unexpected(ChunkedDownloadError::failed("source remained throttled after retries"));
        }
        wait = throttle_wait(result.retry_after);
        break;
      case RangeOutcome::RangeNotHonoured:
        // The source answered 416, or sent the file from the start where its tail was asked for.
        // With the partial file gone the next request carries no range, which a source without
        // range support can serve, so it follows without a pause.
        if (auto reset = reset_partial_download(r.destination); !reset) co_return std::unexpected(reset.error());
        resume_at(0);
        if (!budget.try_restart()) {
          co_return std::unexpected(ChunkedDownloadError::failed("source keeps restarting the file"));
        }
        break;
      // Final for this source, a 500 as much as a 404: no retry is spent on it.
      case RangeOutcome::HttpStatus:
        co_return std::unexpected(
            ChunkedDownloadError::failed("source returned HTTP " + std::to_string(result.status)));
      case RangeOutcome::Transport:
        if (!budget.try_again()) {
          co_return std::unexpected(ChunkedDownloadError::failed("request failed: " + result.transport_error));
        }
        wait = backoff_delay(budget);
        break;
      case RangeOutcome::Accepted: {
        if (result.file_error) co_return std::unexpected(ChunkedDownloadError::failed(*result.file_error));
        if (result.oversize) {
          if (auto reset = reset_partial_download(r.destination); !reset) co_return std::unexpected(reset.error());
          resume_at(0);
          co_return std::unexpected(ChunkedDownloadError::failed("source sent more bytes than planned"));
        }
        // The length of the file decides, not how the stream ended, so a connection that broke
        // after the last byte still counts as done.
        if (existing_file_length(r.destination) == r.size) {
          co_return have == 0 ? result.digest : std::optional<std::string>{};
        }
        // New bytes renew the budget, and the next request follows at once from the new length.
        // Only attempts in a row that bring nothing use the budget up.
        if (result.progressed) {
          budget.reset();
          break;
        }
        if (!budget.try_again()) {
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

// Fetches one range of a file that other parts may be writing too, so it never resets the file,
// which would destroy their bytes. An ignored range or a differing size goes back to the caller
// instead. `stop` is also the caller's, so one flag can end several parts.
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
      co_return Failure(ChunkedDownloadError::failed(std::string(kTransferCancelledText)));
    const std::uint64_t done = (*counters)[index].load();
    // Also the way out for an empty range, before `range.end - 1` is computed for it.
    if (done >= length) co_return std::expected<void, ChunkedDownloadError>{};
    // `end` is exclusive while an HTTP range names its last byte, hence the 1 taken off. The start
    // moves on with the counter, but part_length stays that of the whole part, as the counter runs
    // from the part's start.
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
    if (result.source_size) co_return Failure(ChunkedDownloadError::source_size_differs(*result.source_size));
    std::optional<std::chrono::milliseconds> wait;
    switch (result.outcome) {
      case RangeOutcome::Unauthorized:
        co_return Failure(ChunkedDownloadError::grant_rejected());
      case RangeOutcome::RangeNotHonoured:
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
        // Comes before the look at read_error: a stream cut off or broken after the part was full
        // has still done its work.
        if ((*counters)[index].load() >= length) co_return std::expected<void, ChunkedDownloadError>{};
        if (result.progressed) {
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
    // Once stopped there is no pause, so the top of the loop ends the part right away.
    if (wait && wait->count() > 0 && !stop->load()) {
      auto pause = r.clock->sleep(*wait);
      co_await std::move(pause);
    }
  }
}

}  // namespace tlvn::staging
