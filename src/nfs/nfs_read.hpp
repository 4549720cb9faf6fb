#pragma once
// Reads of an NFS origin: a byte range of one file into memory, and the
// probe that tells whether the origin can be reached now.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nfs/nfs_session.hpp"

namespace tlvn::nfs {

inline constexpr std::string_view kOriginFileEndedEarly = "origin file ended before the planned size";

// Exactly `count` bytes from `offset`, in READs of at most the session's read
// size; the session stays open. A file that ends first fails the whole read.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<char>, std::string>> nfs_read_file_into(
    NfsOriginSession& session, FileHandle file, std::uint64_t offset, std::uint64_t count);
// The same into memory the caller owns: exactly `into.size()` bytes from
// `offset` (a reader that keeps its buffers touches no fresh pages per read).
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> nfs_read_range_into(NfsOriginSession& session,
                                                                                          FileHandle file,
                                                                                          std::uint64_t offset,
                                                                                          std::span<char> into);

// Opens a session, reads one READDIRPLUS page of the origin root and closes
// it. Nothing when the origin can be used now, else the failure text; a
// failed page drops the session without an unmount.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> nfs_probe_origin(NfsOrigin origin,
                                                                                  ClockPtr clock);

}  // namespace tlvn::nfs
