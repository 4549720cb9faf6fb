/*
 * Lists the repositories in an NFS origin's hub as inventory rows, over one session. The entry
 * point opens it and hands it to scan_open_origin, which sorts the hub's entries and passes them
 * one at a time to repository_row until the limit is met. That helper tests the entry, has
 * private_row_metadata vouch for a "tlvn/" repository, and adds up the size last. Both
 * per-repository helpers keep two outcomes apart: an unexpected value is an NFS failure and ends
 * the scan, while an empty optional only leaves that repository out.
 */
#include "cache/origin/nfs_origin_inventory.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

#include "cache/cache_names.hpp"
#include "cache/hub_layout.hpp"
#include "cache/private_model_metadata.hpp"
#include "core/log.hpp"
#include "nfs/nfs_read.hpp"
#include "nfs/nfs_session.hpp"
#include "nfs/nfs_walk.hpp"

namespace tlvn::cache {

namespace {

namespace asio = boost::asio;
using Rows = std::vector<OriginInventoryRow>;
using nfs::FileHandle;
using nfs::NfsOriginSession;

constexpr log::Logger kNfsInventoryLog{"tolvane_worker::cache::inventory"};

// The sound metadata of a private repository as its JSON object; none when
// the repository must be left out. Errors are the session's texts.
asio::awaitable<std::expected<std::optional<nlohmann::ordered_json>, std::string>> private_row_metadata(
    NfsOriginSession& session, FileHandle repo, std::string repo_id, std::string revision) {
  using Result = std::expected<std::optional<nlohmann::ordered_json>, std::string>;
  auto listing = nfs::nfs_readdir_all(session, repo);
  auto entries = co_await std::move(listing);
  if (!entries) co_return std::unexpected(entries.error());
  const nfs::NfsDirEntry* file = nfs::find_entry_named(*entries, kPrivateMetadataFile);
  // The listed size is held to the cap before the read below asks for that many bytes. An entry
  // the listing gave no handle for is left out like a missing file.
  if (file == nullptr || file->type != nfs::kNfsRegular || file->size > kPrivateMetadataMaxBytes || !file->handle)
    co_return Result();
  auto reading = nfs::nfs_read_file_into(session, *file->handle, 0, file->size);
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return std::unexpected(bytes.error());
  auto metadata = deserialize_private_model_metadata(std::string_view(bytes->data(), bytes->size()));
  // Metadata that does not parse costs the repository its row, whereas the failed read just above
  // fails the whole scan.
  if (!metadata) co_return Result();
  auto finding_snapshots = nfs::nfs_lookup_optional(session, repo, "snapshots");
  auto snapshots = co_await std::move(finding_snapshots);
  if (!snapshots) co_return std::unexpected(snapshots.error());
  // Two levels: the outer value says whether the lookup worked, the inner one whether the name
  // exists.
  if (!*snapshots) co_return Result();
  auto finding_snapshot = nfs::nfs_lookup_optional(session, **snapshots, revision);
  auto snapshot = co_await std::move(finding_snapshot);
  if (!snapshot) co_return std::unexpected(snapshot.error());
  if (!*snapshot) co_return Result();
  nfs::SnapshotFiles files;
  auto walking = nfs::walk_snapshot_tree(session, nfs::HandleStack{repo, **snapshots, **snapshot}, "", &files, 0);
  auto walked = co_await std::move(walking);
  if (!walked) co_return std::unexpected(walked.error());
  // The metadata is held against the id, the revision and the files just walked, so the walk has
  // to finish first. What goes into the row is the parsed metadata serialized again, not the bytes
  // of the file.
  if (!read_private_metadata_origin(*metadata, repo_id, revision, files)) co_return Result();
  co_return Result(serialize_private_model_metadata(*metadata));
}

// The row of one hub entry; none when the entry is not a listed repository.
asio::awaitable<std::expected<std::optional<OriginInventoryRow>, std::string>> repository_row(
    NfsOriginSession& session, nfs::NfsDirEntry entry) {
  using Result = std::expected<std::optional<OriginInventoryRow>, std::string>;
  // These tests need only the listing, so a foreign entry costs no NFS call.
  if (entry.type != nfs::kNfsDirectory || !entry.name.starts_with(kRepoDirPrefix) || !entry.handle) co_return Result();
  auto id = hf_cache_dir_to_repo_id(entry.name);
  // The node's own markers and staging directories carry the prefix too; a
  // staging directory a crashed seed left may even look complete.
  if (!id || !check_repo_id(*id, "hfRepo")) co_return Result();
  const FileHandle repo = *entry.handle;
  auto reading = nfs::nfs_read_repo_revision(session, repo);
  auto revision = co_await std::move(reading);
  if (!revision) co_return std::unexpected(revision.error());
  if (!*revision) co_return Result();
  auto finding_snapshots = nfs::nfs_lookup_optional(session, repo, "snapshots");
  auto snapshots = co_await std::move(finding_snapshots);
  if (!snapshots) co_return std::unexpected(snapshots.error());
  if (!*snapshots) co_return Result();
  auto listing = nfs::nfs_readdir_all(session, **snapshots);
  auto snapshot_dirs = co_await std::move(listing);
  if (!snapshot_dirs) co_return std::unexpected(snapshot_dirs.error());
  // For a public repository any entry here is enough; only the private path looks up the snapshot
  // of the revision itself.
  if (snapshot_dirs->empty()) co_return Result();
  OriginInventoryRow row{*id, *revision, std::nullopt, 0};
  // The slash is part of the test: "tlvn/m" is private, "tlvn-x/m" is not.
  if (id->starts_with("tlvn/")) {
    auto checking = private_row_metadata(session, repo, *id, **revision);
    auto metadata = co_await std::move(checking);
    if (!metadata) co_return std::unexpected(metadata.error());
    if (!*metadata) co_return Result();
    row.private_metadata = std::move(**metadata);
  }
  // The size walk comes after every test that could drop the repository, so no tree is walked for
  // its size in vain.
  auto sizing = nfs::walk_step_future(session, repo, 0);
  auto size = co_await std::move(sizing);
  if (!size) co_return std::unexpected(size.error());
  row.size_bytes = *size;
  co_return Result(std::move(row));
}

asio::awaitable<std::expected<Rows, std::string>> scan_open_origin(NfsOriginSession& session, std::size_t limit) {
  auto finding_hub = nfs::nfs_lookup_optional(session, session.root(), std::string(kHubDir));
  auto hub = co_await std::move(finding_hub);
  if (!hub) co_return std::unexpected(hub.error());
  Rows rows;
  // An origin without a hub gives an empty list, not an error.
  if (!*hub) co_return rows;
  auto listing = nfs::nfs_readdir_all(session, **hub);
  auto entries = co_await std::move(listing);
  if (!entries) co_return std::unexpected(entries.error());
  // The limit cuts the list off, so the order decides which repositories are reported: with a
  // limit of 2, the first two listable names.
  std::stable_sort(entries->begin(), entries->end(),
                   [](const nfs::NfsDirEntry& a, const nfs::NfsDirEntry& b) { return a.name < b.name; });
  for (auto& entry : *entries) {
    // The limit counts rows, not entries: with a limit of 2 and entries marker, A, B, C, the
    // marker adds no row and the loop stops before C.
    if (rows.size() >= limit) break;
    auto reading = repository_row(session, std::move(entry));
    auto row = co_await std::move(reading);
    if (!row) co_return std::unexpected(row.error());
    if (*row) rows.push_back(std::move(**row));
  }
  co_return rows;
}

}  // namespace

asio::awaitable<std::expected<Rows, std::string>> scan_nfs_origin_inventory(NfsOrigin origin, std::size_t limit,
                                                                            ClockPtr clock) {
  auto opening = NfsOriginSession::open(std::move(origin), std::move(clock));
  auto session = co_await std::move(opening);
  if (!session) co_return std::unexpected(session.error());
  auto scanning = scan_open_origin(**session, limit);
  auto rows = co_await std::move(scanning);
  // Logged before the close, which takes the session that label() and calls() are read from.
  if (rows) {
    kNfsInventoryLog.debug("shared origin inventory scanned", {{"origin", (*session)->label()},
                                                               {"limit", limit},
                                                               {"repositories", rows->size()},
                                                               {"nfs_calls", (*session)->calls()}});
  }
  // Reached after a failed scan too; only a failed open returns earlier, with no session to close.
  auto closing = NfsOriginSession::close(std::move(*session));
  co_await std::move(closing);
  co_return rows;
}

}  // namespace tlvn::cache
