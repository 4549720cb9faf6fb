#include "transfer/fetch/planned_fetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "cache/hub_layout.hpp"
#include "cache/relative_path.hpp"
#include "cache/repo_copy.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "nfs/nfs_read.hpp"
#include "nfs/nfs_session.hpp"
#include "nfs/nfs_stripe.hpp"
#include "nfs/nfs_walk.hpp"
#include "transfer/fetch/chunked_download.hpp"
#include "util/atomic_file.hpp"
#include "util/confined_dir.hpp"
#include "util/digest.hpp"
#include "util/sha1_stream.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::transfer {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr log::Logger kPlannedFetchLog{"tolvane_worker::staging::peer::file"};
constexpr std::string_view kSharedLabel = "shared";
constexpr std::string_view kUpstreamLabel = "upstream";
constexpr std::string_view kLanPeerLabel = "LAN peer";
constexpr std::uint64_t kFetchChunkBytes = 1u << 20;
constexpr std::uint64_t kPublishVerifyAtOnceBytes = 16u << 20;

using FetchAttempt = std::expected<std::optional<std::string>, PeerFetchError>;

PeerFetchError origin_error(std::string text, std::uint8_t failure_class) {
  return PeerFetchError(PeerFetchError::Kind::Origin, std::move(text), failure_class);
}

// Origin-side read problems are class 9, the node's own disk 10, data that
// does not fit the plan 8.
constexpr std::uint8_t kOriginReadClass = 9;
constexpr std::uint8_t kLocalWriteClass = 10;
constexpr std::uint8_t kPlanMismatchClass = 8;

void track(const PlannedFetchContext& ctx, const std::string& rel_path, std::string_view label,
           staging::TransferBytesMode mode, std::uint64_t bytes) {
  if (ctx.activity) staging::track_resumed_transfer(*ctx.activity, rel_path, label, mode, bytes);
}

PeerFetchError cancelled_error() {
  return PeerFetchError(PeerFetchError::Kind::Cancelled, std::string(staging::kTransferCancelledText));
}

// The partial file an origin copy continues: its length (links and other
// non-regular entries count 0); an oversized one is removed and its bytes are
// taken back; `complete` when it already has the planned size.
struct OriginPartial {
  std::uint64_t length = 0;
  bool complete = false;
};
std::expected<OriginPartial, PeerFetchError> origin_partial_length(const PlannedFetchContext& ctx,
                                                                   const staging::ModelSourcePlanFile& file,
                                                                   const fs::path& destination) {
  // A parallel download leaves its file at full length with holes where parts
  // are missing: its length says nothing about what an origin copy may skip.
  if (load_chunk_sidecar(destination, file.size_bytes)) {
    if (auto reset = reset_partial_download(destination); !reset) {
      return std::unexpected(origin_error(reset.error().display(), kLocalWriteClass));
    }
    track(ctx, file.rel_path, kSharedLabel, staging::TransferBytesMode::TakeBack, file.size_bytes);
    return OriginPartial{};
  }
  struct stat partial {};
  const bool regular = ::lstat(destination.c_str(), &partial) == 0 && S_ISREG(partial.st_mode);
  std::uint64_t have = regular ? static_cast<std::uint64_t>(partial.st_size) : 0;
  if (have > file.size_bytes) {
    if (::unlink(destination.c_str()) != 0) {
      return std::unexpected(
          origin_error("reset oversized partial: " + util::IoError::last().display(), kLocalWriteClass));
    }
    track(ctx, file.rel_path, kSharedLabel, staging::TransferBytesMode::TakeBack, file.size_bytes);
    return OriginPartial{};
  }
  return OriginPartial{have, regular && have == file.size_bytes};
}

// The planned file of the mounted origin, open for reading, on the blocking
// pool. Others write the origin: its hub, the repository, the snapshot and
// every folder below are reached without following a link, a snapshot
// file's link (into the repository's blobs) is taken only when it stays
// inside the repository, and the file is opened without blocking, so a FIFO
// swapped in never holds a thread; what counts is the descriptor's own type
// and size.
struct OpenOriginFile {
  fs::path hub;
  std::string repo_dir_name;
  std::string revision;
  std::string rel_path;
  std::uint64_t size = 0;
  std::expected<std::shared_ptr<util::UniqueFd>, PeerFetchError> operator()() const {
    const auto failed = [](const util::IoError& error) {
      return std::unexpected(origin_error("read origin file: " + error.display(), kOriginReadClass));
    };
    auto hub_dir = cache::open_hub_dir(hub);
    if (!hub_dir) return failed(hub_dir.error());
    auto repo = hub_dir->open_dir(repo_dir_name);
    if (!repo) return failed(repo.error());
    const std::string snapshot = "snapshots/" + revision;
    auto snapshot_dir = cache::open_repo_snapshot(*repo, snapshot);
    if (!snapshot_dir) return failed(snapshot_dir.error());
    const auto [parent_rel, name] = util::split_rel(rel_path);
    std::optional<util::DirFd> below;
    if (!parent_rel.empty()) {
      auto opened = snapshot_dir->open_dir(parent_rel);
      if (!opened) return failed(opened.error());
      below = std::move(*opened);
    }
    const util::DirFd& dir = below ? *below : *snapshot_dir;
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    auto entry = dir.stat_at(name);
    if (!entry) return failed(entry.error());
    std::expected<util::UniqueFd, util::IoError> in = std::unexpected(util::IoError::from_errno(ELOOP));
    if (S_ISLNK(entry->st_mode)) {
      const std::string dir_in_repo = parent_rel.empty() ? snapshot : snapshot + "/" + std::string(parent_rel);
      if (const auto inside = cache::repo_link_target(*repo, dir, dir_in_repo, name))
        in = repo->open_file(*inside, kFlags);
    } else {
      in = dir.open_file(name, kFlags);
    }
    if (!in) return failed(in.error());
    struct stat st {};
    if (::fstat(in->get(), &st) != 0) return failed(util::IoError::last());
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size) {
      return std::unexpected(origin_error("origin file size differs from the plan", kPlanMismatchClass));
    }
    const int fl = ::fcntl(in->get(), F_GETFL);
    if (fl >= 0) (void)::fcntl(in->get(), F_SETFL, fl & ~O_NONBLOCK);
    return std::make_shared<util::UniqueFd>(std::move(*in));
  }
};

// One read of the origin file from `offset`, on the blocking pool (a mounted
// origin may be a network filesystem). The byte count, or the errno.
struct ReadOriginChunk {
  std::shared_ptr<util::UniqueFd> fd;
  std::shared_ptr<std::vector<char>> buffer;
  std::uint64_t offset = 0;
  std::expected<std::size_t, int> operator()() const {
    for (;;) {
      const ssize_t n = ::pread(fd->get(), buffer->data(), buffer->size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(errno);
    }
  }
};

// The mounted-path origin: the snapshot file appended to the partial file
// from its current length.
asio::awaitable<FetchAttempt> fetch_from_path_origin(std::shared_ptr<const PlannedFetchContext> ctx,
                                                     staging::ModelSourcePlanFile file, fs::path destination) {
  auto opening =
      spawn_blocking(OpenOriginFile{cache::join_hub_dir(*ctx->origin_root), cache::hf_repo_dir_name(ctx->repo_id),
                                    ctx->revision, file.rel_path, file.size_bytes});
  auto origin_in = co_await std::move(opening);
  if (!origin_in) co_return std::unexpected(std::move(origin_in.error()));
  auto partial = origin_partial_length(*ctx, file, destination);
  if (!partial) co_return std::unexpected(std::move(partial.error()));
  std::uint64_t offset = partial->length;
  if (partial->complete) co_return std::optional<std::string>{};
  auto opened = cache::open_staging_file(destination, offset == 0);
  if (!opened) {
    co_return std::unexpected(origin_error("open partial file: " + opened.error().display(), kLocalWriteClass));
  }
  util::UniqueFd out(*opened);
  if (::lseek(out.get(), 0, SEEK_END) < 0) {
    co_return std::unexpected(origin_error("open partial file: " + util::IoError::last().display(), kLocalWriteClass));
  }
  const auto buffer = std::make_shared<std::vector<char>>(kFetchChunkBytes);
  for (;;) {
    if (ctx->abandon->load()) co_return std::unexpected(cancelled_error());
    auto reading = spawn_blocking(ReadOriginChunk{*origin_in, buffer, offset});
    const auto read = co_await std::move(reading);
    if (!read) {
      co_return std::unexpected(
          origin_error("read origin file: " + util::IoError::from_errno(read.error()).display(), kOriginReadClass));
    }
    const std::size_t n = *read;
    if (n == 0) break;
    if (ctx->limiter) {
      auto slot = bandwidth_limiter_acquire(ctx->limiter, static_cast<std::uint64_t>(n));
      co_await std::move(slot);
    }
    if (auto w = util::write_all(out.get(), std::string_view(buffer->data(), n)); !w) {
      co_return std::unexpected(origin_error("write partial file: " + w.error().display(), kLocalWriteClass));
    }
    offset += n;
    track(*ctx, file.rel_path, kSharedLabel, staging::TransferBytesMode::Add, static_cast<std::uint64_t>(n));
  }
  if (::fsync(out.get()) != 0) {
    co_return std::unexpected(origin_error("flush partial file: " + util::IoError::last().display(), kLocalWriteClass));
  }
  if (existing_file_length(destination) != file.size_bytes) {
    co_return std::unexpected(origin_error("origin file ended before the planned size", kOriginReadClass));
  }
  co_return std::optional<std::string>{};
}

// The session's failures are the origin side's.
PeerFetchError nfs_failure(std::string text) { return origin_error(std::move(text), kOriginReadClass); }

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
asio::awaitable<std::expected<void, PeerFetchError>> nfs_read_loop(std::shared_ptr<const PlannedFetchContext> ctx,
                                                                   staging::ModelSourcePlanFile file,
                                                                   fs::path destination, nfs::NfsOriginSession& session,
                                                                   nfs::FileHandle handle, std::uint64_t have) {
  auto opened = cache::open_staging_file(destination, have == 0);
  if (!opened)
    co_return std::unexpected(origin_error("open partial file: " + opened.error().display(), kLocalWriteClass));
  util::UniqueFd out(*opened);
  if (::lseek(out.get(), 0, SEEK_END) < 0) {
    co_return std::unexpected(origin_error("open partial file: " + util::IoError::last().display(), kLocalWriteClass));
  }
  for (std::uint64_t offset = have; offset < file.size_bytes;) {
    if (ctx->abandon->load()) co_return std::unexpected(cancelled_error());
    const std::uint64_t count = std::min<std::uint64_t>(session.read_size(), file.size_bytes - offset);
    auto reading = nfs::nfs_read_file_into(session, handle, offset, count);
    auto piece = co_await std::move(reading);
    if (!piece) co_return std::unexpected(nfs_failure(std::move(piece.error())));
    if (ctx->limiter) {
      auto slot = bandwidth_limiter_acquire(ctx->limiter, count);
      co_await std::move(slot);
    }
    if (auto w = util::write_all(out.get(), std::string_view(piece->data(), piece->size())); !w) {
      co_return std::unexpected(origin_error("write partial file: " + w.error().display(), kLocalWriteClass));
    }
    track(*ctx, file.rel_path, kSharedLabel, staging::TransferBytesMode::Add, count);
    offset += count;
  }
  if (::fsync(out.get()) != 0) {
    co_return std::unexpected(origin_error("flush partial file: " + util::IoError::last().display(), kLocalWriteClass));
  }
  co_return std::expected<void, PeerFetchError>{};
}

// The striped reader writes through its own descriptor and leaves the flush
// to its caller.
asio::awaitable<std::expected<void, PeerFetchError>> nfs_read_striped(std::shared_ptr<const PlannedFetchContext> ctx,
                                                                      staging::ModelSourcePlanFile file,
                                                                      fs::path destination, nfs::FileHandle handle,
                                                                      std::uint64_t have) {
  if (have == 0) {
    // Only a regular file is continued or truncated; a link in its place goes.
    auto opened = cache::open_staging_file(destination, true);
    if (!opened)
      co_return std::unexpected(origin_error("open partial file: " + opened.error().display(), kLocalWriteClass));
    util::UniqueFd created(*opened);
  }
  std::optional<nfs::NfsReadPacing> pacing;
  if (ctx->limiter) {
    auto limiter = ctx->limiter;
    pacing = nfs::NfsReadPacing{[limiter] { return limiter->rate(); },
                                [limiter](std::uint64_t n) { return bandwidth_limiter_acquire(limiter, n); }};
  }
  auto rel_path = file.rel_path;
  nfs::NfsReadProgress progress = [ctx, rel_path](std::uint8_t kind, std::uint64_t n) {
    if (kind == nfs::kNfsBytesWritten) track(*ctx, rel_path, kSharedLabel, staging::TransferBytesMode::Add, n);
  };
  auto reading = nfs::read_file_striped(destination, std::move(progress), have, file.size_bytes, std::move(pacing),
                                        *ctx->nfs_origin, std::move(handle), ctx->clock);
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(nfs_failure(std::move(read.error())));
  if (auto synced = cache::sync_path(destination, false); !synced) {
    co_return std::unexpected(origin_error("flush partial file: " + synced.error().display(), kLocalWriteClass));
  }
  co_return std::expected<void, PeerFetchError>{};
}

// The snapshot file found through the session, then the partial-file rules
// of the mounted origin, then the remainder read.
asio::awaitable<FetchAttempt> nfs_origin_attempt(std::shared_ptr<const PlannedFetchContext> ctx,
                                                 staging::ModelSourcePlanFile file, fs::path destination,
                                                 nfs::NfsOriginSession& session) {
  auto finding_hub = nfs::nfs_lookup_optional(session, session.root(), "hub");
  auto hub = co_await std::move(finding_hub);
  if (!hub) co_return std::unexpected(nfs_failure(std::move(hub.error())));
  if (!*hub) co_return std::unexpected(nfs_failure("nfs origin: hub dir vanished"));
  const std::string repo_name = cache::hf_repo_dir_name(ctx->repo_id);
  auto finding_repo = nfs::nfs_lookup_optional(session, **hub, repo_name);
  auto repo = co_await std::move(finding_repo);
  if (!repo) co_return std::unexpected(nfs_failure(std::move(repo.error())));
  if (!*repo) co_return std::unexpected(nfs_failure("nfs origin: repo " + repo_name + " vanished"));

  std::vector<std::string> names{"snapshots", ctx->revision};
  for (auto& piece : split_rel_path(file.rel_path)) names.push_back(std::move(piece));
  auto resolving = nfs::nfs_resolve_symlinks(session, nfs::HandleStack{**repo}, **repo, std::move(names), 0);
  auto found = co_await std::move(resolving);
  if (!found) co_return std::unexpected(nfs_failure(std::move(found.error())));
  if (!*found) co_return std::unexpected(nfs_failure("nfs origin: file " + file.rel_path + " not found"));
  const auto& attributes = (*found)->attributes;
  if (!attributes || attributes->type != nfs::kNfsRegular || attributes->size != file.size_bytes) {
    co_return std::unexpected(origin_error("origin file size differs from the plan", kPlanMismatchClass));
  }

  auto partial = origin_partial_length(*ctx, file, destination);
  if (!partial) co_return std::unexpected(std::move(partial.error()));
  if (partial->complete) co_return std::optional<std::string>{};
  const std::uint64_t have = partial->length;
  std::expected<void, PeerFetchError> read;
  if (file.size_bytes - have >= nfs::kStripedReadThreshold) {
    auto striped = nfs_read_striped(ctx, file, destination, std::move((*found)->handle), have);
    read = co_await std::move(striped);
  } else {
    auto plain = nfs_read_loop(ctx, file, destination, session, std::move((*found)->handle), have);
    read = co_await std::move(plain);
  }
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return std::optional<std::string>{};
}

// One session per attempt, unmounted whatever the outcome.
asio::awaitable<FetchAttempt> fetch_from_nfs_origin(std::shared_ptr<const PlannedFetchContext> ctx,
                                                    staging::ModelSourcePlanFile file, fs::path destination) {
  auto opening = nfs::NfsOriginSession::open(*ctx->nfs_origin, ctx->clock);
  auto session = co_await std::move(opening);
  if (!session) co_return std::unexpected(nfs_failure(std::move(session.error())));
  auto attempt = nfs_origin_attempt(ctx, file, destination, **session);
  auto outcome = co_await std::move(attempt);
  auto closing = nfs::NfsOriginSession::close(std::move(*session));
  co_await std::move(closing);
  co_return outcome;
}

DownloadRequest download_request(const PlannedFetchContext& ctx, const staging::ModelSourcePlanFile& file,
                                 const fs::path& destination, std::string url, std::optional<std::string> authorization,
                                 const std::string& label) {
  DownloadRequest request;
  request.authorization = std::move(authorization);
  request.client = ctx.client;
  request.url = std::move(url);
  request.destination = destination;
  request.size = file.size_bytes;
  request.limiter = ctx.limiter;
  if (ctx.operation) request.connections = ctx.operation->connections;
  request.progress = std::make_shared<TransferProgress>(ctx.activity, ctx.operation, file.rel_path, label);
  request.clock = ctx.clock;
  request.abandon = ctx.abandon;
  return request;
}

// One HTTP download (parallel ranges when it pays); a failure while the operation is cancelled is the
// cancellation, any other the transfer failure with its text.
asio::awaitable<FetchAttempt> fetch_over_http(std::shared_ptr<const PlannedFetchContext> ctx,
                                              staging::ModelSourcePlanFile file, fs::path destination, std::string url,
                                              std::optional<std::string> authorization, std::string label) {
  auto download = fetch_file_chunked_or_single(
      download_request(*ctx, file, destination, std::move(url), std::move(authorization), label));
  co_return co_await std::move(download);
}

// A peer whose grant can be renewed: two tries at most, the second with the
// grant the controller renewed after the first was rejected.
asio::awaitable<FetchAttempt> fetch_peer_with_renewal(std::shared_ptr<const PlannedFetchContext> ctx,
                                                      staging::ModelSourcePlanFile file, fs::path destination,
                                                      std::string url, std::shared_ptr<PeerGrantStore> store,
                                                      std::string label) {
  const auto scheme = url_scheme(url);
  if (!scheme)
    co_return std::unexpected(PeerFetchError(PeerFetchError::Kind::InvalidSource, "peer model source URL is invalid"));
  if (*scheme != "http") {
    co_return std::unexpected(
        PeerFetchError(PeerFetchError::Kind::InvalidSource, "peer model source must use plain HTTP"));
  }
  std::string grant = store->current_grant();
  for (int attempt = 0;; ++attempt) {
    auto request = download_request(*ctx, file, destination, url, "Bearer " + grant, label);
    const auto progress = request.progress;
    auto download = download_ranged_parts(std::move(request));
    auto got = co_await std::move(download);
    if (got) co_return std::move(*got);
    if (progress->is_cancelled() || ctx->abandon->load()) co_return std::unexpected(cancelled_error());
    if (got.error().kind() != ChunkedDownloadError::Kind::GrantRejected) {
      co_return std::unexpected(PeerFetchError(PeerFetchError::Kind::Transfer, got.error().display()));
    }
    if (attempt > 0)
      co_return std::unexpected(PeerFetchError(PeerFetchError::Kind::Unauthorized, got.error().display()));
    auto renewal = refresh_peer_grant(*ctx->refresh_link, store, grant);
    auto renewed = co_await std::move(renewal);
    if (!renewed) co_return std::unexpected(PeerFetchError(PeerFetchError::Kind::Transfer, std::move(renewed.error())));
    grant = std::move(*renewed);
  }
}

struct HashJob {
  fs::path path;
  staging::ModelFileIntegrity::Algorithm algorithm;
  std::string expected;
  std::uint64_t size;
  std::optional<staging::TransferProgressHandle> activity;
  std::string rel_path;
  std::shared_ptr<staging::StageOperation> operation;
  std::expected<void, PeerFetchError> operator()() const {
    return hash_peer_file(path, algorithm, expected, size, activity, rel_path, operation);
  }
};

// Size and digest of a delivered file.
asio::awaitable<std::expected<void, PeerFetchError>> verify_fetched_file(std::shared_ptr<const PlannedFetchContext> ctx,
                                                                         staging::ModelSourcePlanFile file,
                                                                         fs::path destination,
                                                                         std::optional<std::string> digest) {
  if (!digest && ctx->activity) {
    staging::record_file_progress(*ctx->activity, file.rel_path, file.size_bytes >= kPublishVerifyAtOnceBytes);
  }
  struct stat st {};
  const std::uint64_t length =
      ::lstat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (length != file.size_bytes) {
    co_return std::unexpected(PeerFetchError(PeerFetchError::Kind::Verification, "file size differs from the plan"));
  }
  if (file.integrity.algorithm == staging::ModelFileIntegrity::Algorithm::Sha256 && digest) {
    if (!util::iequals_ascii(*digest, file.integrity.digest)) {
      co_return std::unexpected(PeerFetchError(PeerFetchError::Kind::Verification, "sha256 mismatch"));
    }
    co_return std::expected<void, PeerFetchError>{};
  }
  std::optional<staging::WorkPermit> permit;
  if (ctx->activity && ctx->activity->operation_id && ctx->operation) {
    auto taken = staging::check_transfer_cancelled(ctx->operation);
    if (!taken) co_return std::unexpected(PeerFetchError(PeerFetchError::Kind::CancelledChecked, taken.error()));
    permit.emplace(std::move(*taken));
  }
  HashJob job{
      destination,   file.integrity.algorithm, file.integrity.digest, file.size_bytes, ctx->activity, file.rel_path,
      ctx->operation};
  std::string failure;
  try {
    co_return co_await spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return std::unexpected(PeerFetchError(PeerFetchError::Kind::HashTaskFailed, "hash task failed: " + failure));
}

bool is_upstream(const staging::ModelSourceRef& s) { return std::holds_alternative<staging::UpstreamSource>(s); }

}  // namespace

bool is_hex_revision(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::vector<staging::ModelSourceRef> effective_sources(const std::vector<staging::ModelSourceRef>& planned,
                                                       const std::vector<staging::ModelSourceRef>& added) {
  std::vector<staging::ModelSourceRef> out;
  out.reserve(planned.size() + added.size());
  bool placed = added.empty();
  for (const auto& s : planned) {
    if (!placed && is_upstream(s)) {
      out.insert(out.end(), added.begin(), added.end());
      placed = true;
    }
    out.push_back(s);
  }
  if (!placed) out.insert(out.end(), added.begin(), added.end());
  return out;
}

std::string peer_file_url(std::string_view base_url, std::string_view rel_path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string out(base_url);
  out += '/';
  for (const char ch : rel_path) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '/' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += ch;
    } else {
      out += '%';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 15];
    }
  }
  return out;
}

std::expected<void, PeerFetchError> hash_peer_file(const fs::path& path,
                                                   staging::ModelFileIntegrity::Algorithm algorithm,
                                                   const std::string& expected, std::uint64_t size,
                                                   const std::optional<staging::TransferProgressHandle>& activity,
                                                   const std::string& rel_path,
                                                   const std::shared_ptr<staging::StageOperation>& operation) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    return std::unexpected(
        PeerFetchError(PeerFetchError::Kind::Verification, "open for hashing: " + util::IoError::last().display()));
  }
  const bool git_blob = algorithm == staging::ModelFileIntegrity::Algorithm::GitBlobSha1;
  std::optional<util::Sha256> sha256;
  std::optional<util::Sha1Stream> sha1;
  if (git_blob) {
    sha1.emplace();
    const std::string header = "blob " + std::to_string(size);
    sha1->update(std::string_view(header.data(), header.size() + 1));  // with its zero byte
  } else {
    sha256.emplace();
  }
  std::vector<std::uint8_t> buffer(kFetchChunkBytes);
  for (;;) {
    if (operation && operation->cancelled()) {
      return std::unexpected(
          PeerFetchError(PeerFetchError::Kind::Cancelled, std::string(staging::kTransferCancelledText)));
    }
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(
          PeerFetchError(PeerFetchError::Kind::Verification, "hash read: " + util::IoError::last().display()));
    }
    if (n == 0) break;
    const std::span<const std::uint8_t> piece(buffer.data(), static_cast<std::size_t>(n));
    if (sha1) sha1->update(piece);
    if (sha256) sha256->update(piece);
    if (activity) staging::activity_update_progress(*activity, rel_path);
  }
  const std::string actual = sha1 ? util::to_hex(sha1->finish()) : util::to_hex(sha256->finish());
  if (!util::iequals_ascii(actual, expected)) {
    return std::unexpected(PeerFetchError(PeerFetchError::Kind::Verification,
                                          std::string(git_blob ? "git blob sha1" : "sha256") + " mismatch"));
  }
  return {};
}

asio::awaitable<std::expected<FetchedFile, PeerFetchError>> fetch_planned_file(
    std::shared_ptr<const PlannedFetchContext> ctx, staging::ModelSourcePlanFile file) {
  if (auto canonical = cache::validate_canonical_relative_path(file.rel_path, "source plan file path"); !canonical) {
    co_return std::unexpected(PeerFetchError(PeerFetchError::Kind::LocalIo, std::move(canonical.error())));
  }
  if (!is_hex_revision(ctx->revision)) {
    co_return std::unexpected(PeerFetchError(PeerFetchError::Kind::LocalIo,
                                             "source plan revision must be a 40- or 64-character hexadecimal value"));
  }
  const fs::path destination = ctx->staging_dir / file.rel_path;
  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);
  if (ec) {
    co_return std::unexpected(
        PeerFetchError(PeerFetchError::Kind::LocalIo, "create staging subdirectory: " + util::IoError(ec).display()));
  }
  const auto added = ctx->operation ? ctx->operation->extra_sources() : std::vector<staging::ModelSourceRef>{};
  const auto sources = effective_sources(file.sources, added);

  std::vector<SourceFailure> failures;
  for (const auto& source : sources) {
    SourceKind kind = SourceKind::Peer;
    std::string label;
    FetchAttempt attempt = std::optional<std::string>{};
    if (std::holds_alternative<staging::OriginSource>(source)) {
      kind = SourceKind::Origin;
      label = std::string(kSharedLabel);
      if (ctx->activity) staging::activity_set_file_source(*ctx->activity, file.rel_path, label);
      if (ctx->origin_root) {
        auto copy = fetch_from_path_origin(ctx, file, destination);
        attempt = co_await std::move(copy);
      } else if (ctx->nfs_origin) {
        auto copy = fetch_from_nfs_origin(ctx, file, destination);
        attempt = co_await std::move(copy);
      } else {
        attempt = std::unexpected(PeerFetchError(PeerFetchError::Kind::NoOrigin, "shared origin is unavailable"));
      }
    } else if (const auto* peer = std::get_if<staging::PeerSource>(&source)) {
      kind = SourceKind::Peer;
      label = peer->source && !peer->source->empty() ? *peer->source : std::string(kLanPeerLabel);
      if (ctx->activity) staging::activity_set_file_source(*ctx->activity, file.rel_path, label);
      auto url = peer_file_url(peer->base_url, file.rel_path);
      const auto store = ctx->grant_stores.find(peer->grant);
      if (store != ctx->grant_stores.end() && store->second && ctx->refresh_link) {
        auto renewing = fetch_peer_with_renewal(ctx, file, destination, std::move(url), store->second, label);
        attempt = co_await std::move(renewing);
      } else {
        auto http = fetch_over_http(ctx, file, destination, std::move(url), "Bearer " + peer->grant, label);
        attempt = co_await std::move(http);
      }
    } else {
      const auto& upstream = std::get<staging::UpstreamSource>(source);
      kind = SourceKind::Upstream;
      label = std::string(kUpstreamLabel);
      if (ctx->activity) staging::activity_set_file_source(*ctx->activity, file.rel_path, label);
      std::optional<std::string> authorization;
      if (ctx->upstream_token) authorization = "Bearer " + *ctx->upstream_token;
      auto http = fetch_over_http(ctx, file, destination, upstream.url, std::move(authorization), label);
      attempt = co_await std::move(http);
    }
    if (!attempt) {
      failures.push_back({kind, std::move(attempt.error()), false});
      continue;
    }
    auto check = verify_fetched_file(ctx, file, destination, std::move(*attempt));
    auto verified = co_await std::move(check);
    if (!verified) {
      (void)::unlink(destination.c_str());
      track(*ctx, file.rel_path, label, staging::TransferBytesMode::Reset, 0);
      failures.push_back({kind, std::move(verified.error()), true});
      continue;
    }
    if (ctx->activity) staging::activity_file_done(*ctx->activity, file.rel_path, label);
    co_return FetchedFile{file.size_bytes, kind};
  }
  kPlannedFetchLog.warn("all controller-assigned sources failed for model file",
                        {{"file", file.rel_path}, {"failures", std::to_string(failures.size())}});
  co_return std::unexpected(PeerFetchError::all_sources_failed(file.rel_path, std::move(failures)));
}

}  // namespace tlvn::transfer
