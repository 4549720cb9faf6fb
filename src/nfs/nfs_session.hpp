#pragma once
// One open conversation with an NFSv3 export spoken in user space: a MOUNT3
// and an NFSv3 RPC context of libnfs's raw API (TCP), the origin root's file
// handle and the transfer sizes. Owned by the task that opened it; every call
// runs in that task, one at a time, under a deadline on the Clock (a
// timer that ends the call by disconnecting). Dropping a session sends no
// unmount; close() does, under its own short deadline.
#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/manifest.hpp"
#include "core/clock.hpp"

struct rpc_context;

namespace tlvn::nfs {

inline constexpr std::chrono::seconds kNfsCallDeadline{20};
inline constexpr std::chrono::seconds kNfsConnectDeadline{8};
inline constexpr std::chrono::seconds kNfsUnmountDeadline{2};
inline constexpr std::uint32_t kNfsMaxTransferSize = 1u << 20;
inline constexpr std::uint32_t kNfsFallbackTransferSize = 256u << 10;

// The server's opaque file handle bytes.
using FileHandle = std::string;

// NFSv3 file types (RFC 1813 ftype3).
inline constexpr std::uint32_t kNfsRegular = 1;
inline constexpr std::uint32_t kNfsDirectory = 2;
inline constexpr std::uint32_t kNfsSymlink = 5;

struct NfsAttributes {
  std::uint32_t type = kNfsRegular;
  std::uint64_t size = 0;
  // Seconds since 1970 of the server's clock: the last change of the
  // contents, and of the object itself (a RENAME moves it on).
  std::int64_t mtime_seconds = 0;
  std::int64_t ctime_seconds = 0;
};

inline constexpr int kNfs3Ok = 0;
inline constexpr int kNfs3ErrNoent = 2;

// An NFS status by its RFC 1813 name ("NFS3ERR_ACCES"); unknown values as
// "NFS3ERR_UNKNOWN(n)".
[[nodiscard]] std::string nfs_status_name(int status);

// "nfs://" host "/" export (and "/" subpath when set), each without leading
// and trailing "/".
[[nodiscard]] std::string nfs_origin_label(const NfsOrigin& origin);

// The AUTH_UNIX body every call carries (XDR): stamp "tlvn", machine name
// "tolvane-worker", uid, gid, no auxiliary groups.
[[nodiscard]] std::string auth_unix_body(std::uint32_t uid, std::uint32_t gid);

// True when a client text names a refused RPC program or version (the
// server then offers no NFSv3 service).
[[nodiscard]] bool names_missing_nfs3_program(std::string_view client_text);

// Starts one libnfs async call: (context, callback, private data) -> 0 when queued.
using NfsCallStart = std::function<int(rpc_context*, void (*)(rpc_context*, int, void*, void*), void*)>;
// Reads what the caller keeps from the decoded reply, inside libnfs's callback.
using NfsReplyRead = std::function<void(void* reply)>;

class NfsOriginSession {
 public:
  // Resolve, connect and mount (two attempts of 8 s each), walk the subpath,
  // ask FSINFO for the transfer sizes. The error is the text to show.
  [[nodiscard]] static boost::asio::awaitable<std::expected<std::unique_ptr<NfsOriginSession>, std::string>> open(
      NfsOrigin settings, ClockPtr clock);
  // Unmount under 2 s and drop the connection; the outcome is ignored.
  static boost::asio::awaitable<void> close(std::unique_ptr<NfsOriginSession> session);

  ~NfsOriginSession();
  NfsOriginSession(const NfsOriginSession&) = delete;
  NfsOriginSession& operator=(const NfsOriginSession&) = delete;

  [[nodiscard]] const FileHandle& root() const { return root_; }
  [[nodiscard]] std::uint32_t read_size() const { return read_size_; }
  [[nodiscard]] std::uint32_t write_size() const { return write_size_; }
  [[nodiscard]] const std::string& label() const { return label_; }
  // NFS procedure calls made so far (for tests that check a call was not made).
  [[nodiscard]] std::uint64_t calls() const { return calls_; }

  // One NFS procedure under the 20 s deadline. The reply (whatever its NFS
  // status) is handed to `read`; failures are "nfs origin {op}: no answer
  // after 20s" and "nfs origin {op}: {client text}".
  [[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> nfs_call_with_context(std::string operation,
                                                                                               NfsCallStart start,
                                                                                               NfsReplyRead read);

  // READs for a thread that takes the session over for a while and drives
  // its socket itself with poll(2): no event-loop wake-up, strand hop, timer
  // or epoll registration per reply, and several READs may be in flight on
  // the one connection. Not mixed with the awaitable calls while any is out.
  struct ThreadRead {
    std::uint64_t offset = 0;
    std::span<char> into;
    // Filled in by the reply.
    bool done = false;
    std::optional<std::string> failure;  // the call wrapper's own text
    int status = kNfs3Ok;
    std::size_t count = 0;
    bool eof = false;
    std::chrono::steady_clock::time_point deadline{};
  };
  // Queues READ of `read.into.size()` bytes at `read.offset`; the failure text
  // when it cannot be queued. `read` must stay put until it is done or the
  // session has been broken by a stop or a failure.
  [[nodiscard]] std::optional<std::string> start_thread_read(FileHandle& handle, ThreadRead& read);
  // Serves the socket until `until()` holds, checking `stop` at least every
  // `kThreadReadSlice` (short: a deadline on a clock that tests move is seen
  // soon after it passes). A call past its 20 s deadline, a stop or a client
  // failure drops the NFS connection (every READ still out is failed, and
  // the mount stays for close()); a stop yields false, a failure its text.
  [[nodiscard]] std::expected<bool, std::string> serve_thread_reads(const std::function<bool()>& until,
                                                                    std::chrono::steady_clock::time_point deadline,
                                                                    const std::atomic<bool>& stop);
  static constexpr std::chrono::milliseconds kThreadReadSlice{5};
  // Fails every READ still out and drops the NFS connection (the mount stays
  // for close()): for a thread that stops while its reads are in flight.
  void abandon_thread_reads();

  // One outstanding libnfs call: its callback fills this, the driver waits on `done`.
  struct PendingCall {
    bool done = false;
    int rpc_status = 0;
    std::string error;
    const NfsReplyRead* read = nullptr;
  };

 private:
  NfsOriginSession(NfsOrigin settings, ClockPtr clock, boost::asio::any_io_executor executor);

  enum class DriveEnd { done, deadline, failed };
  struct DriveOutcome {
    DriveEnd end = DriveEnd::done;
    std::string error;
  };
  // Runs the context's socket until *done or the deadline passes (then the
  // context is disconnected, which fails every call queued on it).
  boost::asio::awaitable<DriveOutcome> drive(rpc_context* rpc, const bool* done,
                                             std::chrono::steady_clock::time_point deadline);
  boost::asio::awaitable<std::expected<void, std::string>> connect_attempt(std::string address);
  void drop_contexts();
  void drop_nfs_context();
  void keep_until_destroyed(std::unique_ptr<PendingCall> call);

  NfsOrigin settings_;
  ClockPtr clock_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::string label_;
  rpc_context* mount_ = nullptr;
  rpc_context* nfs_ = nullptr;
  bool broken_ = false;
  FileHandle mount_root_;
  FileHandle root_;
  std::uint32_t read_size_ = kNfsFallbackTransferSize;
  std::uint32_t write_size_ = kNfsFallbackTransferSize;
  std::uint64_t calls_ = 0;
  std::vector<std::unique_ptr<PendingCall>> abandoned_calls_;
};

// The typed calls of the walk and the readers. Each yields the reply's NFS
// status beside what it carries; the wrapper's texts on call failures.
struct NfsLookupReply {
  int status = kNfs3Ok;
  FileHandle handle;
  std::optional<NfsAttributes> attributes;
};
[[nodiscard]] boost::asio::awaitable<std::expected<NfsLookupReply, std::string>> nfs_lookup_call(
    NfsOriginSession& session, FileHandle dir, std::string name);

struct NfsGetattrReply {
  int status = kNfs3Ok;
  NfsAttributes attributes;
};
[[nodiscard]] boost::asio::awaitable<std::expected<NfsGetattrReply, std::string>> nfs_getattr_call(
    NfsOriginSession& session, FileHandle handle);

struct NfsRawDirEntry {
  std::string name;  // the server's bytes
  std::uint64_t cookie = 0;
  std::optional<FileHandle> handle;
  std::optional<NfsAttributes> attributes;
};
using NfsCookieVerifier = std::array<char, 8>;
struct NfsReaddirplusReply {
  int status = kNfs3Ok;
  std::vector<NfsRawDirEntry> entries;
  NfsCookieVerifier verifier{};
  bool eof = false;
};
inline constexpr std::uint32_t kReaddirDirCount = 65536;
inline constexpr std::uint32_t kReaddirMaxCount = 524288;
[[nodiscard]] boost::asio::awaitable<std::expected<NfsReaddirplusReply, std::string>> nfs_readdirplus_call(
    NfsOriginSession& session, FileHandle dir, std::uint64_t cookie, NfsCookieVerifier verifier);

struct NfsReadReply {
  int status = kNfs3Ok;
  std::size_t count = 0;  // bytes written to the destination
  bool eof = false;
};
// READ of at most `into.size()` bytes at `offset`, copied into `into`; a
// reply carrying more fails the call ("nfs origin read: the server returned
// more than the N bytes asked for").
[[nodiscard]] boost::asio::awaitable<std::expected<NfsReadReply, std::string>> nfs_read_call(NfsOriginSession& session,
                                                                                             FileHandle handle,
                                                                                             std::uint64_t offset,
                                                                                             std::span<char> into);

struct NfsReadlinkReply {
  int status = kNfs3Ok;
  std::string target;  // the server's bytes
};
[[nodiscard]] boost::asio::awaitable<std::expected<NfsReadlinkReply, std::string>> nfs_readlink_call(
    NfsOriginSession& session, FileHandle handle);

}  // namespace tlvn::nfs
