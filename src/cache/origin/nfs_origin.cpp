/*
 * Answers the model origin's operations for an NFS export, talking to the server over sessions
 * instead of a mounted path. Listing, copying, publishing, sweeping and removal are handed to
 * helpers along with the origin's description and the clock. The write probe, the free space query
 * and the read sample each open a session here, keep their result while they close it, and only
 * then return. The methods share no state but that description, so they need no order among
 * themselves.
 */
#include "cache/origin/nfs_origin.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "cache/cache_names.hpp"
#include "cache/origin/nfs_file_fetch.hpp"
#include "cache/origin/nfs_origin_inventory.hpp"
#include "cache/origin/nfs_origin_removal.hpp"
#include "cache/origin/nfs_publish.hpp"
#include "cache/origin/nfs_storage_probe.hpp"
#include "cache/origin/nfs_whole_fetch.hpp"
#include "cache/unique_names.hpp"
#include "nfs/nfs_read.hpp"
#include "nfs/nfs_seed.hpp"
#include "nfs/nfs_session.hpp"
#include "nfs/nfs_walk.hpp"
#include "nfs/nfs_write.hpp"

namespace tlvn::cache {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nfs::FileHandle;
using nfs::OriginTransferError;

namespace {

// A chosen sample has a size above zero, taken from the directory listing and not asked for again
// before the read.
struct SampleBlob {
  FileHandle handle;
  std::uint64_t size = 0;
};

// The sample over hub/models--*/blobs; a blobs folder that is missing or
// cannot be listed is passed over, as on a mounted origin.
asio::awaitable<std::optional<SampleBlob>> choose_sample(nfs::NfsOriginSession& session) {
  auto finding_hub = nfs::nfs_lookup_optional(session, session.root(), std::string(kHubDir));
  auto hub = co_await std::move(finding_hub);
  // A failed lookup and a missing hub are treated alike: the sample is optional, so the error's
  // text is dropped.
  if (!hub || !*hub) co_return std::nullopt;
  auto listing = nfs::nfs_readdir_all(session, **hub);
  auto repos = co_await std::move(listing);
  if (!repos) co_return std::nullopt;
  // The server may list folders in any order; sorting them by name makes the choice between equal
  // sizes in different repositories repeatable. Files inside one blobs folder keep the order of
  // the listing.
  std::stable_sort(repos->begin(), repos->end(),
                   [](const nfs::NfsDirEntry& a, const nfs::NfsDirEntry& b) { return a.name < b.name; });
  std::optional<SampleBlob> sample;
  for (const auto& repo : *repos) {
    // A link is not of directory type, so it is passed over even when its name fits. An entry
    // listed without a handle is skipped too, as the lookup below starts from that handle.
    if (repo.type != nfs::kNfsDirectory || !repo.name.starts_with(kRepoDirPrefix) || !repo.handle) continue;
    auto finding_blobs = nfs::nfs_lookup_optional(session, *repo.handle, "blobs");
    auto blobs = co_await std::move(finding_blobs);
    if (!blobs || !*blobs) continue;
    auto listing_blobs = nfs::nfs_readdir_all(session, **blobs);
    auto files = co_await std::move(listing_blobs);
    if (!files) continue;
    for (const auto& file : *files) {
      if (file.type != nfs::kNfsRegular || file.size == 0 || !file.handle) continue;
      // Only a strictly larger file replaces the sample: of sizes 5, 9 and 9 the first 9 is kept.
      if (sample && file.size <= sample->size) continue;
      sample = SampleBlob{*file.handle, file.size};
    }
  }
  co_return sample;
}

// Reads the start of the chosen blob once and turns the time taken into a rate; none when there is
// no sample or the read fails or brings nothing.
asio::awaitable<std::optional<double>> time_sample(nfs::NfsOriginSession& session) {
  auto choosing = choose_sample(session);
  auto sample = co_await std::move(choosing);
  if (!sample) co_return std::nullopt;
  // Caps the read, so a very large blob costs no more than the sample size while a smaller one is
  // read whole.
  const std::uint64_t count = std::min(sample->size, kOriginSampleReadBytes);
  // Real time, not the link clock: this measures the server.
  const auto started = std::chrono::steady_clock::now();
  // The session is open and the blob already chosen, so the measured time holds the read and not
  // the lookups and listings before it.
  auto reading = nfs::nfs_read_file_into(session, sample->handle, 0, count);
  auto bytes = co_await std::move(reading);
  if (!bytes || bytes->empty()) co_return std::nullopt;
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  // The rate is worked out from the bytes received, not from the count asked for.
  co_return read_mbps(bytes->size(), elapsed.count());
}

}  // namespace

std::string NfsModelOrigin::label() const { return nfs::nfs_origin_label(origin_); }

// A fixed answer that asks the server nothing. It does not gate publish or remove_repo here, and
// writable() finds out by a real write.
bool NfsModelOrigin::reported_read_only() const { return true; }

asio::awaitable<std::optional<std::string>> NfsModelOrigin::resolve(ClockPtr clock) const {
  auto probing = nfs::nfs_probe_origin(origin_, std::move(clock));
  co_return co_await std::move(probing);
}

asio::awaitable<std::expected<OriginRepoView, std::string>> NfsModelOrigin::read_repo(std::string repo_id,
                                                                                     ClockPtr clock) const {
  auto listing = read_nfs_origin_repo(origin_, std::move(repo_id), std::move(clock));
  co_return co_await std::move(listing);
}

asio::awaitable<std::expected<std::vector<OriginInventoryRow>, std::string>> NfsModelOrigin::scan_inventory(
    std::size_t limit, ClockPtr clock) const {
  auto scanning = scan_nfs_origin_inventory(origin_, limit, std::move(clock));
  co_return co_await std::move(scanning);
}

asio::awaitable<OriginStorageProbe> NfsModelOrigin::probe_storage(ClockPtr clock) const {
  auto probing = probe_nfs_storage(origin_, std::move(clock));
  const NfsStorageProbe part = co_await std::move(probing);
  // The braces fill the fields by position, so access, total and free must stay in the order in
  // which OriginStorageProbe declares them.
  co_return OriginStorageProbe{part.access, part.total_gb, part.free_gb};
}

// Tries a real write in the export's root, since only the server can tell whether it accepts one.
// An export that cannot be opened counts as not writable.
asio::awaitable<bool> NfsModelOrigin::writable(ClockPtr clock) const {
  auto opening = nfs::NfsOriginSession::open(origin_, std::move(clock));
  auto opened = co_await std::move(opening);
  if (!opened) co_return false;
  auto session = std::move(*opened);
  // A name of this call's own: another node's removal of a shared probe name
  // between this node's CREATE and WRITE would read as "not writable".
  const std::string probe = write_probe_name();
  auto writing = nfs::nfs_write_file_chunks(*session, session->root(), probe, "probe");
  const bool written = (co_await std::move(writing)).has_value();
  if (written) {
    // Clears the probe file away after a successful write. The result is ignored because the
    // answer is already known: a failed removal does not make the export read-only.
    auto removing = nfs::nfs_remove_file(*session, session->root(), probe);
    (void)co_await std::move(removing);
  }
  auto closing = nfs::NfsOriginSession::close(std::move(session));
  co_await std::move(closing);
  co_return written;
}

// The export's available bytes; none when the session or FSSTAT fails (the
// check is then skipped).
asio::awaitable<std::optional<std::uint64_t>> NfsModelOrigin::available_bytes(ClockPtr clock) const {
  auto opening = nfs::NfsOriginSession::open(origin_, std::move(clock));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::nullopt;
  auto session = std::move(*opened);
  auto asking = nfs::nfs_fsstat_call(*session, session->root());
  auto reply = co_await std::move(asking);
  // Closed before the reply is looked at, so the failing and the successful path share one close.
  auto closing = nfs::NfsOriginSession::close(std::move(session));
  co_await std::move(closing);
  // Two separate failures: the call got no usable reply, or the server replied with an error
  // status. In either case the byte count must not be used.
  if (!reply || reply->status != nfs::kNfs3Ok) co_return std::nullopt;
  co_return reply->available_bytes;
}

// A copy over the export's own sessions continues its files in the staging
// folder itself: nothing is counted up front.
asio::awaitable<std::uint64_t> NfsModelOrigin::resumable_bytes(std::string, fs::path, std::string) const {
  co_return 0;
}

asio::awaitable<std::expected<void, OriginFailure>> NfsModelOrigin::copy_repo(OriginRepoCopy request,
                                                                              ClockPtr clock) const {
  auto fetching = fetch_nfs_repo_whole(NfsWholeFetch{std::move(request), origin_, std::move(clock)});
  auto fetched = co_await std::move(fetching);
  if (!fetched) {
    // The fetch error may have no class; kNoFailureClass then stands in, so the caller still gets
    // the error's text.
    co_return std::unexpected(
        OriginFailure{fetched.error().display(), fetched.error().failure_class().value_or(kNoFailureClass)});
  }
  co_return std::expected<void, OriginFailure>{};
}

asio::awaitable<std::expected<void, OriginFailure>> NfsModelOrigin::fetch_file(OriginFileFetch request,
                                                                               ClockPtr clock) const {
  auto fetching = fetch_nfs_file(origin_, std::move(request), std::move(clock));
  co_return co_await std::move(fetching);
}

asio::awaitable<std::expected<void, OriginTransferError>> NfsModelOrigin::publish(OriginPublishRequest job,
                                                                                  ClockPtr clock) const {
  // The job's space reservation fields are not carried over, unlike on a mounted origin, where the
  // space is reserved by the hub's local path. Designated initializers must follow the order in
  // which the fields are declared.
  NfsPublishRequest request{.origin = origin_,
                            .repo_dir_name = std::move(job.repo_dir_name),
                            .local_repo = std::move(job.local_repo),
                            .ownership_record = std::move(job.ownership_record),
                            .pacer = std::move(job.pacer),
                            .clock = std::move(clock),
                            .owner = std::move(job.staging_owner)};
  auto publishing = publish_to_nfs_origin(std::move(request));
  co_return co_await std::move(publishing);
}

// Returns nothing, so a caller cannot learn from it whether the sweep reached the export.
asio::awaitable<void> NfsModelOrigin::sweep_stale(std::string repo_dir_name, ClockPtr clock) const {
  auto sweeping = sweep_nfs_origin(origin_, std::move(repo_dir_name), std::move(clock));
  co_await std::move(sweeping);
}

asio::awaitable<std::expected<bool, OriginTransferError>> NfsModelOrigin::remove_repo(std::string repo_id,
                                                                                      ClockPtr clock) const {
  auto removing = delete_nfs_origin_model(origin_, std::move(repo_id), std::move(clock));
  co_return co_await std::move(removing);
}

// None covers a session that does not open as well as a sample that cannot be found or read.
// Opening the session is not part of the measured time, which starts inside time_sample.
asio::awaitable<std::optional<double>> NfsModelOrigin::sample_read_mbps(ClockPtr clock) const {
  auto opening = nfs::NfsOriginSession::open(origin_, std::move(clock));
  auto session = co_await std::move(opening);
  if (!session) co_return std::nullopt;
  auto timing = time_sample(**session);
  auto rate = co_await std::move(timing);
  auto closing = nfs::NfsOriginSession::close(std::move(*session));
  co_await std::move(closing);
  co_return rate;
}

}  // namespace tlvn::cache
