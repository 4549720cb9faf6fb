#pragma once
// What a mounted origin hands a staging: the bytes an earlier copy of a
// revision left in the node's own staging folder, and one planned file of a
// snapshot appended to its partial file.
//
// Others write the origin: its hub, the repository, the snapshot and every
// folder below are reached without following a link, a snapshot file's link
// (into the repository's blobs) is taken only when it stays inside the
// repository, and the file is opened without blocking, so a FIFO swapped in
// never holds a thread; what counts is the descriptor's own type and size.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "cache/origin/model_origin.hpp"

namespace tlvn::cache {

// Blocking. The bytes of the origin's repository `source` that the staging
// folder `staging_name` of `hub` already holds for `revision`. Others may
// write that hub: the staging folder counts only when it and its revision
// marker are the node's own (a marker that is a FIFO is never even opened),
// and nothing on the way is a link; else 0.
[[nodiscard]] std::uint64_t mounted_resumable_bytes(const std::filesystem::path& source,
                                                    const std::filesystem::path& hub, const std::string& staging_name,
                                                    const std::string& revision);

// The failure's text where the origin's repository is private to a user
// (share_rule.hpp): nothing of it is read.
inline constexpr std::string_view kPrivateOriginRepository = "origin repository is private to a user";

// The file of the origin's hub `hub`, from where the partial file continues;
// none of a repository the node does not share.
[[nodiscard]] boost::asio::awaitable<std::expected<void, OriginFailure>> fetch_mounted_file(std::filesystem::path hub,
                                                                                            OriginFileFetch request);

}  // namespace tlvn::cache
