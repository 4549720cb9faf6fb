#pragma once
// The shared origin's view of one repository: the revision its refs name and
// every file of that snapshot with its size. "Absent" (no repository, no
// valid revision, no snapshot directory) is not an error: callers fall back
// to their other sources.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/manifest.hpp"
#include "core/clock.hpp"

namespace tlvn::cache {

struct OriginSnapshotListing {
  std::string revision;
  std::vector<std::pair<std::string, std::uint64_t>> files;  // "/"-separated path below the snapshot, size
  std::uint64_t total_bytes = 0;
  bool operator==(const OriginSnapshotListing&) const = default;
};

// None: the origin does not hold the repository.
using OriginRepoView = std::optional<OriginSnapshotListing>;

// Blocking: the listing of HOST/hub/models--ORG--NAME (links counted by their
// target's size), or "list origin snapshot: {}".
[[nodiscard]] std::expected<OriginRepoView, std::string> read_path_origin_repo(const std::filesystem::path& host_path,
                                                                               std::string_view repo_id);

// The same over an NFS session of its own, closed on every way out; errors
// are the session's and the walk's texts.
[[nodiscard]] boost::asio::awaitable<std::expected<OriginRepoView, std::string>> read_nfs_origin_repo(
    NfsOrigin origin, std::string repo_id, ClockPtr clock);

// The same for the node's origin (a path origin off the I/O threads).
[[nodiscard]] boost::asio::awaitable<std::expected<OriginRepoView, std::string>> read_origin_repo(
    SharedOrigin origin, std::string repo_id, ClockPtr clock);

}  // namespace tlvn::cache
