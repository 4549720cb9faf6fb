/*
 * Each call here packs its arguments into a libnfs struct inside a send lambda, hands that lambda
 * to the session with a reader for the decoded reply, and suspends until the session reports how
 * the call went. The reader writes into locals of the coroutine, which live on in its frame while
 * it is suspended. Two kinds of failure stay apart: a failed call is the session's error text,
 * while a refusal by the server is a status inside a reply that did arrive. WRITE and COMMIT
 * belong together through the verifier: the caller keeps the one from its write replies and passes
 * it to the commit.
 */
#include "nfs/nfs_write.hpp"

#include <fmt/format.h>

// libnfs's raw headers need its main header first (rpc_cb, struct AUTH).
#include <nfsc/libnfs.h>
// clang-format off
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-nfs.h>
// clang-format on

#include <cstring>

#include "nfs/nfs_walk.hpp"

namespace tlvn::nfs {

namespace asio = boost::asio;

namespace {

// libnfs keeps the pointer only for the call; the handle outlives it.
nfs_fh3 write_side_handle(FileHandle& handle) {
  nfs_fh3 fh{};
  fh.data.data_len = static_cast<u_int>(handle.size());
  // Borrowed, not copied. The field is a plain char*, which is why the parameter is a non-const
  // reference.
  fh.data.data_val = handle.data();
  return fh;
}

}  // namespace

// Each optional turns into an XDR union whose set_it says whether a value follows. With
// kCreateFileAttributes only the mode is sent, as 0644; uid, gid and size go out with set_it 0.
void fill_sattr3(const NfsSetAttributes& wanted, sattr3& out) {
  // Clears whatever the caller's struct held, so a field skipped below is sent as "not set" rather
  // than with stale contents.
  out = sattr3{};
  if (wanted.mode) {
    out.mode.set_it = 1;
    out.mode.set_mode3_u.mode = *wanted.mode;
  }
  if (wanted.uid) {
    out.uid.set_it = 1;
    out.uid.set_uid3_u.uid = *wanted.uid;
  }
  if (wanted.gid) {
    out.gid.set_it = 1;
    out.gid.set_gid3_u.gid = *wanted.gid;
  }
  if (wanted.size) {
    out.size.set_it = 1;
    out.size.set_size3_u.size = *wanted.size;
  }
  // Times use a three-way choice (keep, server time, client time) instead of a yes/no flag, hence
  // the named constant.
  out.atime.set_it = DONT_CHANGE;
  out.mtime.set_it = DONT_CHANGE;
}

// The figures stay 0 unless the status is NFS3_OK, so a caller must test the status first or it
// would take a refused call for a full file system.
asio::awaitable<std::expected<NfsFsstatReply, std::string>> nfs_fsstat_call(NfsOriginSession& session,
                                                                            FileHandle root, std::string operation) {
  NfsFsstatReply reply;
  const NfsReplyRead read = [&reply](void* data) {
    const auto* res = static_cast<const FSSTAT3res*>(data);
    reply.status = res->status;
    // The resok arm of the reply union holds data only for this status; reading it after an error
    // would interpret other bytes.
    if (res->status != NFS3_OK) return;
    const auto& ok = res->FSSTAT3res_u.resok;
    reply.total_bytes = ok.tbytes;
    reply.free_bytes = ok.fbytes;
    reply.available_bytes = ok.abytes;
    reply.total_files = ok.tfiles;
    reply.free_files = ok.ffiles;
    reply.available_files = ok.afiles;
    reply.invarsec = ok.invarsec;
  };
  auto calling = session.nfs_call_with_context(
      std::move(operation),
      [&root](rpc_context* rpc, rpc_cb cb, void* priv) {
        // A local is enough: libnfs encodes the arguments into the request before the async
        // function returns.
        FSSTAT3args args{};
        args.fsroot = write_side_handle(root);
        return rpc_nfs3_fsstat_async(rpc, cb, &args, priv);
      },
      read);
  auto called = co_await std::move(calling);
  // Only a failed call ends here. A reply with an error status is still handed back as a value.
  if (!called) co_return std::unexpected(called.error());
  co_return reply;
}

// Sorts the outcome in a fixed order: failed call, error status, handle in the reply, handle by
// lookup. The attributes sent hold no size, so the request does not ask for an existing file to be
// truncated.
asio::awaitable<std::expected<FileHandle, OriginTransferError>> nfs_create_file(NfsOriginSession& session,
                                                                               FileHandle dir, std::string name) {
  int status = NFS3_OK;
  std::optional<FileHandle> created;
  const NfsReplyRead read = [&status, &created](void* data) {
    const auto* res = static_cast<const CREATE3res*>(data);
    status = res->status;
    if (res->status != NFS3_OK) return;
    const auto& obj = res->CREATE3res_u.resok.obj;
    // A successful CREATE may leave the handle out. `created` then stays empty, which is what
    // leads to the lookup further down.
    if (obj.handle_follows) {
      const auto& fh = obj.post_op_fh3_u.handle;
      created = FileHandle(fh.data.data_val, fh.data.data_len);
    }
  };
  auto calling = session.nfs_call_with_context(
      "create",
      [&dir, &name](rpc_context* rpc, rpc_cb cb, void* priv) {
        CREATE3args args{};
        args.where.dir = write_side_handle(dir);
        args.where.name = name.data();
        // The mode selects the union arm: UNCHECKED carries attributes, whereas EXCLUSIVE would
        // carry a verifier. Change this line and the next one together.
        args.how.mode = UNCHECKED;
        fill_sattr3(kCreateFileAttributes, args.how.createhow3_u.obj_attributes);
        return rpc_nfs3_create_async(rpc, cb, &args, priv);
      },
      read);
  auto called = co_await std::move(calling);
  // Has to come before the status test: `status` starts as NFS3_OK, so a call that never got a
  // reply would otherwise pass for a success.
  if (!called) co_return std::unexpected(OriginTransferError::origin(called.error()));
  if (status != NFS3_OK) {
    co_return std::unexpected(
        OriginTransferError::origin(fmt::format("nfs origin create {}: {}", name, nfs_status_name(status))));
  }
  if (created) co_return std::move(*created);
  // `name` is passed as a copy because the message below still needs it.
  auto looking = nfs_lookup_path(session, dir, name);
  auto found = co_await std::move(looking);
  if (!found) co_return std::unexpected(OriginTransferError::origin(found.error()));
  // The lookup worked but the name is gone, for instance removed by another client in between, so
  // there is no handle to return.
  if (!*found) {
    co_return std::unexpected(OriginTransferError::origin(fmt::format("nfs origin create {}: no handle returned", name)));
  }
  co_return std::move((*found)->handle);
}

// Sends one WRITE and does not loop. The server may take fewer bytes than offered: if 1048576
// bytes are sent at offset 0 and the reply's count is 65536, the caller has to go on at offset
// 65536. The commitment level in the reply, not the requested one, tells whether a COMMIT is still
// needed.
asio::awaitable<std::expected<NfsWriteReply, std::string>> nfs_write_call(NfsOriginSession& session, FileHandle file,
                                                                          std::uint64_t offset,
                                                                          std::span<const char> data,
                                                                          NfsStableHow stable, std::string operation) {
  NfsWriteReply reply;
  const NfsReplyRead read = [&reply](void* raw) {
    const auto* res = static_cast<const WRITE3res*>(raw);
    reply.status = res->status;
    if (res->status != NFS3_OK) return;
    const auto& ok = res->WRITE3res_u.resok;
    reply.count = ok.count;
    reply.committed = static_cast<NfsStableHow>(ok.committed);
    // An opaque token, kept byte for byte; it is only ever compared for equality.
    std::memcpy(reply.verifier.data(), ok.verf, reply.verifier.size());
  };
  // The protocol's count has 32 bits. A plain cast would turn a span of exactly 4 GiB into a count
  // of 0; the clamp offers 4294967295 bytes instead, and the reply's count shows the caller that
  // some are left.
  const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), UINT32_MAX));
  auto calling = session.nfs_call_with_context(
      std::move(operation),
      [&file, offset, count, data, stable](rpc_context* rpc, rpc_cb cb, void* priv) {
        WRITE3args args{};
        args.file = write_side_handle(file);
        args.offset = offset;
        args.count = count;
        // The cast relies on NfsStableHow having the same numbers as the protocol's enum: 0, 1 and
        // 2.
        args.stable = static_cast<stable_how>(stable);
        args.data.data_len = count;
        // libnfs only reads the bytes to encode them.
        args.data.data_val = const_cast<char*>(data.data());
        return rpc_nfs3_write_async(rpc, cb, &args, priv);
      },
      read);
  auto called = co_await std::move(calling);
  if (!called) co_return std::unexpected(called.error());
  co_return reply;
}

// Success means both that the server accepted the COMMIT and that its verifier equals the one
// given, so writes answered with differing verifiers cannot be covered by one call.
asio::awaitable<std::expected<void, OriginTransferError>> nfs_commit_file(NfsOriginSession& session, FileHandle file,
                                                                         NfsWriteVerifier write_verifier) {
  int status = NFS3_OK;
  NfsWriteVerifier verifier{};
  const NfsReplyRead read = [&status, &verifier](void* data) {
    const auto* res = static_cast<const COMMIT3res*>(data);
    status = res->status;
    if (res->status == NFS3_OK) std::memcpy(verifier.data(), res->COMMIT3res_u.resok.verf, verifier.size());
  };
  auto calling = session.nfs_call_with_context(
      "commit",
      [&file](rpc_context* rpc, rpc_cb cb, void* priv) {
        COMMIT3args args{};
        args.file = write_side_handle(file);
        args.offset = 0;
        args.count = 0;
        return rpc_nfs3_commit_async(rpc, cb, &args, priv);
      },
      read);
  auto called = co_await std::move(calling);
  if (!called) co_return std::unexpected(OriginTransferError::origin(called.error()));
  if (status != NFS3_OK) {
    co_return std::unexpected(OriginTransferError::origin("nfs origin commit: " + nfs_status_name(status)));
  }
  // Compared last because only a successful reply has filled `verifier`. After a mismatch,
  // repeating the COMMIT does not help: the data has to be written again.
  if (verifier != write_verifier) {
    co_return std::unexpected(OriginTransferError::origin(std::string(kCommitVerifierChangedText)));
  }
  co_return std::expected<void, OriginTransferError>{};
}

}  // namespace tlvn::nfs
