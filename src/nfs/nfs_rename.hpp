#pragma once
// RENAME on the origin: the one call that makes a directory appear under, or
// vanish from, a name in a single step on the server.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "nfs/nfs_session.hpp"
#include "nfs/origin_transfer_error.hpp"

namespace tlvn::nfs {

// RENAME `from_name` in `from_dir` to `to_name` in `to_dir` (operation
// "rename"). Yields the reply's NFS status, whatever it is; a call that fails
// or passes its deadline gives the call wrapper's text.
[[nodiscard]] boost::asio::awaitable<std::expected<int, OriginTransferError>> nfs_rename_call(
    NfsOriginSession& session, FileHandle from_dir, std::string from_name, FileHandle to_dir, std::string to_name);

}  // namespace tlvn::nfs
