/*
 * Fetches one planned file of a mounted origin into a partial file, and counts what an earlier
 * copy has already staged. A fetch opens and checks the origin file on the blocking pool, then
 * asks the caller where to resume, opens the partial file and appends chunk by chunk until the
 * origin file ends. The descriptor that passed the checks is the one read from, so the path is not
 * looked up again. Failures carry a class that tells origin reads, local writes and plan
 * mismatches apart.
 */
#include "cache/origin/mounted_fetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <vector>

#include "cache/hub_layout.hpp"
#include "cache/relative_path.hpp"
#include "cache/repo_copy.hpp"
#include "cache/share_rule.hpp"
#include "core/runtime.hpp"
#include "util/atomic_file.hpp"
#include "util/confined_dir.hpp"
#include "util/io_error.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::cache {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The largest single read, and so also the largest amount asked of the pacer at once.
constexpr std::uint64_t kMountedFetchChunkBytes = 1u << 20;
// Origin-side read problems are class 9, the node's own disk 10, data that
// does not fit the plan 8.
constexpr std::uint8_t kMountedReadClass = 9;
constexpr std::uint8_t kMountedWriteClass = 10;
constexpr std::uint8_t kMountedMismatchClass = 8;

OriginFailure mounted_failure(std::string text, std::uint8_t failure_class) {
  return OriginFailure{std::move(text), failure_class};
}

std::unexpected<OriginFailure> private_repository() {
  return std::unexpected(mounted_failure(std::string(kPrivateOriginRepository), kMountedReadClass));
}

// The planned file of the mounted origin, open for reading, on the blocking
// pool: only of a repository the node shares (share_rule.hpp), and itself
// readable by every local user unless it is the node's.
struct OpenOriginFile {
  fs::path hub;
  std::string repo_dir_name;
  std::string revision;
  std::string rel_path;
  std::uint64_t size = 0;
  std::expected<std::shared_ptr<util::UniqueFd>, OriginFailure> operator()() const {
    const auto failed = [](const util::IoError& error) {
      return std::unexpected(mounted_failure("read origin file: " + error.display(), kMountedReadClass));
    };
    auto hub_dir = open_hub_dir(hub);
    if (!hub_dir) return failed(hub_dir.error());
    auto repo = hub_dir->open_dir(repo_dir_name);
    if (!repo) return failed(repo.error());
    // Decided on the folder already opened, before anything below it is reached.
    if (!repo_shared(*hub_dir, repo_dir_name, *repo)) return private_repository();
    const std::string snapshot = "snapshots/" + revision;
    auto snapshot_dir = open_repo_snapshot(*repo, snapshot);
    if (!snapshot_dir) return failed(snapshot_dir.error());
    const auto [parent_rel, name] = util::split_rel(rel_path);
    std::optional<util::DirFd> below;
    if (!parent_rel.empty()) {
      auto opened = snapshot_dir->open_dir(parent_rel);
      if (!opened) return failed(opened.error());
      below = std::move(*opened);
    }
    // A file directly in the snapshot has an empty parent, and the snapshot folder itself then
    // serves as its directory.
    const util::DirFd& dir = below ? *below : *snapshot_dir;
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    auto entry = dir.stat_at(name);
    if (!entry) return failed(entry.error());
    // Stands as the result when a link has no target inside the repository: the fetch then fails
    // as an origin read with ELOOP.
    std::expected<util::UniqueFd, util::IoError> in = std::unexpected(util::IoError::from_errno(ELOOP));
    if (S_ISLNK(entry->st_mode)) {
      // The link is resolved from the folder it lies in, snapshot path included, and the result is
      // opened from the repository's root, not from `dir`.
      if (const auto inside = repo_link_target(*repo, dir, join_relative_path(snapshot, parent_rel), name))
        in = repo->open_file(*inside, kFlags);
    } else {
      in = dir.open_file(name, kFlags);
    }
    if (!in) return failed(in.error());
    struct stat st {};
    if (::fstat(in->get(), &st) != 0) return failed(util::IoError::last());
    // A file of the node's own that others may not read is taken only from
    // a repository folder of the node's: in a user's repository it got there
    // by a link or a rename of theirs.
    const auto held = repo->stat();
    // Mode 0644 passes at once. Mode 0640 passes only if both the file and the repository folder
    // belong to the node's user; a folder that cannot be examined counts as foreign. This comes
    // before the size check, so a private file is reported as private whatever its size.
    if ((st.st_mode & S_IROTH) == 0 && !(st.st_uid == ::geteuid() && held && held->st_uid == ::geteuid()))
      return private_repository();
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size) {
      return std::unexpected(mounted_failure("origin file size differs from the plan", kMountedMismatchClass));
    }
    // Non-blocking mode was wanted for the open only; failing to clear it does not fail the fetch.
    const int fl = ::fcntl(in->get(), F_GETFL);
    if (fl >= 0) (void)::fcntl(in->get(), F_SETFL, fl & ~O_NONBLOCK);
    return std::make_shared<util::UniqueFd>(std::move(*in));
  }
};

// One read of the origin file from `offset`, on the blocking pool (a mounted
// origin may be a network filesystem). The byte count, or the errno.
struct ReadOriginChunk {
  // Shared with the coroutine, so descriptor and buffer stay alive for as long as the read on the
  // pool holds them.
  std::shared_ptr<util::UniqueFd> fd;
  std::shared_ptr<std::vector<char>> buffer;
  std::uint64_t offset = 0;
  std::expected<std::size_t, int> operator()() const {
    for (;;) {
      // `pread` takes its position from `offset` and leaves the descriptor's own untouched; a read
      // interrupted by a signal is repeated.
      const ssize_t n = ::pread(fd->get(), buffer->data(), buffer->size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(errno);
    }
  }
};

// The partial file open for appending at its end.
std::expected<util::UniqueFd, OriginFailure> open_partial_for_append(const fs::path& destination, bool fresh) {
  auto opened = open_staging_file(destination, fresh);
  if (!opened)
    return std::unexpected(mounted_failure("open partial file: " + opened.error().display(), kMountedWriteClass));
  util::UniqueFd out(*opened);
  // Writes go to the end of the file whatever offset the origin is read from, so the partial
  // file's length must equal the resume offset.
  if (::lseek(out.get(), 0, SEEK_END) < 0) {
    return std::unexpected(
        mounted_failure("open partial file: " + util::IoError::last().display(), kMountedWriteClass));
  }
  return out;
}

// The rest of the origin file appended from `offset`, each read paced and
// counted; then flushed.
asio::awaitable<std::expected<void, OriginFailure>> append_origin_file(const OriginFileFetch& request,
                                                                       std::shared_ptr<util::UniqueFd> in,
                                                                       util::UniqueFd out, std::uint64_t offset) {
  const auto buffer = std::make_shared<std::vector<char>>(kMountedFetchChunkBytes);
  for (;;) {
    // Looked at once per chunk: a stop takes effect after the read, pacing wait and write already
    // under way.
    if (request.abandon->load()) co_return std::unexpected(OriginFailure{.cancelled = true});
    auto reading = spawn_blocking(ReadOriginChunk{in, buffer, offset});
    const auto read = co_await std::move(reading);
    if (!read) {
      co_return std::unexpected(
          mounted_failure("read origin file: " + util::IoError::from_errno(read.error()).display(), kMountedReadClass));
    }
    const std::size_t n = *read;
    if (n == 0) break;
    if (request.pacing) {
      // Asked for after the read, with the bytes really read, so a short last chunk is charged at
      // its own size.
      auto slot = request.pacing->acquire(static_cast<std::uint64_t>(n));
      co_await std::move(slot);
    }
    if (auto w = util::write_all(out.get(), std::string_view(buffer->data(), n)); !w) {
      co_return std::unexpected(mounted_failure("write partial file: " + w.error().display(), kMountedWriteClass));
    }
    offset += n;
    if (request.on_bytes) request.on_bytes(static_cast<std::uint64_t>(n));
  }
  if (::fsync(out.get()) != 0) {
    co_return std::unexpected(
        mounted_failure("flush partial file: " + util::IoError::last().display(), kMountedWriteClass));
  }
  struct stat st {};
  const std::uint64_t length = ::fstat(out.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // With a planned size of 10 and a resume at 4, six bytes are appended to a partial file of 4.
  // Had it held 5, the length would be 11 and the fetch would fail here. A failed `fstat` counts
  // as length 0.
  if (length != request.size) {
    co_return std::unexpected(mounted_failure("origin file ended before the planned size", kMountedReadClass));
  }
  co_return std::expected<void, OriginFailure>{};
}

}  // namespace

std::uint64_t mounted_resumable_bytes(const fs::path& source, const fs::path& hub, const std::string& staging_name,
                                      const std::string& revision) {
  const uid_t node = ::geteuid();
  auto hub_dir = open_hub_dir(hub);
  if (!hub_dir) return 0;
  auto staging = hub_dir->open_dir(staging_name);
  if (!staging) return 0;
  const auto st = staging->stat();
  // The folder's owner is checked before its marker is read, and a marker for another revision
  // makes the staged bytes worthless for this one.
  if (!st || st->st_uid != node || read_staging_revision(*staging, node) != revision) return 0;
  auto repo = open_repo_dir(source);
  if (!repo) return 0;
  return staged_bytes_count(*repo, *staging).value_or(0);
}

asio::awaitable<std::expected<void, OriginFailure>> fetch_mounted_file(fs::path hub, OriginFileFetch request) {
  auto opening = spawn_blocking(OpenOriginFile{std::move(hub), hf_repo_dir_name(request.repo_id), request.revision,
                                               request.rel_path, request.size});
  auto origin_in = co_await std::move(opening);
  if (!origin_in) co_return std::unexpected(std::move(origin_in.error()));
  // Called only after the origin file has passed its checks, so a fetch that cannot start leaves
  // the partial file as it was.
  auto resumed = request.resume();
  if (!resumed) co_return std::unexpected(std::move(resumed.error()));
  if (resumed->complete) co_return std::expected<void, OriginFailure>{};
  // Resuming at 0 asks for a fresh file; any other offset continues the existing one.
  auto out = open_partial_for_append(request.destination, resumed->from == 0);
  if (!out) co_return std::unexpected(std::move(out.error()));
  auto appending = append_origin_file(request, std::move(*origin_in), std::move(*out), resumed->from);
  // Awaited here, not handed on: `append_origin_file` holds `request` by reference, and it lives
  // in this coroutine's frame.
  co_return co_await std::move(appending);
}

}  // namespace tlvn::cache
