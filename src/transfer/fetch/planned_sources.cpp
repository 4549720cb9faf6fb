/*
 * Turns one source of a plan into an attempt at one file. planned_source wraps the source in an
 * implementation, whose fetch coroutine either copies from the shared origin or builds an HTTP
 * download. Both HTTP paths take their request from download_request; a peer with a grant store
 * and a refresh link goes through the renewing path, other peers and upstream through
 * fetch_over_http. The attempts share the context's limiter, clock and abandon flag, and failures
 * come back as PeerFetchError values whose kind tells cancellation from a failing source.
 */
#include "transfer/fetch/planned_sources.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <variant>

#include "cache/origin/model_origin.hpp"
#include "nfs/nfs_stripe.hpp"
#include "transfer/fetch/chunked_download.hpp"
#include "util/io_error.hpp"

namespace tlvn::transfer {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Used both by the origin source's label() and by the byte tracking of its copy, so the activity
// record sees one name for both.
constexpr std::string_view kSharedLabel = "shared";
constexpr std::string_view kUpstreamLabel = "upstream";
constexpr std::string_view kLanPeerLabel = "LAN peer";

// The failure class is passed through unchanged, so a caller can still tell a failure of the
// origin from one of the local disk (kLocalWriteClass).
PeerFetchError origin_error(std::string text, std::uint8_t failure_class) {
  return PeerFetchError(PeerFetchError::Kind::Origin, std::move(text), failure_class);
}

// The node's own disk failing a partial file is class 10.
constexpr std::uint8_t kLocalWriteClass = 10;

// Does nothing without an activity, so callers need not check for one.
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
std::expected<cache::OriginFileResume, cache::OriginFailure> origin_partial_length(
    const PlannedFetchContext& ctx, const staging::ModelSourcePlanFile& file, const fs::path& destination) {
  // A parallel download leaves its file at full length with holes where parts
  // are missing: its length says nothing about what an origin copy may skip.
  if (load_chunk_sidecar(destination, file.size_bytes)) {
    // The reset has to succeed before a copy from byte 0 may start; if it fails, the attempt ends
    // as a local write failure instead of copying over a file with holes.
    if (auto reset = reset_partial_download(destination); !reset) {
      return std::unexpected(cache::OriginFailure{reset.error().display(), kLocalWriteClass});
    }
    // Takes back the whole planned size, since the length on disk does not show how much was
    // really downloaded. The default resume returned next starts the copy from the beginning.
    track(ctx, file.rel_path, kSharedLabel, staging::TransferBytesMode::TakeBack, file.size_bytes);
    return cache::OriginFileResume{};
  }
  // lstat does not follow a symbolic link, so a link at the destination is never measured by its
  // target. A missing file fails the call and counts as 0 bytes, like any other non-regular entry.
  struct stat partial {};
  const bool regular = ::lstat(destination.c_str(), &partial) == 0 && S_ISREG(partial.st_mode);
  std::uint64_t have = regular ? static_cast<std::uint64_t>(partial.st_size) : 0;
  // With a planned size of 100, a partial of 120 cannot be a prefix of the file, so it is unlinked
  // and the copy starts at 0; one of 60 is kept and continued at byte 60.
  if (have > file.size_bytes) {
    if (::unlink(destination.c_str()) != 0) {
      return std::unexpected(
          cache::OriginFailure{"reset oversized partial: " + util::IoError::last().display(), kLocalWriteClass});
    }
    track(ctx, file.rel_path, kSharedLabel, staging::TransferBytesMode::TakeBack, file.size_bytes);
    return cache::OriginFileResume{};
  }
  // `regular` matters for an empty planned file: with size 0, a missing file also has `have` equal
  // to 0, yet it is not complete, because it still has to be created. An existing empty regular
  // file is complete.
  return cache::OriginFileResume{have, regular && have == file.size_bytes};
}

// The planned file from the shared origin, its missing range only.
asio::awaitable<FetchAttempt> fetch_from_origin(std::shared_ptr<const PlannedFetchContext> ctx,
                                                cache::ModelOriginPtr origin, staging::ModelSourcePlanFile file,
                                                fs::path destination) {
  cache::OriginFileFetch request;
  request.repo_id = ctx->repo_id;
  request.revision = ctx->revision;
  request.rel_path = file.rel_path;
  request.size = file.size_bytes;
  request.destination = destination;
  // The callbacks capture the context, file and path by value, so they stay valid for as long as
  // the request keeps them, independent of this function's parameters.
  request.resume = [ctx, file, destination] { return origin_partial_length(*ctx, file, destination); };
  request.on_bytes = [ctx, rel_path = file.rel_path](std::uint64_t n) {
    track(*ctx, rel_path, kSharedLabel, staging::TransferBytesMode::Add, n);
  };
  // Without a limiter the request keeps its default pacing. With one, the rate is asked for
  // through a callback rather than copied here as a number, and each lambda shares ownership of
  // the limiter.
  if (auto limiter = ctx->limiter) {
    request.pacing = nfs::NfsReadPacing{[limiter] { return limiter->rate(); },
                                        [limiter](std::uint64_t n) { return bandwidth_limiter_acquire(limiter, n); }};
  }
  // The flag itself is shared, not its present value, so a plan that gives up later can still be
  // seen by a running copy.
  request.abandon = ctx->abandon;
  auto fetching = origin->fetch_file(std::move(request), ctx->clock);
  auto fetched = co_await std::move(fetching);
  // Cancellation is tested before the general failure, so that it gets its own kind and is not
  // taken for a fault of the origin.
  if (!fetched && fetched.error().cancelled) co_return std::unexpected(cancelled_error());
  if (!fetched) co_return std::unexpected(origin_error(fetched.error().message, fetched.error().failure_class));
  // An origin copy yields no digest: the empty optional means success without a SHA-256, so the
  // file's content is still to be hashed by whoever verifies it.
  co_return std::optional<std::string>{};
}

// Builds the request for both HTTP paths. The progress object is created per request and carries
// the source's label, so bytes are reported under the source that delivered them.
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
  // Without an operation the request keeps its own default for the connections.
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
  // The comparison is exact: "https" is refused here as well, before any request is made or the
  // grant is read.
  if (*scheme != "http") {
    co_return std::unexpected(
        PeerFetchError(PeerFetchError::Kind::InvalidSource, "peer model source must use plain HTTP"));
  }
  // Starts from the store's current grant, which may be newer than the one written in the plan if
  // another file's transfer has already renewed it.
  std::string grant = store->current_grant();
  for (int attempt = 0;; ++attempt) {
    // The request is moved into the download, so each try builds a new one; `url` and `label` are
    // passed as copies because a second try needs them again.
    auto request = download_request(*ctx, file, destination, url, "Bearer " + grant, label);
    // Kept aside because the request is moved away on the next line, while the cancellation check
    // after the download still needs it.
    const auto progress = request.progress;
    auto download = download_ranged_parts(std::move(request));
    auto got = co_await std::move(download);
    if (got) co_return std::move(*got);
    // Checked before the error's kind: a download stopped by cancellation or by the plan giving up
    // also ends in an error, which would otherwise be reported as a failed transfer or lead to a
    // grant renewal.
    if (progress->is_cancelled() || ctx->abandon->load()) co_return std::unexpected(cancelled_error());
    if (got.error().kind() != ChunkedDownloadError::Kind::GrantRejected) {
      co_return std::unexpected(PeerFetchError(PeerFetchError::Kind::Transfer, got.error().display()));
    }
    // Attempt 0 rejected: the grant is renewed and the loop goes on. Attempt 1 rejected: the peer
    // refuses a renewed grant too, so the result is Unauthorized and no third request is made.
    if (attempt > 0)
      co_return std::unexpected(PeerFetchError(PeerFetchError::Kind::Unauthorized, got.error().display()));
    // `refresh_link` is dereferenced unchecked; PeerPlannedSource::fetch calls this coroutine only
    // when it is set. The rejected grant is passed along with the store.
    auto renewal = refresh_peer_grant(*ctx->refresh_link, store, grant);
    auto renewed = co_await std::move(renewal);
    if (!renewed) co_return std::unexpected(PeerFetchError(PeerFetchError::Kind::Transfer, std::move(renewed.error())));
    grant = std::move(*renewed);
  }
}

class OriginPlannedSource final : public PlannedSource {
 public:
  [[nodiscard]] SourceKind kind() const override { return SourceKind::Origin; }
  [[nodiscard]] std::string label() const override { return std::string(kSharedLabel); }
  [[nodiscard]] asio::awaitable<FetchAttempt> fetch(std::shared_ptr<const PlannedFetchContext> ctx,
                                                    staging::ModelSourcePlanFile file,
                                                    fs::path destination) const override {
    // An origin already opened in the context wins; otherwise one is opened from the mount point
    // or export for this attempt. A null result ends the attempt as NoOrigin, before the
    // destination is touched.
    const auto origin = ctx->origin ? ctx->origin : cache::open_model_origin(ctx->origin_root, ctx->nfs_origin);
    if (!origin)
      co_return std::unexpected(PeerFetchError(PeerFetchError::Kind::NoOrigin, "shared origin is unavailable"));
    auto copy = fetch_from_origin(std::move(ctx), origin, std::move(file), std::move(destination));
    co_return co_await std::move(copy);
  }
};

class PeerPlannedSource final : public PlannedSource {
 public:
  explicit PeerPlannedSource(staging::PeerSource peer) : peer_(std::move(peer)) {}
  [[nodiscard]] SourceKind kind() const override { return SourceKind::Peer; }
  [[nodiscard]] std::string label() const override {
    // A name that is present but empty falls back to the general label too, so the activity record
    // never shows a blank source.
    return peer_.source && !peer_.source->empty() ? *peer_.source : std::string(kLanPeerLabel);
  }
  // The coroutine reads `peer_` through `this` and does not start until awaited, so the source
  // object must outlive the awaitable.
  [[nodiscard]] asio::awaitable<FetchAttempt> fetch(std::shared_ptr<const PlannedFetchContext> ctx,
                                                    staging::ModelSourcePlanFile file,
                                                    fs::path destination) const override {
    auto url = peer_file_url(peer_.base_url, file.rel_path);
    // The stores are keyed by the grant text in the plan, which stays the key even after the store
    // holds a renewed grant. An unknown grant, a null store or a missing refresh link leads to the
    // fixed-grant path below.
    const auto store = ctx->grant_stores.find(peer_.grant);
    if (store != ctx->grant_stores.end() && store->second && ctx->refresh_link) {
      auto renewing = fetch_peer_with_renewal(ctx, file, destination, std::move(url), store->second, label());
      co_return co_await std::move(renewing);
    }
    // Sends the plan's grant as it stands; a rejection on this path is not followed by a renewal.
    auto http = fetch_over_http(ctx, file, destination, std::move(url), "Bearer " + peer_.grant, label());
    co_return co_await std::move(http);
  }

 private:
  // An own copy of the plan's entry, so the source does not depend on the list it was made from.
  staging::PeerSource peer_;
};

class UpstreamPlannedSource final : public PlannedSource {
 public:
  explicit UpstreamPlannedSource(staging::UpstreamSource upstream) : upstream_(std::move(upstream)) {}
  [[nodiscard]] SourceKind kind() const override { return SourceKind::Upstream; }
  [[nodiscard]] std::string label() const override { return std::string(kUpstreamLabel); }
  [[nodiscard]] asio::awaitable<FetchAttempt> fetch(std::shared_ptr<const PlannedFetchContext> ctx,
                                                    staging::ModelSourcePlanFile file,
                                                    fs::path destination) const override {
    // Stays empty without a token, so that the request is made without credentials instead of with
    // an empty "Bearer " value.
    std::optional<std::string> authorization;
    if (ctx->upstream_token) authorization = "Bearer " + *ctx->upstream_token;
    auto http = fetch_over_http(ctx, file, destination, upstream_.url, std::move(authorization), label());
    co_return co_await std::move(http);
  }

 private:
  staging::UpstreamSource upstream_;
};

}  // namespace

// Upstream is the last case and is read with std::get, which throws std::bad_variant_access for an
// alternative not handled here. A new kind of source therefore needs its own branch before it.
std::unique_ptr<const PlannedSource> planned_source(const staging::ModelSourceRef& source) {
  if (std::holds_alternative<staging::OriginSource>(source)) return std::make_unique<const OriginPlannedSource>();
  if (const auto* peer = std::get_if<staging::PeerSource>(&source))
    return std::make_unique<const PeerPlannedSource>(*peer);
  return std::make_unique<const UpstreamPlannedSource>(std::get<staging::UpstreamSource>(source));
}

}  // namespace tlvn::transfer
