/*
 * Measures how fast an NFS server delivers file data by picking one blob through directory
 * listings and timing a read of its start. The entry point owns the session and lends it by
 * reference to the helpers, which use it one after the other. Lookups and listings finish before
 * the timer starts, so they don't count toward the rate. Failures come back as an empty optional,
 * without a reason.
 */
#include "staging/nfs_origin_sample.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "cache/cache_names.hpp"
#include "nfs/nfs_read.hpp"
#include "nfs/nfs_session.hpp"
#include "nfs/nfs_walk.hpp"
#include "staging/cache_commands.hpp"

namespace tlvn::staging {

namespace {

namespace asio = boost::asio;
using nfs::FileHandle;

struct SampleBlob {
  FileHandle handle;
  std::uint64_t size = 0;
};

// The sample over hub/models--*/blobs; a blobs folder that is missing or
// cannot be listed is passed over, as on a mounted origin.
asio::awaitable<std::optional<SampleBlob>> choose_sample(nfs::NfsOriginSession& session) {
  auto finding_hub = nfs::nfs_lookup_optional(session, session.root(), std::string(cache::kHubDir));
  auto hub = co_await std::move(finding_hub);
  // The outer check catches a failed call, the inner one a hub directory that does not exist.
  if (!hub || !*hub) co_return std::nullopt;
  auto listing = nfs::nfs_readdir_all(session, **hub);
  auto repos = co_await std::move(listing);
  if (!repos) co_return std::nullopt;
  // Fixes the order of repositories whatever order the server lists them in, so a size tie between
  // two repositories always goes to the same one.
  std::stable_sort(repos->begin(), repos->end(),
                   [](const nfs::NfsDirEntry& a, const nfs::NfsDirEntry& b) { return a.name < b.name; });
  std::optional<SampleBlob> sample;
  for (const auto& repo : *repos) {
    if (repo.type != nfs::kNfsDirectory || !repo.name.starts_with(cache::kRepoDirPrefix) || !repo.handle) continue;
    auto finding_blobs = nfs::nfs_lookup_optional(session, *repo.handle, "blobs");
    auto blobs = co_await std::move(finding_blobs);
    if (!blobs || !*blobs) continue;
    auto listing_blobs = nfs::nfs_readdir_all(session, **blobs);
    auto files = co_await std::move(listing_blobs);
    if (!files) continue;
    for (const auto& file : *files) {
      if (file.type != nfs::kNfsRegular || file.size == 0 || !file.handle) continue;
      // Sizes 5, 9, 9 leave the first 9 chosen; within one repository, ties follow the server's
      // listing order, which is not sorted.
      if (sample && file.size <= sample->size) continue;
      sample = SampleBlob{*file.handle, file.size};
    }
  }
  co_return sample;
}

asio::awaitable<std::optional<double>> time_sample(nfs::NfsOriginSession& session) {
  auto choosing = choose_sample(session);
  auto sample = co_await std::move(choosing);
  if (!sample) co_return std::nullopt;
  const std::uint64_t count = std::min(sample->size, kOriginSampleReadBytes);
  // Real time, not the link clock: this measures the server.
  const auto started = std::chrono::steady_clock::now();
  auto reading = nfs::nfs_read_file_into(session, sample->handle, 0, count);
  auto bytes = co_await std::move(reading);
  if (!bytes || bytes->empty()) co_return std::nullopt;
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  // Divides by the bytes actually returned, so a short read does not inflate the rate.
  co_return read_mbps(bytes->size(), elapsed.count());
}

}  // namespace

asio::awaitable<std::optional<double>> nfs_origin_sample_read_mbps(NfsOrigin origin, link::LinkClockPtr clock) {
  auto opening = nfs::NfsOriginSession::open(std::move(origin), std::move(clock));
  auto session = co_await std::move(opening);
  if (!session) co_return std::nullopt;
  auto timing = time_sample(**session);
  auto rate = co_await std::move(timing);
  // Closing takes over the session, so it must come after the timing, which still refers to it.
  auto closing = nfs::NfsOriginSession::close(std::move(*session));
  co_await std::move(closing);
  co_return rate;
}

}  // namespace tlvn::staging
