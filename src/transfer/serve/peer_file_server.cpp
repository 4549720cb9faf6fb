#include "transfer/serve/peer_file_server.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "cache/hub_layout.hpp"
#include "cache/share_rule.hpp"
#include "cache/snapshot_walk.hpp"
#include "core/cache_roots.hpp"
#include "core/manifest.hpp"
#include "core/runtime.hpp"
#include "util/text.hpp"

namespace tlvn::transfer {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kPeerFilesPrefix = "/files/models/";

std::atomic<std::uint64_t> pool_read_ins{0};

std::optional<PeerFileStamp> file_stamp(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return PeerFileStamp{static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

int peer_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" without two hex digits stays as written.
std::string percent_decode_segment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = peer_hex_value(s[i + 1]);
      const int lo = peer_hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool acceptable_segment(const std::string& s) {
  if (s.empty() || s == "." || s == "..") return false;
  if (s.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return false;
  return util::is_valid_utf8(s);
}

// What the route needs from the disk, read on the blocking pool in one
// trip: the serving permission from the manifest, then (only when it allows
// serving and the path passed its checks) the file.
struct PeerFileLookup {
  std::optional<gateway::GatewayError> refusal;
  std::uint32_t max_sessions = 0;
  std::uint32_t aggregate_mibps = 0;
  std::shared_ptr<util::UniqueFd> fd;
  PeerFileStamp stamp;
};

// The file `relative` of the snapshot of the repository folder `repo_name`
// in the primary hub below `root`, opened as the snapshot walk opens an
// entry: the repository entry itself must be a folder (a link there, to a
// folder anyone can write or to a sibling, is no repository of this cache),
// every step below it is opened without a link, a snapshot link must name
// a file inside the repository, and what is served is a regular file judged
// by its descriptor. Nothing there is 404; anything else refused is 403, a
// repository the node does not share (share_rule.hpp) included.
std::expected<cache::OpenedSnapshotFile, gateway::GatewayError> open_peer_file(const fs::path& root,
                                                                               const std::string& repo_name,
                                                                               const std::string& revision,
                                                                               const std::string& relative) {
  const auto refused = [](const util::IoError& error) {
    const auto& code = error.code();
    if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory)
      return gateway::GatewayError::no_such_engine_route();
    return gateway::GatewayError::peer_serving_forbidden();
  };
  auto hub = cache::open_hub_dir(cache::join_hub_dir(root));
  if (!hub) return std::unexpected(refused(hub.error()));
  auto repo = hub->open_dir(repo_name);
  if (!repo) {
    // A link (or anything else) standing as the repository is refused as
    // such, whatever it leads to.
    if (const auto st = hub->stat_at(repo_name); st && !S_ISDIR(st->st_mode))
      return std::unexpected(gateway::GatewayError::peer_serving_forbidden());
    return std::unexpected(refused(repo.error()));
  }
  // Peers get only what every local user may read, or the node's own: a
  // user's private model stays theirs.
  if (!cache::repo_shared(*hub, repo_name, *repo))
    return std::unexpected(gateway::GatewayError::peer_serving_forbidden());
  const auto held = repo->stat();
  if (!held) return std::unexpected(gateway::GatewayError::peer_serving_forbidden());
  if (g_after_peer_repo_judged) g_after_peer_repo_judged(repo_name);
  auto file = cache::open_snapshot_file(*repo, "snapshots/" + revision, relative);
  if (!file) return std::unexpected(refused(file.error()));
  // The very file served is judged again by its descriptor: one renamed in
  // since the repository's look counts as itself. A file of the node's own
  // that others may not read is served only from a folder of the node's: in
  // a user's repository it got there by a link or a rename of theirs.
  struct stat st {};
  if (::fstat(file->fd.get(), &st) != 0 ||
      ((st.st_mode & S_IROTH) == 0 && !(st.st_uid == ::geteuid() && held->st_uid == ::geteuid())))
    return std::unexpected(gateway::GatewayError::peer_serving_forbidden());
  return std::move(*file);
}

// Whether every page of the file's `length` bytes from `offset` is in the
// page cache, asked without reading anything: cachestat(2) counts them in
// one walk of the file's cache. (mincore through a mapping asks page by
// page and cost a quarter of the sending thread.) Nothing when it cannot
// tell, as on kernels before 6.5.
std::optional<bool> in_page_cache(int fd, std::uint64_t offset, std::uint64_t length) {
  struct Range {
    std::uint64_t off;
    std::uint64_t len;
  };
  struct Counts {
    std::uint64_t nr_cache;
    std::uint64_t nr_dirty;
    std::uint64_t nr_writeback;
    std::uint64_t nr_evicted;
    std::uint64_t nr_recently_evicted;
  };
  constexpr long kCachestat = 451;  // the same number on every architecture
  static const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  static std::atomic<bool> unsupported{false};
  if (page == 0 || length == 0 || unsupported.load(std::memory_order_relaxed)) return std::nullopt;
  const std::uint64_t start = offset - offset % page;
  const std::uint64_t pages = (offset + length - start + page - 1) / page;
  Range range{start, pages * page};
  Counts counts{};
  if (::syscall(kCachestat, fd, &range, &counts, 0) != 0) {
    if (errno == ENOSYS) unsupported.store(true, std::memory_order_relaxed);
    return std::nullopt;
  }
  return counts.nr_cache >= pages;
}

// Reads up to `want` bytes of the file from `offset` into the page cache on
// the blocking pool: the bytes there, 0 when the file ends before `offset`.
// The bytes go from the page cache to the socket without passing through
// this process; reading them in here keeps the disk's wait off the
// runtime's threads, and the size tells whether the file got shorter.
// readahead(2) only starts the reads: the stretch is read through here
// (its pages arriving from those reads), so that it is in the page cache
// when this returns and the loop's send does not wait for the disk.
boost::asio::awaitable<std::expected<std::uint64_t, std::string>> read_in_on_pool(
    std::shared_ptr<util::UniqueFd> file, std::uint64_t offset, std::uint64_t want) {
  pool_read_ins.fetch_add(1, std::memory_order_relaxed);
  auto read_job = spawn_blocking([file, offset, want]() -> std::expected<std::uint64_t, std::string> {
    struct stat st {};
    if (::fstat(file->get(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t there = size > offset ? std::min(want, size - offset) : 0;
    if (there == 0) return std::uint64_t{0};
    if (::readahead(file->get(), static_cast<off64_t>(offset), there) != 0) {
      return std::unexpected(std::string(std::strerror(errno)));
    }
    thread_local std::vector<char> scratch(kPeerChunkBytes);
    std::uint64_t read = 0;
    while (read < there) {
      const auto n = ::pread(file->get(), scratch.data(), std::min<std::uint64_t>(scratch.size(), there - read),
                             static_cast<off_t>(offset + read));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
      if (n == 0) break;  // the file got shorter: what was read is what is there
      read += static_cast<std::uint64_t>(n);
    }
    return read;
  });
  co_return co_await std::move(read_job);
}

}  // namespace

boost::asio::awaitable<PeerFileAnswer> serve_peer_files(PeerFileRequest request,
                                                        std::shared_ptr<PeerServeContext> context) {
  std::string_view path = request.target;
  if (const auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  if (request.method == "GET" && path == kModelTransferProbePath) co_return PeerProbeAnswer{};
  if (request.method != "GET") co_return gateway::GatewayError::no_such_engine_route();

  const auto token = gateway::parse_bearer_token(request.authorization);
  if (!token) co_return gateway::GatewayError::invalid_data_token();
  const auto key = context->model_transfer_token->load();
  const auto node = context->node_id->load();
  auto grant = verify_transfer_grant(*token, *key, *node, unix_time_millis());
  if (!grant) co_return gateway::GatewayError::invalid_data_token();

  // The path's own checks need no disk; their verdict waits until the
  // manifest has said whether this node serves at all.
  std::optional<gateway::GatewayError> path_refusal;
  std::vector<std::string> segments;
  const auto check_path = [&]() -> std::optional<gateway::GatewayError> {
    if (grant->kind != "models") return gateway::GatewayError::peer_serving_forbidden();
    if (!path.starts_with(kPeerFilesPrefix)) return gateway::GatewayError::no_such_engine_route();
    const std::string_view rest = path.substr(kPeerFilesPrefix.size());
    if (rest.empty()) return gateway::GatewayError::no_such_engine_route();
    for (std::size_t from = 0;;) {
      const auto slash = rest.find('/', from);
      auto segment =
          percent_decode_segment(rest.substr(from, slash == std::string_view::npos ? rest.npos : slash - from));
      if (!acceptable_segment(segment)) return gateway::GatewayError::peer_serving_forbidden();
      segments.push_back(std::move(segment));
      if (slash == std::string_view::npos) break;
      from = slash + 1;
    }
    if (segments.size() < 2) return gateway::GatewayError::no_such_engine_route();
    if (!grant->hf_repo || !grant->revision) return gateway::GatewayError::peer_serving_forbidden();
    if (segments.front() != cache::hf_repo_dir_name(*grant->hf_repo))
      return gateway::GatewayError::peer_serving_forbidden();
    return std::nullopt;
  };
  path_refusal = check_path();
  std::string relative;
  for (std::size_t i = 1; i < segments.size(); ++i) relative += (i > 1 ? "/" : "") + segments[i];

  // The manifest, the cache roots and the file are all disk work: none of
  // it runs on the loop that carries this connection and others.
  auto lookup_job = spawn_blocking([manifest_path = context->manifest_path, path_refusal,
                                    repo_name = segments.empty() ? std::string() : segments.front(),
                                    revision = grant->revision.value_or(std::string()),
                                    relative = std::move(relative)]() -> PeerFileLookup {
    PeerFileLookup out;
    const auto manifest = load_manifest(manifest_path);
    if (!manifest || !manifest->peer_serve.enabled || manifest->external_rental) {
      out.refusal = gateway::GatewayError::peer_serving_forbidden();
      return out;
    }
    out.max_sessions = manifest->peer_serve.max_sessions;
    out.aggregate_mibps = manifest->peer_serve.aggregate_mibps;
    if (path_refusal) {
      out.refusal = path_refusal;
      return out;
    }
    const fs::path root = load_cache_roots(manifest_path).primary.host_path;
    auto opened = open_peer_file(root, repo_name, revision, relative);
    if (!opened) {
      out.refusal = std::move(opened).error();
      return out;
    }
    // The length stated is the one every chunk is checked against: taken
    // from the open descriptor together with its times.
    const auto stamp = file_stamp(opened->fd.get());
    if (!stamp) {
      out.refusal = gateway::GatewayError::peer_serving_forbidden();
      return out;
    }
    out.stamp = *stamp;
    out.fd = std::make_shared<util::UniqueFd>(std::move(opened->fd));
    return out;
  });
  auto opened = co_await std::move(lookup_job);
  if (opened.refusal) co_return std::move(*opened.refusal);
  const std::uint32_t max_sessions = opened.max_sessions;
  const std::uint32_t aggregate_mibps = opened.aggregate_mibps;

  auto range = parse_byte_range(request.range, opened.stamp.size);
  if (!range) co_return std::move(range).error();
  auto session = acquire_peer_session(context, *grant, max_sessions);
  if (!session) co_return std::move(session).error();

  PeerFileBody body;
  body.status = range->ranged ? 206 : 200;
  body.file_size = opened.stamp.size;
  body.opened_as = opened.stamp;
  body.range = *range;
  body.file = std::move(opened.fd);
  body.aggregate_mibps = aggregate_mibps;
  body.session = std::move(*session);
  co_return std::move(body);
}

boost::asio::awaitable<std::expected<std::uint64_t, std::string>> ready_peer_bytes(
    std::shared_ptr<util::UniqueFd> file, std::uint64_t offset, std::uint64_t remaining) {
  const std::uint64_t want = std::min(remaining, kPeerReadyBytes);
  // A stretch already in the page cache (the common case for a file that
  // peers fetch) is sent without the trip to the pool and back: two thread
  // wake-ups per stretch that leave the connection idle meanwhile. Neither
  // the size nor the page count waits for the disk.
  {
    struct stat st {};
    if (::fstat(file->get(), &st) == 0) {
      const auto size = static_cast<std::uint64_t>(st.st_size);
      const std::uint64_t there = size > offset ? std::min(want, size - offset) : 0;
      if (there == 0) co_return std::uint64_t{0};
      if (in_page_cache(file->get(), offset, there) == true) co_return there;
    }
  }
  auto read = read_in_on_pool(std::move(file), offset, want);
  co_return co_await std::move(read);
}

boost::asio::awaitable<std::expected<void, std::string>> keep_peer_bytes_cached(std::shared_ptr<util::UniqueFd> file,
                                                                               std::uint64_t offset,
                                                                               std::uint64_t count,
                                                                               std::uint64_t ready) {
  // Where the page cache cannot be asked, every stretch was read through the
  // pool just before its chunks: nothing better can be done here.
  if (in_page_cache(file->get(), offset, count) != false) co_return std::expected<void, std::string>{};
  // Some pages went: the rest of the stretch comes back in one trip. A file
  // that got shorter meanwhile is not judged here: the send sees it and
  // ends the connection as it would have.
  auto read = read_in_on_pool(std::move(file), offset, ready);
  auto there = co_await std::move(read);
  if (!there) co_return std::unexpected(std::move(there).error());
  co_return std::expected<void, std::string>{};
}

// The look before each chunk catches a file changed before that chunk
// leaves, not one changed as it goes or after: sendfile(2) hands the socket
// the page cache's pages by reference, and bytes not yet on the wire are
// taken from those pages when they go. A file truncated or rewritten in
// place after the look can so still reach the caller as a whole body under
// the length stated, with other bytes inside (a truncation shows as zeros).
// No look here can prove a body short of copying every chunk; the fetching
// node proves it, by the file's digest, and fetches a file that fails it
// again from its next source.
bool peer_file_unchanged(const util::UniqueFd& file, const PeerFileStamp& opened_as) {
  return file_stamp(file.get()) == opened_as;
}

bool peer_grant_accepted(const PeerFileRequest& request, const PeerServeContext& context) {
  if (request.method != "GET") return false;
  const auto token = gateway::parse_bearer_token(request.authorization);
  if (!token) return false;
  const auto key = context.model_transfer_token->load();
  const auto node = context.node_id->load();
  return verify_transfer_grant(*token, *key, *node, unix_time_millis()).has_value();
}

std::uint64_t peer_pool_read_ins() { return pool_read_ins.load(std::memory_order_relaxed); }

}  // namespace tlvn::transfer
