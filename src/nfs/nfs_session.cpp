/*
 * Runs NFSv3 calls over libnfs's raw RPC layer and turns its callbacks into awaitable results.
 * Opening a session resolves the host, connects a mount and an NFS context, mounts the export,
 * walks to the subpath and asks for transfer sizes. A call then queues its request with a heap
 * record, drive serves the socket until the reply callback marks that record done, and a reader
 * copies the reply out. A deadline or lost connection marks the session broken, and later calls
 * are refused at once. READs can also be driven by a plain thread through blocking polls; they use
 * the same NFS context, so the two ways must not run at once.
 */
#include "nfs/nfs_session.hpp"
#include "core/race.hpp"

#include <fmt/format.h>
#include <poll.h>

// libnfs's raw headers need its main header first (rpc_cb, struct AUTH).
#include <nfsc/libnfs.h>
// clang-format off
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-mount.h>
#include <nfsc/libnfs-raw-nfs.h>
// clang-format on

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/use_tuple.hpp"
#include "nfs/nfs_walk.hpp"
#include "util/large_blocks.hpp"

namespace tlvn::nfs {

namespace asio = boost::asio;

namespace {

constexpr int kMountProgram = 100005;
constexpr int kMountVersion = 3;
constexpr int kNfsProgram = 100003;
constexpr int kNfsVersion = 3;

constexpr std::string_view kNfsv4OnlyHint =
    " (the server offers no NFSv3 service \u2014 it may be NFSv4-only; declare an already-mounted path instead)";

// Cuts slashes at both ends but not inside: "/srv/models/" becomes "srv/models", and "/" becomes
// empty. The result is a view into the argument.
std::string_view trim_slashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// Big-endian, as XDR requires, whatever the host's order: 14 becomes the bytes 00 00 00 0e. Each
// cast keeps the lowest eight bits of the shifted value.
void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// The body is handed to libnfs, which frees it (and the AUTH) with free().
AUTH* make_session_auth(std::uint32_t uid, std::uint32_t gid) {
  const std::string body = auth_unix_body(uid, gid);
  // Both blocks come from the C allocator to match the free() that ends them; `new` would not.
  auto* auth = static_cast<AUTH*>(std::calloc(1, sizeof(AUTH)));
  auto* base = static_cast<char*>(std::malloc(body.size()));
  // One of the two may have succeeded. free() accepts null, so releasing both covers each case.
  if (auth == nullptr || base == nullptr) {
    std::free(auth);
    std::free(base);
    return nullptr;
  }
  std::memcpy(base, body.data(), body.size());
  auth->ah_cred.oa_flavor = AUTH_UNIX;
  auth->ah_cred.oa_base = base;
  auth->ah_cred.oa_length = static_cast<std::uint32_t>(body.size());
  // AUTH_UNIX identifies the caller by the credential alone; the verifier that goes with it is
  // empty.
  auth->ah_verf.oa_flavor = AUTH_NONE;
  auth->ah_verf.oa_base = nullptr;
  auth->ah_verf.oa_length = 0;
  auth->ah_private = nullptr;
  return auth;
}

FileHandle handle_of(const nfs_fh3& fh) { return FileHandle(fh.data.data_val, fh.data.data_len); }

// libnfs keeps the pointer only for the call; the handle outlives it.
nfs_fh3 wire_handle(FileHandle& handle) {
  nfs_fh3 fh{};
  fh.data.data_len = static_cast<u_int>(handle.size());
  fh.data.data_val = handle.data();
  return fh;
}

NfsAttributes attributes_of(const fattr3& attr) {
  // Size and times are widened to this program's own types, so code outside does not need libnfs's
  // structures.
  return NfsAttributes{static_cast<std::uint32_t>(attr.type), attr.size, static_cast<std::int64_t>(attr.mtime.seconds),
                       static_cast<std::int64_t>(attr.ctime.seconds)};
}

std::optional<NfsAttributes> attributes_of(const post_op_attr& attr) {
  // NFSv3 servers may leave attributes out of many replies. That is passed on as an empty
  // optional, not as zeros that could be taken for real values.
  if (!attr.attributes_follow) return std::nullopt;
  return attributes_of(attr.post_op_attr_u.attributes);
}

using PendingCall = NfsOriginSession::PendingCall;

// Runs inside rpc_service, rpc_disconnect or the destruction of the context. `private_data` is the
// call's record, which must therefore exist until one of them has run this callback.
void on_call_reply(rpc_context* rpc, int status, void* data, void* private_data) {
  auto* call = static_cast<PendingCall*>(private_data);
  // This is the flag drive waits for. It is set for failures and cancellations too, so the wait
  // ends whatever the outcome.
  call->done = true;
  call->rpc_status = status;
  if (status == RPC_STATUS_SUCCESS) {
    // `data` belongs to libnfs and is decoded memory of this reply, so the reader has to take out
    // what it needs before returning. An abandoned call has a null reader and its reply is
    // ignored.
    if (call->read != nullptr && *call->read) (*call->read)(data);
  } else if (status == RPC_STATUS_CANCEL) {
    call->error = "call cancelled";
  } else {
    // On an error status libnfs passes a message in place of the decoded reply; without one, the
    // context's last error is used.
    const char* text = data != nullptr ? static_cast<const char*>(data) : rpc_get_error(rpc);
    call->error = text != nullptr ? text : "unknown client error";
  }
}

std::string client_error(rpc_context* rpc) {
  const char* text = rpc_get_error(rpc);
  return text != nullptr && *text != '\0' ? text : "unknown client error";
}

// The descriptor only watches libnfs's socket: released, never closed, on
// every way out of the wait.
struct SocketLoan {
  asio::posix::stream_descriptor& socket;
  // release() also cancels the waits still pending on the descriptor, so none stays registered for
  // a number libnfs may close next.
  ~SocketLoan() {
    if (socket.is_open()) socket.release();
  }
};

// Fails everything queued on the context now. libnfs frees what it keeps for
// a connect in progress only in that connect's callback, which a disconnect
// never runs: a hang-up handed to it first runs the callback, then the
// disconnect fails the calls still queued.
void end_calls(rpc_context* rpc, const char* why) {
  // Without a socket there is no connect in progress to finish, so only the disconnect is needed.
  if (rpc_get_fd(rpc) >= 0) (void)rpc_service(rpc, POLLHUP);
  rpc_disconnect(rpc, why);
}

struct FsinfoSizes {
  std::uint32_t rtmax = 0;
  std::uint32_t wtmax = 0;
};

std::uint32_t transfer_size(std::uint32_t server_max) {
  // Zero means the server named no limit, so the fallback is used; otherwise the server's value is
  // taken up to this client's own maximum.
  if (server_max == 0) return kNfsFallbackTransferSize;
  return std::min(server_max, kNfsMaxTransferSize);
}

}  // namespace

// Used for messages, so an unlisted status keeps its number: 99 gives "NFS3ERR_UNKNOWN(99)".
std::string nfs_status_name(int status) {
  switch (status) {
    case 0:
      return "NFS3_OK";
    case 1:
      return "NFS3ERR_PERM";
    case 2:
      return "NFS3ERR_NOENT";
    case 5:
      return "NFS3ERR_IO";
    case 6:
      return "NFS3ERR_NXIO";
    case 13:
      return "NFS3ERR_ACCES";
    case 17:
      return "NFS3ERR_EXIST";
    case 18:
      return "NFS3ERR_XDEV";
    case 19:
      return "NFS3ERR_NODEV";
    case 20:
      return "NFS3ERR_NOTDIR";
    case 21:
      return "NFS3ERR_ISDIR";
    case 22:
      return "NFS3ERR_INVAL";
    case 27:
      return "NFS3ERR_FBIG";
    case 28:
      return "NFS3ERR_NOSPC";
    case 30:
      return "NFS3ERR_ROFS";
    case 31:
      return "NFS3ERR_MLINK";
    case 63:
      return "NFS3ERR_NAMETOOLONG";
    case 66:
      return "NFS3ERR_NOTEMPTY";
    case 69:
      return "NFS3ERR_DQUOT";
    case 70:
      return "NFS3ERR_STALE";
    case 71:
      return "NFS3ERR_REMOTE";
    case 10001:
      return "NFS3ERR_BADHANDLE";
    case 10002:
      return "NFS3ERR_NOT_SYNC";
    case 10003:
      return "NFS3ERR_BAD_COOKIE";
    case 10004:
      return "NFS3ERR_NOTSUPP";
    case 10005:
      return "NFS3ERR_TOOSMALL";
    case 10006:
      return "NFS3ERR_SERVERFAULT";
    case 10007:
      return "NFS3ERR_BADTYPE";
    case 10008:
      return "NFS3ERR_JUKEBOX";
    default:
      return fmt::format("NFS3ERR_UNKNOWN({})", status);
  }
}

std::string nfs_origin_label(const NfsOrigin& origin) {
  std::string label = fmt::format("nfs://{}/{}", origin.host, trim_slashes(origin.export_path));
  if (origin.subpath) label += "/" + std::string(trim_slashes(*origin.subpath));
  return label;
}

// Builds the XDR body of an AUTH_UNIX credential: stamp, machine name with its length, uid, gid,
// and the list of further groups. The order and the four-byte alignment are fixed by the protocol.
std::string auth_unix_body(std::uint32_t uid, std::uint32_t gid) {
  constexpr std::string_view kMachine = "tolvane-worker";
  // The stamp is four arbitrary bytes, so they go in as text without a length.
  std::string body = "tlvn";
  put_u32(body, static_cast<std::uint32_t>(kMachine.size()));
  body += kMachine;
  // XDR pads to a multiple of four: the 14-byte name needs (4 - 14 % 4) % 4 = 2 zero bytes. The
  // outer modulo turns 4 into 0 for a name that already fits. The length written before it counts
  // the name without padding.
  body.append((4 - kMachine.size() % 4) % 4, '\0');
  put_u32(body, uid);
  put_u32(body, gid);
  // A count of zero further groups: the server sees only the uid and the one gid.
  put_u32(body, 0);
  return body;
}

// Searches message text because connect failures reach this code as strings. A match adds the hint
// about NFSv4-only servers to a failed mount.
bool names_missing_nfs3_program(std::string_view text) {
  // The RPC accept statuses by name, and libnfs's own wording of them and of
  // a portmapper that knows no such program.
  for (std::string_view marker : {"PROG_UNAVAIL", "ProgUnavail", "PROG_MISMATCH", "ProgMismatch",
                                  "Program not available", "Program version mismatch", "Program is not available on"}) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

// The label is built from the stored settings, as the parameter has been moved from by then;
// settings_ must stay declared ahead of label_.
NfsOriginSession::NfsOriginSession(NfsOrigin settings, ClockPtr clock, asio::any_io_executor executor)
    : settings_(std::move(settings)),
      clock_(std::move(clock)),
      strand_(asio::make_strand(std::move(executor))),
      label_(nfs_origin_label(settings_)) {}

// Frees the client state without telling the server; the UMNT is sent only by close().
NfsOriginSession::~NfsOriginSession() { drop_contexts(); }

void NfsOriginSession::drop_contexts() {
  // Destroying a context can still run callbacks for its queued calls, which write into their
  // records. The records in abandoned_calls_ are therefore cleared last. Nulling the pointers
  // makes a second drop harmless.
  if (nfs_ != nullptr) rpc_destroy_context(nfs_);
  if (mount_ != nullptr) rpc_destroy_context(mount_);
  nfs_ = nullptr;
  mount_ = nullptr;
  abandoned_calls_.clear();
}

void NfsOriginSession::keep_until_destroyed(std::unique_ptr<PendingCall> call) {
  // A call cut short may still be answered (or cancelled) by libnfs until its
  // context is destroyed: its record must live that long, and read nothing.
  call->read = nullptr;
  // Released in drop_contexts, after both contexts are gone. The list serves the mount and the NFS
  // context alike.
  abandoned_calls_.push_back(std::move(call));
}

// Serves one context until `*done` turns true or the deadline passes. Each turn first polls
// without waiting and lets libnfs work on what is ready; only when nothing is ready does it
// suspend, racing socket readiness against a sleep. After waking it polls again instead of
// trusting the wake-up.
asio::awaitable<NfsOriginSession::DriveOutcome> NfsOriginSession::drive(
    rpc_context* rpc, const bool* done, std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  try {
    // Changed by the reply callback, which runs within rpc_service below, so it is tested again
    // after each round of service.
    while (!*done) {
      const auto now = clock_->steady_now();
      if (now >= deadline) {
        // Cancels what is queued now, while the records and readers of those calls still exist,
        // instead of leaving it for a later moment.
        end_calls(rpc, "deadline passed");
        co_return DriveOutcome{DriveEnd::deadline, {}};
      }
      // Asked for on each turn, since libnfs may have replaced its socket during the last service,
      // for example while connecting.
      const int fd = rpc_get_fd(rpc);
      if (fd < 0) co_return DriveOutcome{DriveEnd::failed, "not connected"};
      // The wanted events change too: libnfs asks for POLLOUT only while it has a connect or
      // output pending.
      const auto events = static_cast<short>(rpc_which_events(rpc));
      pollfd ready{fd, events, 0};
      // A zero timeout only asks for the present state, so the executor's thread is not held up;
      // the real waiting is done below.
      const int n = ::poll(&ready, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) co_return DriveOutcome{DriveEnd::failed, std::strerror(errno)};
      if (n > 0) {
        // A connection that fails right after delivering this call's reply does not spoil it: with
        // `*done` set the error is ignored here.
        if (rpc_service(rpc, ready.revents) < 0 && !*done) co_return DriveOutcome{DriveEnd::failed, client_error(rpc)};
        continue;
      }
      // Rounded up: with 0.4 ms left, rounding down would give a sleep of 0 and a busy loop until
      // the deadline, while 1 ms reaches it in one wait.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      // Registered only for this wait: libnfs closes and replaces its socket
      // by itself, and a descriptor left registered would name another file.
      bool timed_out = false;
      {
        asio::posix::stream_descriptor socket(strand_, fd);
        // Declared after the descriptor and so destroyed before it: the number is released before
        // the descriptor's own destructor could close libnfs's socket.
        const SocketLoan loan{socket};
        auto readable = socket.async_wait(asio::posix::stream_descriptor::wait_read, use_tuple);
        auto sleep = clock_->sleep(left);
        // Waits for writability only on request. A connected socket is writable nearly all the
        // time, and waiting for that needlessly would wake the loop at once, again and again.
        if (events & POLLOUT) {
          auto writable = socket.async_wait(asio::posix::stream_descriptor::wait_write, use_tuple);
          // The inner race counts as one side, so index 0 means the socket became ready in either
          // way and index 1 that the sleep ended first.
          auto raced = co_await tlvn::race(tlvn::race(std::move(readable), std::move(writable)), std::move(sleep));
          timed_out = raced.index() == 1;
        } else {
          auto raced = co_await tlvn::race(std::move(readable), std::move(sleep));
          timed_out = raced.index() == 1;
        }
      }
      if (timed_out) {
        end_calls(rpc, "deadline passed");
        co_return DriveOutcome{DriveEnd::deadline, {}};
      }
    }
  } catch (...) {
    // The caller's task was cancelled: no callback may fire into its frame later.
    end_calls(rpc, "call abandoned");
    // The context has been disconnected with an unknown number of calls cut off, so later calls
    // are refused instead of being queued on it.
    broken_ = true;
    throw;
  }
  co_return DriveOutcome{};
}

asio::awaitable<std::expected<void, std::string>> NfsOriginSession::nfs_call_with_context(std::string operation,
                                                                                          NfsCallStart start,
                                                                                          NfsReplyRead read) {
  // Counts attempts, including those refused below or failing to start.
  ++calls_;
  if (nfs_ == nullptr || broken_) {
    co_return std::unexpected(
        fmt::format("nfs origin {}: the connection was dropped after an earlier failure", operation));
  }
  // On the heap because the record may have to outlive this frame: when the wait is cut short, it
  // is handed to keep_until_destroyed.
  auto call = std::make_unique<PendingCall>();
  // Points to this frame's parameter. It is valid while the coroutine is suspended here, and must
  // be cleared when the record stays behind.
  call->read = &read;
  // A request that could not be queued is reported at once and does not mark the session broken.
  if (start(nfs_, &on_call_reply, call.get()) != 0) {
    co_return std::unexpected(fmt::format("nfs origin {}: {}", operation, client_error(nfs_)));
  }
  DriveOutcome outcome;
  try {
    // Each call gets its full time from the moment it starts, whatever earlier calls used up.
    auto driving = drive(nfs_, &call->done, clock_->steady_now() + kNfsCallDeadline);
    outcome = co_await std::move(driving);
  } catch (...) {
    keep_until_destroyed(std::move(call));
    throw;
  }
  // Done before the outcome is turned into text, so both the deadline and the failure path leave
  // the record where libnfs can still reach it.
  if (outcome.end != DriveEnd::done) keep_until_destroyed(std::move(call));
  if (outcome.end == DriveEnd::deadline) {
    broken_ = true;
    co_return std::unexpected(fmt::format("nfs origin {}: no answer after {}s", operation, kNfsCallDeadline.count()));
  }
  if (outcome.end == DriveEnd::failed) {
    broken_ = true;
    co_return std::unexpected(fmt::format("nfs origin {}: {}", operation, outcome.error));
  }
  // The call ended, but with an RPC error instead of a reply. The session is not marked broken for
  // this. An NFS status such as NOENT is no failure here: it arrives in the reader, and the caller
  // judges it.
  if (call->rpc_status != RPC_STATUS_SUCCESS) {
    co_return std::unexpected(fmt::format("nfs origin {}: {}", operation, call->error));
  }
  co_return std::expected<void, std::string>{};
}

// Leaves the mount context alone, so close() can still send its UMNT after the NFS side has been
// given up.
void NfsOriginSession::drop_nfs_context() {
  if (nfs_ != nullptr) rpc_destroy_context(nfs_);
  nfs_ = nullptr;
  broken_ = true;
}

namespace {

// Reply callback of the thread-driven READs: it fills the caller's record and copies the data
// straight into the caller's buffer, with no coroutine involved.
void on_thread_read(rpc_context* rpc, int status, void* data, void* private_data) {
  auto* read = static_cast<NfsOriginSession::ThreadRead*>(private_data);
  // Set first, so that each early return below still leaves the record finished.
  read->done = true;
  if (status != RPC_STATUS_SUCCESS) {
    const char* text = status == RPC_STATUS_CANCEL ? "call cancelled"
                       : data != nullptr           ? static_cast<const char*>(data)
                                                   : rpc_get_error(rpc);
    read->failure = fmt::format("nfs origin read: {}", text != nullptr ? text : "unknown client error");
    return;
  }
  const auto* res = static_cast<const READ3res*>(data);
  read->status = res->status;
  // A status other than OK is not a `failure`: the caller finds it in `status`, while `failure` is
  // for broken calls and unusable replies.
  if (res->status != NFS3_OK) return;
  const auto& ok = res->READ3res_u.resok;
  // More than was asked is no piece of this range (see nfs_read_call).
  if (ok.data.data_len > read->into.size() || ok.count > read->into.size()) {
    read->failure =
        fmt::format("nfs origin read: the server returned more than the {} bytes asked for", read->into.size());
    return;
  }
  // The bytes actually present decide the count. It may be lower than asked without `eof` being
  // set; NFSv3 allows short reads.
  read->count = ok.data.data_len;
  // Skipped for an empty reply, whose data pointer may be null.
  if (read->count > 0) std::memcpy(read->into.data(), ok.data.data_val, read->count);
  read->eof = ok.eof != 0;
}

}  // namespace

// Queues one READ and returns without waiting: nothing on success, otherwise the error text.
// `read` and the buffer behind read.into must stay in place until read.done is set, since the
// callback writes to both.
std::optional<std::string> NfsOriginSession::start_thread_read(FileHandle& handle, ThreadRead& read) {
  ++calls_;
  if (nfs_ == nullptr || broken_) return std::string("nfs origin read: the connection was dropped after an earlier failure");
  // Results of an earlier use are wiped, so one record can serve one READ after another.
  read.done = false;
  read.failure.reset();
  read.status = kNfs3Ok;
  read.count = 0;
  read.eof = false;
  // Recorded for the caller; serve_thread_reads judges the deadline it is given as an argument.
  read.deadline = clock_->steady_now() + kNfsCallDeadline;
  READ3args args{};
  args.file = wire_handle(handle);
  args.offset = read.offset;
  // The wire field has 32 bits. A 5 GiB buffer asks for 4294967295 bytes, where a bare cast would
  // wrap to 1 GiB.
  args.count = static_cast<std::uint32_t>(std::min<std::size_t>(read.into.size(), UINT32_MAX));
  if (rpc_nfs3_read_async(nfs_, &on_thread_read, &args, &read) != 0) {
    return fmt::format("nfs origin read: {}", client_error(nfs_));
  }
  return std::nullopt;
}

void NfsOriginSession::abandon_thread_reads() {
  if (nfs_ == nullptr) return;
  // Order matters: ending the calls runs their callbacks now, while the callers' records still
  // exist; after the context is destroyed nothing can write to those records.
  end_calls(nfs_, "call abandoned");
  drop_nfs_context();
}

// Blocks the calling thread and serves replies until `until` holds, giving true. It gives false
// when told to stop, and an error when the connection fails or falls silent past the deadline.
// After a stop or such a failure the NFS context is gone, and with it the other READs in flight.
std::expected<bool, std::string> NfsOriginSession::serve_thread_reads(const std::function<bool()>& until,
                                                                      std::chrono::steady_clock::time_point deadline,
                                                                      const std::atomic<bool>& stop) {
  const auto fail = [this](std::string text) -> std::expected<bool, std::string> {
    abandon_thread_reads();
    return std::unexpected(std::move(text));
  };
  while (!until()) {
    // Checked once per round, so a stop is noticed after at most about one poll slice. Relaxed
    // order is enough for a flag that publishes no other data.
    if (stop.load(std::memory_order_relaxed)) {
      abandon_thread_reads();
      return false;
    }
    if (nfs_ == nullptr || broken_) return std::unexpected(std::string("nfs origin read: not connected"));
    const int fd = rpc_get_fd(nfs_);
    if (fd < 0) return fail("nfs origin read: not connected");
    // The events are asked for anew each round, because queued output changes what libnfs waits
    // for.
    pollfd ready{fd, static_cast<short>(rpc_which_events(nfs_)), 0};
    const int n = ::poll(&ready, 1, static_cast<int>(kThreadReadSlice.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("nfs origin read: {}", std::strerror(errno)));
    // The deadline is judged only once the socket has been silent for a
    // slice: replies already on their way (for the other READs in flight)
    // are taken first.
    if (n == 0) {
      if (clock_->steady_now() >= deadline) {
        return fail(fmt::format("nfs origin read: no answer after {}s", kNfsCallDeadline.count()));
      }
      continue;
    }
    // An error is ignored when the replies waited for came in with the same round; the next call
    // then meets the bad connection.
    if (rpc_service(nfs_, ready.revents) < 0 && !until()) {
      return fail(fmt::format("nfs origin read: {}", client_error(nfs_)));
    }
  }
  return true;
}

asio::awaitable<std::expected<void, std::string>> NfsOriginSession::connect_attempt(std::string address) {
  // Clears what an earlier attempt left, half-open connections and kept records included, so that
  // each attempt starts from nothing.
  drop_contexts();
  broken_ = false;
  mount_ = rpc_init_context();
  nfs_ = rpc_init_context();
  if (mount_ == nullptr || nfs_ == nullptr) co_return std::unexpected(std::string("cannot create an RPC context"));
  for (rpc_context* rpc : {mount_, nfs_}) {
    // Each context gets a credential of its own because each frees the one it was given. Without
    // configured ids, uid and gid are 0.
    AUTH* auth = make_session_auth(settings_.uid.value_or(0), settings_.gid.value_or(0));
    if (auth == nullptr) co_return std::unexpected(std::string("cannot build the AUTH_UNIX credential"));
    rpc_set_auth(rpc, auth);
  }
  // One deadline shared by the three steps, so a slow mount connect leaves less time for the mount
  // call and the NFS connect.
  const auto deadline = clock_->steady_now() + kNfsConnectDeadline;
  const auto timeout_text = [this] {
    return fmt::format("nfs origin: {} did not answer after {}s", label_, kNfsConnectDeadline.count());
  };

  // Steps through one context: start, then drive until its callback ran.
  auto step = [&](rpc_context* rpc, std::function<int(PendingCall*)> begin,
                  const NfsReplyRead* read) -> asio::awaitable<std::expected<void, std::string>> {
    auto call = std::make_unique<PendingCall>();
    // The reader may be null: the two connect steps have no reply to decode.
    call->read = read;
    if (begin(call.get()) != 0) co_return std::unexpected(client_error(rpc));
    DriveOutcome outcome;
    try {
      auto driving = drive(rpc, &call->done, deadline);
      outcome = co_await std::move(driving);
    } catch (...) {
      keep_until_destroyed(std::move(call));
      throw;
    }
    if (outcome.end != DriveEnd::done) keep_until_destroyed(std::move(call));
    // An empty text stands for the deadline; `failed` below turns it into the timeout message.
    if (outcome.end == DriveEnd::deadline) co_return std::unexpected(std::string());
    if (outcome.end == DriveEnd::failed) co_return std::unexpected(outcome.error);
    if (call->rpc_status != RPC_STATUS_SUCCESS) co_return std::unexpected(call->error);
    co_return std::expected<void, std::string>{};
  };
  const auto connect = [&](rpc_context* rpc, std::optional<std::uint16_t> port, int program, int version) {
    // The returned function runs after this lambda has ended, so port, program and version are
    // taken by value. Only the address is held by reference, as it belongs to the coroutine's
    // frame.
    return [=, &address](PendingCall* call) {
      // A configured port is connected to directly. Without one, libnfs first asks the server's
      // portmapper where the program listens.
      if (port) return rpc_connect_port_async(rpc, address.c_str(), *port, program, version, &on_call_reply, call);
      return rpc_connect_program_async(rpc, address.c_str(), program, version, &on_call_reply, call);
    };
  };
  const auto failed = [&](const std::string& client_text) {
    if (client_text.empty()) return timeout_text();
    return fmt::format("nfs origin: mount {} failed: {}{}", label_, client_text,
                       names_missing_nfs3_program(client_text) ? kNfsv4OnlyHint : std::string_view());
  };

  {
    auto connecting = step(mount_, connect(mount_, settings_.mount_port, kMountProgram, kMountVersion), nullptr);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(failed(connected.error()));
  }
  int mount_status = 0;
  // Takes status and root handle out of the reply while libnfs still holds it; both are used only
  // after the step has returned.
  const NfsReplyRead read_mount = [&](void* data) {
    const auto* res = static_cast<const mountres3*>(data);
    mount_status = res->fhs_status;
    if (res->fhs_status == MNT3_OK) {
      const auto& fh = res->mountres3_u.mountinfo.fhandle;
      mount_root_.assign(fh.fhandle3_val, fh.fhandle3_len);
    }
  };
  {
    // A copy, because libnfs wants a mutable char pointer and the settings should stay untouched.
    std::string export_path = settings_.export_path;
    auto mounting = step(
        mount_,
        [&](PendingCall* call) { return rpc_mount3_mnt_async(mount_, &on_call_reply, export_path.data(), call); },
        &read_mount);
    auto mounted = co_await std::move(mounting);
    if (!mounted) co_return std::unexpected(failed(mounted.error()));
    // The call went through but the server refused the export; the mount status is reported by
    // name.
    if (mount_status != MNT3_OK) co_return std::unexpected(failed(mountstat3_to_str(mount_status)));
  }
  {
    // Comes last, since without a root handle there is nothing to ask the NFS service. The mount
    // connection is left open for the UMNT in close().
    auto connecting = step(nfs_, connect(nfs_, settings_.nfs_port, kNfsProgram, kNfsVersion), nullptr);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(failed(connected.error()));
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::unique_ptr<NfsOriginSession>, std::string>> NfsOriginSession::open(
    NfsOrigin settings, ClockPtr clock) {
  // libnfs takes a fresh malloc() of the whole record for every reply, 1 MiB
  // and more for a READ, and frees it once decoded.
  util::keep_large_blocks_mapped();
  auto executor = co_await asio::this_coro::executor;
  std::unique_ptr<NfsOriginSession> session(new NfsOriginSession(std::move(settings), std::move(clock), executor));
  const std::string& host = session->settings_.host;

  std::string address;
  std::string_view literal = host;
  // IPv6 literals come in brackets in host names: "[::1]" is cut to "::1" before parsing. Names
  // keep their full text for the resolver.
  if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']')
    literal = literal.substr(1, literal.size() - 2);
  boost::system::error_code ec;
  const auto parsed = asio::ip::make_address(literal, ec);
  // A literal address needs no resolver and is put into its canonical text.
  if (!ec) {
    address = parsed.to_string();
  } else {
    asio::ip::tcp::resolver resolver(executor);
    auto resolving = resolver.async_resolve(host, "", use_tuple);
    auto [error, answers] = co_await std::move(resolving);
    if (error) co_return std::unexpected(fmt::format("nfs origin: resolve host {}: {}", host, error.message()));
    // The first IPv4 answer wins; without one, the first answer of another kind is used.
    for (const auto& answer : answers) {
      if (answer.endpoint().address().is_v4()) {
        address = answer.endpoint().address().to_string();
        break;
      }
    }
    if (address.empty() && !answers.empty()) address = answers.begin()->endpoint().address().to_string();
    if (address.empty()) co_return std::unexpected(fmt::format("nfs origin: host {} has no address", host));
  }

  // libnfs 4.0 binds a reserved source port by itself whenever it may, with
  // no switch to ask for it or not: the second attempt repeats the first.
  std::expected<void, std::string> connected;
  // Each attempt has its own full connect deadline, and the error reported is that of the last
  // one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto attempting = session->connect_attempt(address);
    connected = co_await std::move(attempting);
    if (connected) break;
  }
  if (!connected) {
    session->drop_contexts();
    co_return std::unexpected(connected.error());
  }

  // Walks from the export's root to the subpath one LOOKUP per component, carrying the handle of
  // the directory reached so far.
  FileHandle dir = session->mount_root_;
  if (session->settings_.subpath) {
    std::string_view rest = *session->settings_.subpath;
    while (!rest.empty()) {
      const auto slash = rest.find('/');
      // For the last component `slash` is npos and substr takes the whole rest. "a//b/" gives "a",
      // "" and "b"; the empty piece from the doubled slash is skipped below.
      const std::string piece(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (piece.empty()) continue;
      auto looking = nfs_lookup_optional(*session, dir, piece);
      auto found = co_await std::move(looking);
      if (!found) co_return std::unexpected(found.error());
      if (!*found) {
        co_return std::unexpected(
            fmt::format("nfs origin: subpath component \"{}\" not found under {}", piece, session->label_));
      }
      dir = std::move(**found);
    }
  }
  session->root_ = dir;

  FsinfoSizes sizes;
  // Starts as a value that is not NFS3_OK, so the fallback sizes cannot be replaced unless a reply
  // was really read.
  int fsinfo_status = -1;
  FileHandle fsroot = session->root_;
  const NfsReplyRead read_fsinfo = [&](void* data) {
    const auto* res = static_cast<const FSINFO3res*>(data);
    fsinfo_status = res->status;
    if (res->status == NFS3_OK) sizes = {res->FSINFO3res_u.resok.rtmax, res->FSINFO3res_u.resok.wtmax};
  };
  auto asking = session->nfs_call_with_context(
      "fsinfo",
      [&fsroot](rpc_context* rpc, rpc_cb cb, void* priv) {
        FSINFO3args args{};
        args.fsroot = wire_handle(fsroot);
        return rpc_nfs3_fsinfo_async(rpc, cb, &args, priv);
      },
      read_fsinfo);
  auto answered = co_await std::move(asking);
  // Both tests are needed: the call must have been answered, and the answer must carry the sizes.
  if (answered && fsinfo_status == NFS3_OK) {
    session->read_size_ = transfer_size(sizes.rtmax);
    session->write_size_ = transfer_size(sizes.wtmax);
  }
  // A failed FSINFO leaves the fallback sizes, and a deadline a dropped
  // connection that the next call reports.
  co_return std::move(session);
}

asio::awaitable<void> NfsOriginSession::close(std::unique_ptr<NfsOriginSession> session) {
  // Without a mount context there is nothing to unmount, and the session simply ends with its
  // pointer.
  if (!session || session->mount_ == nullptr) co_return;
  PendingCall call;
  std::string export_path = session->settings_.export_path;
  // Only sent while the mount socket still exists. A request that cannot be queued skips the wait.
  if (rpc_get_fd(session->mount_) >= 0 &&
      rpc_mount3_umnt_async(session->mount_, &on_call_reply, export_path.data(), &call) == 0) {
    // The outcome is ignored: UMNT is a courtesy to the server, given a short time of its own, and
    // the contexts are dropped either way.
    auto driving = session->drive(session->mount_, &call.done, session->clock_->steady_now() + kNfsUnmountDeadline);
    (void)co_await std::move(driving);
  }
  session->drop_contexts();
}

// The pattern of the call functions below: the reply lives in this frame, the reader fills it, and
// the start function builds the arguments from parameters kept in the frame. An error means the
// call itself failed; a server's refusal comes back as a normal reply with its status set.
asio::awaitable<std::expected<NfsLookupReply, std::string>> nfs_lookup_call(NfsOriginSession& session, FileHandle dir,
                                                                            std::string name) {
  NfsLookupReply reply;
  const NfsReplyRead read = [&reply](void* data) {
    const auto* res = static_cast<const LOOKUP3res*>(data);
    reply.status = res->status;
    // With a failure status the success arm of the union is not there to be read, so the handle
    // and attributes keep their defaults.
    if (res->status != NFS3_OK) return;
    reply.handle = handle_of(res->LOOKUP3res_u.resok.object);
    reply.attributes = attributes_of(res->LOOKUP3res_u.resok.obj_attributes);
  };
  auto calling = session.nfs_call_with_context(
      "lookup",
      [&dir, &name](rpc_context* rpc, rpc_cb cb, void* priv) {
        LOOKUP3args args{};
        args.what.dir = wire_handle(dir);
        args.what.name = name.data();
        return rpc_nfs3_lookup_async(rpc, cb, &args, priv);
      },
      read);
  auto called = co_await std::move(calling);
  if (!called) co_return std::unexpected(called.error());
  co_return reply;
}

asio::awaitable<std::expected<NfsGetattrReply, std::string>> nfs_getattr_call(NfsOriginSession& session,
                                                                              FileHandle handle) {
  NfsGetattrReply reply;
  const NfsReplyRead read = [&reply](void* data) {
    const auto* res = static_cast<const GETATTR3res*>(data);
    reply.status = res->status;
    if (res->status != NFS3_OK) return;
    // A successful GETATTR carries its attributes unconditionally, unlike the optional ones
    // elsewhere, so they are converted directly.
    const auto& attr = res->GETATTR3res_u.resok.obj_attributes;
    reply.attributes = attributes_of(attr);
  };
  auto calling = session.nfs_call_with_context(
      "getattr",
      [&handle](rpc_context* rpc, rpc_cb cb, void* priv) {
        GETATTR3args args{};
        args.object = wire_handle(handle);
        return rpc_nfs3_getattr_async(rpc, cb, &args, priv);
      },
      read);
  auto called = co_await std::move(calling);
  if (!called) co_return std::unexpected(called.error());
  co_return reply;
}

// Fetches one page of a directory. To go on, the caller passes the last entry's cookie and the
// verifier of this reply, until `eof` is set; a listing starts with cookie 0 and a zero verifier.
asio::awaitable<std::expected<NfsReaddirplusReply, std::string>> nfs_readdirplus_call(NfsOriginSession& session,
                                                                                      FileHandle dir,
                                                                                      std::uint64_t cookie,
                                                                                      NfsCookieVerifier verifier) {
  NfsReaddirplusReply reply;
  const NfsReplyRead read = [&reply](void* data) {
    const auto* res = static_cast<const READDIRPLUS3res*>(data);
    reply.status = res->status;
    if (res->status != NFS3_OK) return;
    const auto& ok = res->READDIRPLUS3res_u.resok;
    std::memcpy(reply.verifier.data(), ok.cookieverf, reply.verifier.size());
    reply.eof = ok.reply.eof != 0;
    // The entries form a linked list in libnfs's memory, so they are moved into a vector of our
    // own within the callback.
    for (const entryplus3* e = ok.reply.entries; e != nullptr; e = e->nextentry) {
      NfsRawDirEntry entry;
      entry.name = e->name != nullptr ? e->name : "";
      entry.cookie = e->cookie;
      // Handle and attributes are optional per entry. What the server left out stays empty, and
      // whoever needs it has to look the name up.
      if (e->name_handle.handle_follows) entry.handle = handle_of(e->name_handle.post_op_fh3_u.handle);
      entry.attributes = attributes_of(e->name_attributes);
      reply.entries.push_back(std::move(entry));
    }
  };
  auto calling = session.nfs_call_with_context(
      "readdirplus",
      [&dir, cookie, &verifier](rpc_context* rpc, rpc_cb cb, void* priv) {
        READDIRPLUS3args args{};
        args.dir = wire_handle(dir);
        args.cookie = cookie;
        std::memcpy(args.cookieverf, verifier.data(), verifier.size());
        // `dircount` bounds the names and cookies alone, `maxcount` the whole reply with handles
        // and attributes.
        args.dircount = kReaddirDirCount;
        args.maxcount = kReaddirMaxCount;
        return rpc_nfs3_readdirplus_async(rpc, cb, &args, priv);
      },
      read);
  auto called = co_await std::move(calling);
  if (!called) co_return std::unexpected(called.error());
  co_return reply;
}

asio::awaitable<std::expected<NfsReadReply, std::string>> nfs_read_call(NfsOriginSession& session, FileHandle handle,
                                                                        std::uint64_t offset, std::span<char> into) {
  NfsReadReply reply;
  // The reader has no way to return an error to libnfs, so it leaves a mark that is turned into
  // one after the wait.
  bool overlong = false;
  const NfsReplyRead read = [&reply, &overlong, into](void* data) {
    const auto* res = static_cast<const READ3res*>(data);
    reply.status = res->status;
    if (res->status != NFS3_OK) return;
    const auto& ok = res->READ3res_u.resok;
    // More than was asked is no piece of this range: taking its head would
    // shift every byte after it, taking it whole would overrun `into`.
    if (ok.data.data_len > into.size() || ok.count > into.size()) {
      overlong = true;
      return;
    }
    // May be less than asked even before the end of the file; the caller goes on from there until
    // `eof`.
    reply.count = ok.data.data_len;
    if (reply.count > 0) std::memcpy(into.data(), ok.data.data_val, reply.count);
    reply.eof = ok.eof != 0;
  };
  // Held to what the 32-bit wire field can express, so a huge buffer gives a shorter read instead
  // of a wrapped count.
  const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(into.size(), UINT32_MAX));
  auto calling = session.nfs_call_with_context(
      "read",
      [&handle, offset, count](rpc_context* rpc, rpc_cb cb, void* priv) {
        READ3args args{};
        args.file = wire_handle(handle);
        args.offset = offset;
        args.count = count;
        return rpc_nfs3_read_async(rpc, cb, &args, priv);
      },
      read);
  auto called = co_await std::move(calling);
  if (!called) co_return std::unexpected(called.error());
  if (overlong) {
    co_return std::unexpected(
        fmt::format("nfs origin read: the server returned more than the {} bytes asked for", into.size()));
  }
  co_return reply;
}

asio::awaitable<std::expected<NfsReadlinkReply, std::string>> nfs_readlink_call(NfsOriginSession& session,
                                                                                FileHandle handle) {
  NfsReadlinkReply reply;
  const NfsReplyRead read = [&reply](void* data) {
    const auto* res = static_cast<const READLINK3res*>(data);
    reply.status = res->status;
    if (res->status != NFS3_OK) return;
    // The target is read up to its terminator. A null pointer leaves it empty, with the status
    // still OK.
    if (res->READLINK3res_u.resok.data != nullptr) reply.target = res->READLINK3res_u.resok.data;
  };
  auto calling = session.nfs_call_with_context(
      "readlink",
      [&handle](rpc_context* rpc, rpc_cb cb, void* priv) {
        READLINK3args args{};
        args.symlink = wire_handle(handle);
        return rpc_nfs3_readlink_async(rpc, cb, &args, priv);
      },
      read);
  auto called = co_await std::move(calling);
  if (!called) co_return std::unexpected(called.error());
  co_return reply;
}

}  // namespace tlvn::nfs
