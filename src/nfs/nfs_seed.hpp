#pragma once
// Seeding the origin: a local repository tree copied into a directory of the
// export (directories, files written in pieces of the session's write size,
// symbolic links with their exact target text), and the small calls the seed
// command and the removal of stale trees need. One call in flight at a time,
// in the caller's task; nothing is retried here.
//
// An upload resumes by size alone: a remote file as long as the local one is
// taken as copied, a shorter one continued from its end, a longer one made
// anew. That is sound only because every WRITE asks for FILE_SYNC and a
// weaker answer is committed (and its verifier checked) before the next WRITE.
//
//   auto up = co_await seed_upload_tree(session, std::move(repo_fd), staging_handle, pacer, 0);
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "nfs/nfs_session.hpp"
#include "nfs/origin_transfer_error.hpp"
#include "util/confined_dir.hpp"

namespace tlvn::nfs {

// The root of an upload and 16 levels of directories below it are copied.
inline constexpr std::uint32_t kSeedMaxDepth = 16;

// Waits until the caller's bandwidth limiter grants `bytes`; empty: no pacing.
using NfsUploadPacer = std::function<boost::asio::awaitable<void>(std::uint64_t bytes)>;

// MKDIR (mode 0755). An existing name fails ("nfs origin mkdir NAME:
// NFS3ERR_EXIST"): callers that reuse a directory look it up first. A reply
// without the new handle is followed by one LOOKUP.
[[nodiscard]] boost::asio::awaitable<std::expected<FileHandle, OriginTransferError>> nfs_mkdir(
    NfsOriginSession& session, FileHandle dir, std::string name);

// CREATE (UNCHECKED, mode 0644), then WRITEs of `data` in pieces of the
// session's write size, each asking FILE_SYNC; a weaker answer is committed
// at once. An existing longer file keeps its tail. Empty data: only the CREATE.
[[nodiscard]] boost::asio::awaitable<std::expected<void, OriginTransferError>> nfs_write_file_chunks(
    NfsOriginSession& session, FileHandle dir, std::string name, std::string data);

// REMOVE of one name; a name that is not there counts as removed.
[[nodiscard]] boost::asio::awaitable<std::expected<void, OriginTransferError>> nfs_remove_file(
    NfsOriginSession& session, FileHandle dir, std::string name);

// The named object and, for a directory, everything below it, depth first,
// one call at a time. Links are removed as entries and never followed; the
// entries are named by the server's own bytes. `depth`: the named object's
// level below where the removal began (0); a directory below level
// kRemoveTreeMaxDepth fails the removal, so a server that lists a directory
// inside itself cannot make it recurse for ever.
inline constexpr std::uint32_t kRemoveTreeMaxDepth = 16;
[[nodiscard]] boost::asio::awaitable<std::expected<void, OriginTransferError>> nfs_remove_tree(
    NfsOriginSession& session, FileHandle dir, std::string name, std::uint32_t depth = 0);

// The revision the repository directory `repo_dir_name` in `hub` publishes
// (its refs), none when that directory or a valid revision is missing.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::string>, OriginTransferError>>
seed_read_remote_revision(NfsOriginSession& session, FileHandle hub, std::string repo_dir_name);

// Copies the local directory open at `local` into the remote directory
// `remote` (depth: 0 for the tree's root), continuing an interrupted earlier
// upload. The local tree may be one that others can write (a shared hub):
// it is read only through descriptors, each entry looked at without
// following a link, each folder and file then opened below its parent's
// descriptor with no link followed and checked to be the very entry looked
// at (device and inode), so a link or another folder swapped in meanwhile
// fails the upload and nothing outside the tree is ever read. Links are
// copied as their text. Entries that are neither directories, links nor
// regular files (pipes, sockets, devices) are passed over with a warning:
// opening a pipe would block the upload for good.
[[nodiscard]] boost::asio::awaitable<std::expected<void, OriginTransferError>> seed_upload_tree(
    NfsOriginSession& session, util::DirFd local, FileHandle remote, NfsUploadPacer pacer, std::uint32_t depth);

}  // namespace tlvn::nfs
