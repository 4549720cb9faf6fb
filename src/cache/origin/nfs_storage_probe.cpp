#include "cache/origin/nfs_storage_probe.hpp"

#include "cache/purge.hpp"
#include "cache/unique_names.hpp"
#include "nfs/nfs_seed.hpp"
#include "nfs/nfs_session.hpp"
#include "nfs/nfs_walk.hpp"
#include "nfs/nfs_write.hpp"

namespace tlvn::cache {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> probe_open_export(nfs::NfsOriginSession& session, NfsStorageProbe& out) {
  const nfs::FileHandle root = session.root();
  auto paging = nfs::nfs_readdirplus_page(session, root, 0, nfs::NfsCookieVerifier{});
  auto page = co_await std::move(paging);
  out.access.readable = page.has_value();
  // A name of this call alone: another node's probe removing a shared name
  // between this CREATE and WRITE would make the export look read-only.
  const std::string probe = write_probe_name();
  auto writing = nfs::nfs_write_file_chunks(session, root, probe, "probe");
  auto written = co_await std::move(writing);
  out.access.writable = written.has_value();
  // Also after a failed WRITE: its CREATE may have made the file.
  auto removing = nfs::nfs_remove_file(session, root, probe);
  (void)co_await std::move(removing);
  auto asking = nfs::nfs_fsstat_call(session, root);
  auto space = co_await std::move(asking);
  if (space && space->status == nfs::kNfs3Ok) {
    out.total_gb = bytes_to_gb_2dp(space->total_bytes);
    out.free_gb = bytes_to_gb_2dp(space->available_bytes);
  }
}

}  // namespace

asio::awaitable<NfsStorageProbe> probe_nfs_storage(NfsOrigin origin, ClockPtr clock) {
  NfsStorageProbe out;
  auto opening = nfs::NfsOriginSession::open(std::move(origin), std::move(clock));
  auto session = co_await std::move(opening);
  if (!session) co_return out;
  out.access.exists = true;
  auto probing = probe_open_export(**session, out);
  co_await std::move(probing);
  auto closing = nfs::NfsOriginSession::close(std::move(*session));
  co_await std::move(closing);
  co_return out;
}

}  // namespace tlvn::cache
