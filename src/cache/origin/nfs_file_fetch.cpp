/*
 * Copies one planned file from an NFS export into its partial file on the node's disk.
 * fetch_nfs_file opens a session and hands it to nfs_file_attempt, which looks up the file's
 * handle, asks request.resume() how much is already held, and reads the rest in a paced loop or
 * through the striped reader. Both ways flush the partial file before they report success. A
 * failure carries a class that tells the origin's side from the node's own disk and from a plan
 * that no longer fits.
 */
#include "cache/origin/nfs_file_fetch.hpp"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cache/cache_names.hpp"
#include "cache/hub_layout.hpp"
#include "cache/repo_copy.hpp"
#include "nfs/nfs_read.hpp"
#include "nfs/nfs_session.hpp"
#include "nfs/nfs_stripe.hpp"
#include "nfs/nfs_walk.hpp"
#include "util/atomic_file.hpp"
#include "util/io_error.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::cache {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using FileOutcome = std::expected<void, OriginFailure>;

// Origin-side read problems are class 9, the node's own disk 10, data that
// does not fit the plan 8.
constexpr std::uint8_t kNfsReadClass = 9;
constexpr std::uint8_t kNfsWriteClass = 10;
constexpr std::uint8_t kNfsMismatchClass = 8;

OriginFailure write_failure(std::string text) { return OriginFailure{std::move(text), kNfsWriteClass}; }
// The session's failures are the origin side's.
OriginFailure session_failure(std::string text) { return OriginFailure{std::move(text), kNfsReadClass}; }

// Cuts at each slash and keeps empty pieces: "a/b.txt" gives "a" (from 0, slash at 1) and then
// "b.txt" (from 2, no slash left). The result has at least one piece, as an empty path gives one
// empty string.
std::vector<std::string> split_rel_path(std::string_view rel_path) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const auto slash = rel_path.find('/', from);
    out.emplace_back(rel_path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (slash == std::string_view::npos) return out;
    from = slash + 1;
  }
}

// The remainder below the striped size: one READ of the session's size per
// piece, each paced, written and counted before the next is asked for.
asio::awaitable<FileOutcome> nfs_read_loop(const OriginFileFetch& request, nfs::NfsOriginSession& session,
                                           nfs::FileHandle handle, std::uint64_t have) {
  auto opened = open_staging_file(request.destination, have == 0);
  if (!opened) co_return std::unexpected(write_failure("open partial file: " + opened.error().display()));
  util::UniqueFd out(*opened);
  // Writes go to the end of the file while READs start at `have`, so `have` must be the partial
  // file's exact length, or the bytes would land at the wrong offset.
  if (::lseek(out.get(), 0, SEEK_END) < 0) {
    co_return std::unexpected(write_failure("open partial file: " + util::IoError::last().display()));
  }
  for (std::uint64_t offset = have; offset < request.size;) {
    // Looked at once per piece, so a cancelled fetch stops before its next READ and leaves the
    // pieces already written in the partial file.
    if (request.abandon->load()) co_return std::unexpected(OriginFailure{.cancelled = true});
    // The last piece is cut to what is left: 10 bytes with a read size of 4 are asked for as 4, 4
    // and 2.
    const std::uint64_t count = std::min<std::uint64_t>(session.read_size(), request.size - offset);
    auto reading = nfs::nfs_read_file_into(session, handle, offset, count);
    auto piece = co_await std::move(reading);
    if (!piece) co_return std::unexpected(session_failure(std::move(piece.error())));
    // The slot is awaited after the READ has returned, so pacing holds back this write and the
    // READ that follows it.
    if (request.pacing) {
      auto slot = request.pacing->acquire(count);
      co_await std::move(slot);
    }
    if (auto w = util::write_all(out.get(), std::string_view(piece->data(), piece->size())); !w) {
      co_return std::unexpected(write_failure("write partial file: " + w.error().display()));
    }
    if (request.on_bytes) request.on_bytes(count);
    offset += count;
  }
  // Also reached when `have` equals the size and the loop reads nothing; success is not reported
  // before the flush has worked.
  if (::fsync(out.get()) != 0) {
    co_return std::unexpected(write_failure("flush partial file: " + util::IoError::last().display()));
  }
  co_return FileOutcome{};
}

// The striped reader writes through its own descriptor and leaves the flush
// to its caller.
asio::awaitable<FileOutcome> nfs_read_striped(const OriginFileFetch& request, const NfsOrigin& origin,
                                              nfs::FileHandle handle, std::uint64_t have, ClockPtr clock) {
  if (have == 0) {
    // Only a regular file is continued or truncated; a link in its place goes.
    auto opened = open_staging_file(request.destination, true);
    if (!opened) co_return std::unexpected(write_failure("open partial file: " + opened.error().display()));
    // Closes the descriptor at the end of this block; what stays for the reader is the file at the
    // path.
    util::UniqueFd created(*opened);
  }
  // Passes on just the count of bytes written, not the reader's other kinds of progress. The
  // callback is copied into the lambda, which therefore does not refer back to the request.
  nfs::NfsReadProgress progress = [on_bytes = request.on_bytes](std::uint8_t kind, std::uint64_t n) {
    if (kind == nfs::kNfsBytesWritten && on_bytes) on_bytes(n);
  };
  auto reading = nfs::read_file_striped(request.destination, std::move(progress), have, request.size, request.pacing,
                                        origin, std::move(handle), std::move(clock));
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(session_failure(std::move(read.error())));
  if (auto synced = sync_path(request.destination, false); !synced) {
    co_return std::unexpected(write_failure("flush partial file: " + synced.error().display()));
  }
  co_return FileOutcome{};
}

// The snapshot file found through the session: its handle, once it is a
// regular file of the planned size.
asio::awaitable<std::expected<nfs::FileHandle, OriginFailure>> find_snapshot_file(const OriginFileFetch& request,
                                                                                  nfs::NfsOriginSession& session) {
  // The lookup answers on two levels: an outer error means the call failed, an empty inner value
  // that the name is not there. Both end the fetch as a failure of the origin's side, with
  // different texts.
  auto finding_hub = nfs::nfs_lookup_optional(session, session.root(), std::string(kHubDir));
  auto hub = co_await std::move(finding_hub);
  if (!hub) co_return std::unexpected(session_failure(std::move(hub.error())));
  if (!*hub) co_return std::unexpected(session_failure("nfs origin: hub dir vanished"));
  const std::string repo_name = hf_repo_dir_name(request.repo_id);
  auto finding_repo = nfs::nfs_lookup_optional(session, **hub, repo_name);
  auto repo = co_await std::move(finding_repo);
  if (!repo) co_return std::unexpected(session_failure(std::move(repo.error())));
  if (!*repo) co_return std::unexpected(session_failure("nfs origin: repo " + repo_name + " vanished"));

  // For the path "a/b.txt" the walk below the repository is "snapshots", the revision, "a",
  // "b.txt".
  std::vector<std::string> names{"snapshots", request.revision};
  for (auto& piece : split_rel_path(request.rel_path)) names.push_back(std::move(piece));
  auto resolving = nfs::nfs_resolve_symlinks(session, nfs::HandleStack{**repo}, **repo, std::move(names), 0);
  auto found = co_await std::move(resolving);
  if (!found) co_return std::unexpected(session_failure(std::move(found.error())));
  if (!*found) co_return std::unexpected(session_failure("nfs origin: file " + request.rel_path + " not found"));
  // Missing attributes count as a mismatch, since neither type nor size can be confirmed without
  // them. This runs before the partial file is opened, so a changed origin file adds nothing to
  // it.
  const auto& attributes = (*found)->attributes;
  if (!attributes || attributes->type != nfs::kNfsRegular || attributes->size != request.size) {
    co_return std::unexpected(OriginFailure{"origin file size differs from the plan", kNfsMismatchClass});
  }
  co_return std::move((*found)->handle);
}

// The file found, then where its partial file continues, then the remainder read.
asio::awaitable<FileOutcome> nfs_file_attempt(const OriginFileFetch& request, const NfsOrigin& origin,
                                              nfs::NfsOriginSession& session, ClockPtr clock) {
  auto finding = find_snapshot_file(request, session);
  auto handle = co_await std::move(finding);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  // Asked only once the origin's file is confirmed. Its own failure is passed on with its class
  // unchanged, and a complete file ends the fetch without a read.
  auto resumed = request.resume();
  if (!resumed) co_return std::unexpected(std::move(resumed.error()));
  if (resumed->complete) co_return FileOutcome{};
  const std::uint64_t have = resumed->from;
  // The choice rests on the missing range, not the file's size: with 7 of 10 bytes held, 3 is
  // compared with the threshold. The subtraction is unsigned, so `have` must not exceed the size.
  if (request.size - have >= nfs::kStripedReadThreshold) {
    auto striped = nfs_read_striped(request, origin, std::move(*handle), have, std::move(clock));
    co_return co_await std::move(striped);
  }
  auto plain = nfs_read_loop(request, session, std::move(*handle), have);
  co_return co_await std::move(plain);
}

}  // namespace

// The parameters are taken by value because the attempt holds references to them across its
// suspensions. The outcome is kept until the session is closed, so a failed attempt closes it too.
asio::awaitable<FileOutcome> fetch_nfs_file(NfsOrigin origin, OriginFileFetch request, ClockPtr clock) {
  auto opening = nfs::NfsOriginSession::open(origin, clock);
  auto session = co_await std::move(opening);
  if (!session) co_return std::unexpected(session_failure(std::move(session.error())));
  auto attempt = nfs_file_attempt(request, origin, **session, clock);
  auto outcome = co_await std::move(attempt);
  auto closing = nfs::NfsOriginSession::close(std::move(*session));
  co_await std::move(closing);
  co_return outcome;
}

}  // namespace tlvn::cache
