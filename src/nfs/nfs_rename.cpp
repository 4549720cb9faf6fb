/*
 * Sends one RENAME through the session's call wrapper and hands back the server's status. A
 * refusal by the server is therefore a value here, and the error branch is left for calls that got
 * no usable reply.
 */
#include "nfs/nfs_rename.hpp"

// libnfs's raw headers need its main header first (rpc_cb, struct AUTH).
#include <nfsc/libnfs.h>
// clang-format off
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-nfs.h>
// clang-format on

namespace tlvn::nfs {

namespace asio = boost::asio;

asio::awaitable<std::expected<int, OriginTransferError>> nfs_rename_call(NfsOriginSession& session,
                                                                         FileHandle from_dir, std::string from_name,
                                                                         FileHandle to_dir, std::string to_name) {
  int status = NFS3_OK;
  // Writes into this coroutine's frame, which outlives the awaited call.
  const NfsReplyRead read = [&status](void* data) { status = static_cast<const RENAME3res*>(data)->status; };
  auto calling = session.nfs_call_with_context(
      "rename",
      [&](rpc_context* rpc, rpc_cb cb, void* priv) {
        RENAME3args args{};
        // Points into parameters held by value; libnfs encodes the arguments during the call
        // below, so the local args may end with the lambda.
        args.from.dir.data.data_len = static_cast<u_int>(from_dir.size());
        args.from.dir.data.data_val = from_dir.data();
        args.from.name = from_name.data();
        args.to.dir.data.data_len = static_cast<u_int>(to_dir.size());
        args.to.dir.data.data_val = to_dir.data();
        args.to.name = to_name.data();
        return rpc_nfs3_rename_async(rpc, cb, &args, priv);
      },
      read);
  auto called = co_await std::move(calling);
  if (!called) co_return std::unexpected(OriginTransferError::origin(called.error()));
  co_return status;
}

}  // namespace tlvn::nfs
