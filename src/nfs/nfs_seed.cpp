/*
 * Mirrors a local directory tree into an NFSv3 directory, walking both sides together, depth
 * first, with one call in flight. Local work runs as small function objects on the blocking pool,
 * each holding shared ownership of the descriptors it uses; remote work goes through the session
 * as awaitable calls. For each entry the walk looks at the local object, opens it by descriptor,
 * compares it with what the origin holds, and then creates, continues, replaces or skips. File
 * bytes pass through write_piece, which lets none count as sent until the server has them on
 * stable storage. Errors carry their side, origin or local, and the first one ends the walk,
 * leaving what was copied for a later run to continue.
 */
#include "nfs/nfs_seed.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

// libnfs's raw headers need its main header first (rpc_cb, struct AUTH).
#include <nfsc/libnfs.h>
// clang-format off
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-nfs.h>
// clang-format on

#include <cerrno>
#include <memory>
#include <vector>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "nfs/nfs_walk.hpp"
#include "nfs/nfs_write.hpp"
#include "util/io_error.hpp"
#include "util/text.hpp"
#include "util/confined_dir.hpp"
#include "util/dir_names.hpp"

namespace tlvn::nfs {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr log::Logger kSeedLog{"tolvane_worker::nfs::seed"};

// libnfs keeps the pointer only for the call; the handle outlives it.
nfs_fh3 call_handle(FileHandle& handle) {
  // The result points into `handle`, so it must not outlast it. Callers fill it inside their start
  // function, from a handle kept in the awaiting coroutine's frame.
  nfs_fh3 fh{};
  fh.data.data_len = static_cast<u_int>(handle.size());
  fh.data.data_val = handle.data();
  return fh;
}

std::string errno_text(int err) { return util::IoError::from_errno(err).display(); }

// Marks a failure as the origin's. Failures of local reads use OriginTransferError::local instead,
// so a caller can tell which side went wrong.
OriginTransferError remote_failure(std::string text) { return OriginTransferError::origin(std::move(text)); }

// A status-only reply (REMOVE, RMDIR) under the call limit; the wrapper's
// texts on call failures.
asio::awaitable<std::expected<int, OriginTransferError>> status_call(NfsOriginSession& session, std::string operation,
                                                                     NfsCallStart start) {
  // Written by the reply reader and looked at only after the call is known to have succeeded; the
  // initial value is not a result.
  int status = NFS3_OK;
  // The replies read this way (REMOVE, RMDIR, SYMLINK) begin with their nfsstat3, so the cast
  // reaches the status without knowing which reply it is. A call whose reply starts otherwise must
  // not use this helper.
  const NfsReplyRead read = [&status](void* data) { status = *static_cast<const nfsstat3*>(data); };
  auto calling = session.nfs_call_with_context(std::move(operation), std::move(start), read);
  auto called = co_await std::move(calling);
  if (!called) co_return std::unexpected(remote_failure(called.error()));
  co_return status;
}

asio::awaitable<std::expected<void, OriginTransferError>> nfs_rmdir(NfsOriginSession& session, FileHandle dir,
                                                                    std::string name) {
  // Capturing by reference works because both parameters live in this coroutine's frame, which
  // stays suspended until the call has ended.
  auto calling = status_call(session, "rmdir", [&dir, &name](rpc_context* rpc, rpc_cb cb, void* priv) {
    RMDIR3args args{};
    args.object.dir = call_handle(dir);
    args.object.name = name.data();
    return rpc_nfs3_rmdir_async(rpc, cb, &args, priv);
  });
  auto status = co_await std::move(calling);
  if (!status) co_return std::unexpected(status.error());
  // A directory that is already gone is the state asked for, so NOENT is success. NOTEMPTY stays
  // an error: nfs_remove_tree must have emptied the directory first.
  if (*status != NFS3_OK && *status != NFS3ERR_NOENT) {
    co_return std::unexpected(
        remote_failure(fmt::format("nfs origin rmdir {}: {}", util::lossy_utf8(name), nfs_status_name(*status))));
  }
  co_return std::expected<void, OriginTransferError>{};
}

asio::awaitable<std::expected<void, OriginTransferError>> nfs_symlink(NfsOriginSession& session, FileHandle dir,
                                                                      std::string name, std::string target) {
  // Unlike the removals, no failure status is forgiven here. An existing name gives NFS3ERR_EXIST,
  // which is why upload_dir clears the name before linking.
  auto calling = status_call(session, "symlink", [&dir, &name, &target](rpc_context* rpc, rpc_cb cb, void* priv) {
    SYMLINK3args args{};
    args.where.dir = call_handle(dir);
    args.where.name = name.data();
    fill_sattr3(kSymlinkAttributes, args.symlink.symlink_attributes);
    args.symlink.symlink_data = target.data();
    return rpc_nfs3_symlink_async(rpc, cb, &args, priv);
  });
  auto status = co_await std::move(calling);
  if (!status) co_return std::unexpected(status.error());
  if (*status != NFS3_OK) {
    // The name goes into the message as it stands because upload_dir passes one already made valid
    // UTF-8.
    co_return std::unexpected(remote_failure(fmt::format("nfs origin symlink {}: {}", name, nfs_status_name(*status))));
  }
  co_return std::expected<void, OriginTransferError>{};
}

// One WRITE of `data` at `offset` asking FILE_SYNC, judged: the bytes the
// server accepted (never 0; a count above what was sent fails the call). A weaker commitment is
// committed before anything else is sent, so a size on the origin always
// stands for bytes on its disk.
asio::awaitable<std::expected<std::uint32_t, OriginTransferError>> write_piece(NfsOriginSession& session,
                                                                               FileHandle file, std::uint64_t offset,
                                                                               std::span<const char> data) {
  // `data` is a view: the caller must keep the bytes in place until this returns. Both callers do,
  // one in a shared buffer, the other in its own string.
  auto writing = nfs_write_call(session, file, offset, data, NfsStableHow::file_sync, "write");
  auto reply = co_await std::move(writing);
  if (!reply) co_return std::unexpected(remote_failure(reply.error()));
  if (reply->status != kNfs3Ok)
    co_return std::unexpected(remote_failure("nfs origin write: " + nfs_status_name(reply->status)));
  // Callers advance by the returned count, so a zero let through would make them send the same
  // piece for ever.
  if (reply->count == 0) co_return std::unexpected(remote_failure("nfs origin write: server accepted zero bytes"));
  // More than was sent is no count of these bytes: taken as it stands it
  // would carry the offset past data never written and wrap what remains.
  if (reply->count > data.size()) {
    co_return std::unexpected(remote_failure(
        fmt::format("nfs origin write: the server accepted {} bytes of the {} sent", reply->count, data.size())));
  }
  // The server may answer with less stability than was asked for. The commit gets this reply's
  // verifier, because in NFSv3 a changed verifier means the server may have lost data it had not
  // yet committed.
  if (reply->committed != NfsStableHow::file_sync) {
    auto committing = nfs_commit_file(session, file, reply->verifier);
    auto committed = co_await std::move(committing);
    if (!committed) co_return std::unexpected(committed.error());
  }
  co_return reply->count;
}

// A local descriptor closed with its last owner (a blocking job may still
// hold it when the upload is abandoned).
struct LocalFile {
  int fd = -1;
  explicit LocalFile(int f) : fd(f) {}
  // A copy would close the same number twice, and the second close could hit a descriptor opened
  // elsewhere in the meantime. Sharing goes through shared_ptr.
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;
  ~LocalFile() {
    if (fd >= 0) ::close(fd);
  }
};

using LocalDir = std::shared_ptr<const util::DirFd>;

// Text for a device or inode mismatch, for example "open local dir: the entry changed while the
// tree was copied".
std::string changed_text(std::string_view what) {
  return std::string(what) + ": the entry changed while the tree was copied";
}

// Job for the blocking pool. It owns a share of the folder's descriptor, so the descriptor stays
// open while the job runs even if the awaiting coroutine has been dropped. The other jobs below
// follow the same rule.
struct ListLocalDir {
  LocalDir dir;
  std::expected<std::vector<std::string>, std::string> operator()() const {
    auto names = util::dir_names_at(dir->get());
    // The error is an errno value, handed over as a number rather than read from errno, which
    // other calls could have changed by then.
    if (!names) return std::unexpected("read local dir: " + errno_text(names.error()));
    return std::move(*names);
  }
};

enum class LocalKind { directory, symlink, regular, other };
struct LocalEntry {
  LocalKind kind = LocalKind::other;
  // Set for regular files only, and as of the look: upload_file compares it with the remote size
  // to choose between skip, continue and remake.
  std::uint64_t size = 0;
  dev_t device = 0;  // what the look saw: the entry opened later must be this very one
  ino_t inode = 0;
  std::string target;  // a link's target, the local bytes
  std::string mode;    // for the warning about a skipped entry
};

// The entry `name` of the folder, looked at without following a link.
struct ReadLocalEntry {
  LocalDir dir;
  std::string name;
  std::expected<LocalEntry, std::string> operator()() const {
    struct stat st {};
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected("stat local entry: " + errno_text(errno));
    LocalEntry entry;
    // Device and inode are kept together because an inode number is unique only within its device.
    entry.device = st.st_dev;
    entry.inode = st.st_ino;
    if (S_ISDIR(st.st_mode)) {
      entry.kind = LocalKind::directory;
    } else if (S_ISLNK(st.st_mode)) {
      entry.kind = LocalKind::symlink;
      // readlinkat cuts a long target without saying so, hence one byte more than the reported
      // size: an answer that leaves room is known to be complete. A reported size of 0 says
      // nothing useful, so 256 bytes are tried.
      std::string target(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 256, '\0');
      for (;;) {
        const ssize_t n = ::readlinkat(dir->get(), name.c_str(), target.data(), target.size());
        if (n < 0) return std::unexpected("read local symlink: " + errno_text(errno));
        // Example: size 10 gives an 11-byte buffer and n = 10 ends the loop. If the link now holds
        // 15 bytes, n = 11 fills the buffer, it doubles to 22, and the next n = 15 ends it. The
        // call adds no terminator, so the string is cut to n.
        if (static_cast<std::size_t>(n) < target.size()) {
          target.resize(static_cast<std::size_t>(n));
          break;
        }
        target.resize(target.size() * 2);
      }
      entry.target = std::move(target);
    } else if (S_ISREG(st.st_mode)) {
      entry.kind = LocalKind::regular;
      entry.size = static_cast<std::uint64_t>(st.st_size);
    } else {
      // Nothing of such an entry is opened; the word is only for the warning upload_dir logs.
      entry.mode = S_ISFIFO(st.st_mode)   ? "fifo"
                   : S_ISSOCK(st.st_mode) ? "socket"
                   : S_ISCHR(st.st_mode)  ? "character device"
                   : S_ISBLK(st.st_mode)  ? "block device"
                                          : "unknown";
    }
    return entry;
  }
};

// The folder `name` looked at as `entry`, opened below its parent without
// following a link: a link or another folder swapped in since the look is
// refused, never entered.
struct OpenLocalDir {
  LocalDir dir;
  std::string name;
  LocalEntry entry;
  std::expected<LocalDir, std::string> operator()() const {
    auto sub = dir->open_dir(name);
    if (!sub) return std::unexpected("open local dir: " + sub.error().display());
    // The opened descriptor is examined, not the name again: the check then holds for the very
    // object whose entries will be listed, whatever happens to the name afterwards.
    auto st = sub->stat();
    if (!st) return std::unexpected("open local dir: " + st.error().display());
    if (st->st_dev != entry.device || st->st_ino != entry.inode) return std::unexpected(changed_text("open local dir"));
    // From here the descriptor is shared between upload_dir and the jobs it starts for this
    // folder.
    return std::make_shared<const util::DirFd>(std::move(*sub));
  }
};

struct OpenLocalFile {
  LocalDir dir;
  std::string name;
  LocalEntry entry;
  std::expected<std::shared_ptr<LocalFile>, std::string> operator()() const {
    // Below the folder's descriptor, never through a link, never blocking on
    // a pipe put in the file's place since its kind was read, and only the
    // very file that was looked at.
    const int fd = ::openat(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::unexpected("open local file: " + errno_text(errno));
    // Wrapped before the checks, so that each failing return below closes the descriptor.
    auto file = std::make_shared<LocalFile>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected("open local file: " + errno_text(errno));
    // The kind is checked again on the descriptor, since the name may have been given to something
    // else after the look. O_NONBLOCK lets the open of a pipe return at once so that this test can
    // refuse it.
    if (!S_ISREG(st.st_mode)) return std::unexpected("open local file: " + errno_text(EINVAL));
    if (st.st_dev != entry.device || st.st_ino != entry.inode) return std::unexpected(changed_text("open local file"));
    return file;
  }
};

// Reads at an explicit offset, so no file position is shared. File and buffer are co-owned: a read
// still running after the upload was dropped writes into memory that is still there.
struct ReadLocalChunk {
  std::shared_ptr<LocalFile> file;
  std::shared_ptr<std::vector<char>> buffer;
  std::uint64_t offset = 0;
  std::expected<std::size_t, std::string> operator()() const {
    for (;;) {
      const ssize_t n = ::pread(file->fd, buffer->data(), buffer->size(), static_cast<off_t>(offset));
      // Zero means end of file and is how upload_file_content knows it is done; a count below the
      // buffer size is an ordinary result.
      if (n >= 0) return static_cast<std::size_t>(n);
      // A signal interrupted the read before it delivered anything, so the same range is simply
      // asked for again.
      if (errno == EINTR) continue;
      return std::unexpected("read local file: " + errno_text(errno));
    }
  }
};

// Sends the local file from `start` on, one buffer of the write size at a
// time; a short write is continued where the server stopped.
asio::awaitable<std::expected<void, OriginTransferError>> upload_file_content(NfsOriginSession& session,
                                                                              OpenLocalFile local, FileHandle remote,
                                                                              std::uint64_t start,
                                                                              NfsUploadPacer pacer) {
  auto opening = spawn_blocking(std::move(local));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(OriginTransferError::local(opened.error()));
  const auto file = std::move(*opened);
  // At least one byte: pread into an empty buffer returns 0, which the loop below would take for
  // the end of the file.
  const auto buffer = std::make_shared<std::vector<char>>(std::max<std::uint32_t>(session.write_size(), 1));
  std::uint64_t offset = start;
  for (;;) {
    auto reading = spawn_blocking(ReadLocalChunk{file, buffer, offset});
    auto got = co_await std::move(reading);
    if (!got) co_return std::unexpected(OriginTransferError::local(got.error()));
    const std::size_t n = *got;
    // The end is found by reading, not from the size seen earlier, so a file that has grown since
    // is copied up to its present end.
    if (n == 0) break;
    // Paid once per chunk and before its first WRITE. The remainder of a short write is covered by
    // the same grant and not charged again.
    if (pacer) {
      auto pacing = pacer(n);
      co_await std::move(pacing);
    }
    std::size_t accepted = 0;
    // Example: of a chunk of 1048576 bytes the server accepts 524288; the next turn sends the
    // other 524288 from the middle of the buffer at offset + 524288. write_piece returns between 1
    // and the length sent, so the loop ends exactly at n.
    while (accepted < n) {
      auto writing = write_piece(session, remote, offset + accepted,
                                 std::span<const char>(buffer->data() + accepted, n - accepted));
      auto written = co_await std::move(writing);
      if (!written) co_return std::unexpected(written.error());
      accepted += *written;
    }
    offset += n;
  }
  co_return std::expected<void, OriginTransferError>{};
}

// True when `dir` already holds `name` as a link to exactly `target`. Such a
// link is left alone: another writer of the same revision may have published
// this directory already (a staging directory resumed by two writers), and
// remaking the link would take it out of the published repository for a
// moment, or for good when this writer dies in between.
asio::awaitable<std::expected<bool, OriginTransferError>> remote_link_reads(NfsOriginSession& session, FileHandle dir,
                                                                            std::string name, std::string target) {
  auto looking = nfs_lookup_path(session, std::move(dir), std::move(name));
  auto found = co_await std::move(looking);
  if (!found) co_return std::unexpected(remote_failure(found.error()));
  // A missing name, withheld attributes or another type all answer "not the same link", which
  // makes the caller clear the name and create the link.
  if (!*found || !(*found)->attributes || (*found)->attributes->type != kNfsSymlink) co_return false;
  auto reading = nfs_readlink_call(session, std::move((*found)->handle));
  auto link = co_await std::move(reading);
  if (!link) co_return std::unexpected(remote_failure(link.error()));
  // A refused READLINK counts as a mismatch rather than a failure; only a failed call ends the
  // upload here.
  co_return link->status == kNfs3Ok && link->target == target;
}

// A regular file's copy: skipped at the same size, continued when shorter,
// made anew when longer.
asio::awaitable<std::expected<void, OriginTransferError>> upload_file(NfsOriginSession& session, OpenLocalFile local,
                                                                      FileHandle dir, std::string name,
                                                                      NfsUploadPacer pacer) {
  const std::uint64_t local_size = local.entry.size;
  // Directory handle and name are passed as copies because the remove and create below need them
  // again.
  auto looking = nfs_lookup_path(session, dir, name);
  auto found = co_await std::move(looking);
  if (!found) co_return std::unexpected(remote_failure(found.error()));
  FileHandle remote;
  std::uint64_t start = 0;
  // Withheld attributes count as size 0, so a non-empty local file is then written over the remote
  // one from the start.
  const std::uint64_t remote_size = *found && (*found)->attributes ? (*found)->attributes->size : 0;
  // The test of *found matters for empty files: a missing name also has remote_size 0, and without
  // it an empty local file would count as copied without having been created.
  if (*found && remote_size == local_size) co_return std::expected<void, OriginTransferError>{};
  // Example: local 10 MiB, remote 4 MiB: the remote handle is kept and the copy goes on at offset
  // 4 MiB in both files. The bytes already there are not compared.
  if (*found && remote_size < local_size) {
    remote = std::move((*found)->handle);
    start = remote_size;
  } else {
    // Longer than the local file: it has to go first, since the CREATE used here does not cut an
    // existing file and its tail would survive.
    if (*found) {
      auto removing = nfs_remove_file(session, dir, name);
      auto removed = co_await std::move(removing);
      if (!removed) co_return std::unexpected(removed.error());
    }
    auto creating = nfs_create_file(session, dir, name);
    auto created = co_await std::move(creating);
    if (!created) co_return std::unexpected(created.error());
    remote = std::move(*created);
  }
  auto copying = upload_file_content(session, std::move(local), std::move(remote), start, std::move(pacer));
  co_return co_await std::move(copying);
}

}  // namespace

asio::awaitable<std::expected<FileHandle, OriginTransferError>> nfs_mkdir(NfsOriginSession& session, FileHandle dir,
                                                                          std::string name) {
  int status = NFS3_OK;
  std::optional<FileHandle> made;
  const NfsReplyRead read = [&status, &made](void* data) {
    const auto* res = static_cast<const MKDIR3res*>(data);
    status = res->status;
    // On a failure status the union does not hold the success arm, so nothing more may be read
    // from it.
    if (res->status != NFS3_OK) return;
    const auto& obj = res->MKDIR3res_u.resok.obj;
    // NFSv3 lets a server leave the new handle out of a MKDIR reply; `made` then stays empty and
    // the LOOKUP below fetches it.
    if (obj.handle_follows) {
      const auto& fh = obj.post_op_fh3_u.handle;
      made = FileHandle(fh.data.data_val, fh.data.data_len);
    }
  };
  auto calling = session.nfs_call_with_context(
      "mkdir",
      [&dir, &name](rpc_context* rpc, rpc_cb cb, void* priv) {
        MKDIR3args args{};
        args.where.dir = call_handle(dir);
        args.where.name = name.data();
        fill_sattr3(kMakeDirAttributes, args.attributes);
        return rpc_nfs3_mkdir_async(rpc, cb, &args, priv);
      },
      read);
  auto called = co_await std::move(calling);
  if (!called) co_return std::unexpected(remote_failure(called.error()));
  if (status != NFS3_OK) {
    co_return std::unexpected(
        remote_failure(fmt::format("nfs origin mkdir {}: {}", util::lossy_utf8(name), nfs_status_name(status))));
  }
  if (made) co_return std::move(*made);
  auto looking = nfs_lookup_path(session, dir, name);
  auto found = co_await std::move(looking);
  if (!found) co_return std::unexpected(remote_failure(found.error()));
  // MKDIR succeeded, yet the name cannot be found: without a handle nothing can be put into the
  // directory, so this is an error and not an empty result.
  if (!*found) {
    co_return std::unexpected(
        remote_failure(fmt::format("nfs origin mkdir {}: no handle returned", util::lossy_utf8(name))));
  }
  co_return std::move((*found)->handle);
}

asio::awaitable<std::expected<void, OriginTransferError>> nfs_write_file_chunks(NfsOriginSession& session,
                                                                                FileHandle dir, std::string name,
                                                                                std::string data) {
  auto creating = nfs_create_file(session, std::move(dir), std::move(name));
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(created.error());
  // A piece of 0 would send empty WRITEs, which write_piece rejects, so the size is held at 1 or
  // more.
  const std::size_t piece = std::max<std::uint32_t>(session.write_size(), 1);
  std::size_t offset = 0;
  while (offset < data.size()) {
    const std::size_t count = std::min(piece, data.size() - offset);
    // The view points into `data`, which this coroutine owns as a parameter, so it stays valid
    // across the wait.
    auto writing = write_piece(session, *created, offset, std::span<const char>(data.data() + offset, count));
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(written.error());
    // Advances by what was accepted, not by `count`. With a write size of 4 and 10 bytes, full
    // writes go 4, 4, 2; if the first takes only 3, the next piece starts at 3 and the pieces go
    // 4, 3.
    offset += *written;
  }
  co_return std::expected<void, OriginTransferError>{};
}

asio::awaitable<std::expected<void, OriginTransferError>> nfs_remove_file(NfsOriginSession& session, FileHandle dir,
                                                                          std::string name) {
  auto calling = status_call(session, "remove", [&dir, &name](rpc_context* rpc, rpc_cb cb, void* priv) {
    REMOVE3args args{};
    args.object.dir = call_handle(dir);
    args.object.name = name.data();
    return rpc_nfs3_remove_async(rpc, cb, &args, priv);
  });
  auto status = co_await std::move(calling);
  if (!status) co_return std::unexpected(status.error());
  // NOENT is success, which lets an interrupted removal be run again and lets upload_file clear a
  // name that vanished after its lookup.
  if (*status != NFS3_OK && *status != NFS3ERR_NOENT) {
    co_return std::unexpected(
        remote_failure(fmt::format("nfs origin remove {}: {}", util::lossy_utf8(name), nfs_status_name(*status))));
  }
  co_return std::expected<void, OriginTransferError>{};
}

asio::awaitable<std::expected<void, OriginTransferError>> nfs_remove_tree(NfsOriginSession& session, FileHandle dir,
                                                                          std::string name, std::uint32_t depth) {
  auto looking = nfs_lookup_path(session, dir, name);
  auto found = co_await std::move(looking);
  if (!found) co_return std::unexpected(remote_failure(found.error()));
  if (!*found) co_return std::expected<void, OriginTransferError>{};
  // Withheld attributes are treated like a non-directory: one REMOVE is tried and the server
  // decides, instead of descending into something of unknown type.
  if (!(*found)->attributes || (*found)->attributes->type != kNfsDirectory) {
    auto removing = nfs_remove_file(session, std::move(dir), std::move(name));
    co_return co_await std::move(removing);
  }
  // Tested after the non-directory case, so only directories are limited: at level 16 a directory
  // is still emptied, at level 17 it fails the removal. What was removed before that stays
  // removed.
  if (depth > kRemoveTreeMaxDepth) {
    co_return std::unexpected(remote_failure(
        fmt::format("nfs origin: the tree to remove goes deeper than {} levels below it", kRemoveTreeMaxDepth)));
  }
  const FileHandle inner = std::move((*found)->handle);
  // The list is complete before the first removal, so deleting entries cannot disturb the paging
  // through the directory.
  auto listing = nfs_readdir_all(session, inner);
  auto entries = co_await std::move(listing);
  if (!entries) co_return std::unexpected(remote_failure(entries.error()));
  for (auto& entry : *entries) {
    if (entry.type == kNfsDirectory) {
      // The nested call looks the name up again, so an entry that has become a link since the
      // listing is removed as a link and not entered.
      auto nested = nfs_remove_tree(session, inner, std::move(entry.raw_name), depth + 1);
      auto removed = co_await std::move(nested);
      if (!removed) co_return std::unexpected(removed.error());
    } else {
      auto removing = nfs_remove_file(session, inner, std::move(entry.raw_name));
      auto removed = co_await std::move(removing);
      if (!removed) co_return std::unexpected(removed.error());
    }
  }
  // Last, because RMDIR takes only an empty directory. An entry added by someone else after the
  // listing makes it fail with NFS3ERR_NOTEMPTY.
  auto removing = nfs_rmdir(session, std::move(dir), std::move(name));
  co_return co_await std::move(removing);
}

asio::awaitable<std::expected<std::optional<std::string>, OriginTransferError>> seed_read_remote_revision(
    NfsOriginSession& session, FileHandle hub, std::string repo_dir_name) {
  auto looking = nfs_lookup_optional(session, std::move(hub), std::move(repo_dir_name));
  auto found = co_await std::move(looking);
  if (!found) co_return std::unexpected(remote_failure(found.error()));
  // No such directory is an ordinary answer, an empty optional; only failed calls are errors.
  if (!*found) co_return std::optional<std::string>();
  auto reading = nfs_read_repo_revision(session, std::move(**found));
  auto revision = co_await std::move(reading);
  if (!revision) co_return std::unexpected(remote_failure(revision.error()));
  co_return std::move(*revision);
}

namespace {

asio::awaitable<std::expected<void, OriginTransferError>> upload_dir(NfsOriginSession& session, LocalDir local,
                                                                     FileHandle remote, NfsUploadPacer pacer,
                                                                     std::uint32_t depth) {
  // The root is depth 0, so directories at depth 16 are copied and one at depth 17 ends the
  // upload. It is reported as a local failure, since the shape of the local tree causes it.
  if (depth > kSeedMaxDepth) co_return std::unexpected(OriginTransferError::local("nfs origin: local tree too deep"));
  auto listing = spawn_blocking(ListLocalDir{local});
  auto names = co_await std::move(listing);
  if (!names) co_return std::unexpected(OriginTransferError::local(names.error()));
  for (const auto& raw : *names) {
    // Two spellings of one name: `raw`, the exact local bytes, finds the entry on disk, while
    // `name`, made valid UTF-8, is used on the origin. They differ when the local name is not
    // UTF-8.
    const std::string name = util::lossy_utf8(raw);
    const fs::path path = local->path() / raw;  // for messages only
    auto stating = spawn_blocking(ReadLocalEntry{local, raw});
    auto entry = co_await std::move(stating);
    if (!entry) co_return std::unexpected(OriginTransferError::local(entry.error()));
    switch (entry->kind) {
      case LocalKind::directory: {
        // The result of the look goes along so that the opened folder can be matched against it.
        // This happens before any call to the origin: a swapped folder fails without a remote
        // directory having been made for it.
        auto entering = spawn_blocking(OpenLocalDir{local, raw, *entry});
        auto inner = co_await std::move(entering);
        if (!inner) co_return std::unexpected(OriginTransferError::local(inner.error()));
        auto looking = nfs_lookup_optional(session, remote, name);
        auto found = co_await std::move(looking);
        if (!found) co_return std::unexpected(remote_failure(found.error()));
        FileHandle sub;
        // An existing directory is reused, which is what lets a second run continue the first;
        // nfs_mkdir would fail on it.
        if (*found) {
          sub = std::move(**found);
        } else {
          auto making = nfs_mkdir(session, remote, name);
          auto made = co_await std::move(making);
          if (!made) co_return std::unexpected(made.error());
          sub = std::move(*made);
        }
        // The pacer is copied, not moved, because the entries after this folder still need it.
        auto nested = upload_dir(session, std::move(*inner), std::move(sub), pacer, depth + 1);
        auto copied = co_await std::move(nested);
        if (!copied) co_return std::unexpected(copied.error());
        break;
      }
      case LocalKind::symlink: {
        const std::string target = util::lossy_utf8(entry->target);
        auto checking = remote_link_reads(session, remote, name, target);
        auto same = co_await std::move(checking);
        if (!same) co_return std::unexpected(same.error());
        if (*same) break;
        // Whatever holds the name is cleared, a whole directory included; a missing name passes as
        // removed. Only then can the link be created, as SYMLINK does not replace.
        auto removing = nfs_remove_tree(session, remote, name);
        auto removed = co_await std::move(removing);
        if (!removed) co_return std::unexpected(removed.error());
        auto linking = nfs_symlink(session, remote, name, target);
        auto linked = co_await std::move(linking);
        if (!linked) co_return std::unexpected(linked.error());
        break;
      }
      case LocalKind::regular: {
        // The jobs get `raw` and the look's result, the remote side gets `name`; upload_file opens
        // the local file only if there is something to copy.
        auto copying = upload_file(session, OpenLocalFile{local, raw, *entry}, remote, name, pacer);
        auto copied = co_await std::move(copying);
        if (!copied) co_return std::unexpected(copied.error());
        break;
      }
      case LocalKind::other:
        kSeedLog.warn("nfs origin seed: skipping an entry that is not a file, directory or link",
                      {{"path", util::lossy_utf8(path.native())}, {"kind", entry->mode}});
        break;
    }
  }
  co_return std::expected<void, OriginTransferError>{};
}

}  // namespace

asio::awaitable<std::expected<void, OriginTransferError>> seed_upload_tree(NfsOriginSession& session,
                                                                           util::DirFd local, FileHandle remote,
                                                                           NfsUploadPacer pacer, std::uint32_t depth) {
  // The descriptor moves into shared ownership here, so blocking jobs can hold it beyond the life
  // of the coroutine that started them.
  auto copying = upload_dir(session, std::make_shared<const util::DirFd>(std::move(local)), std::move(remote),
                            std::move(pacer), depth);
  co_return co_await std::move(copying);
}

}  // namespace tlvn::nfs
