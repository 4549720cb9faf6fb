#pragma once
// Publishing a repository of the local cache into a mounted-path origin:
// the copy fills a staging directory of this node's own in the origin's hub
// (other nodes may seed the same revision at once) and is renamed into
// place (repo_copy.hpp); the ownership marker is written beside it
// afterwards. The bytes the copy needs stay reserved on the origin's disk
// until it and its marker are done.
//
//   HOST/hub/REPO            the published repository
//   HOST/hub/REPO.tlvn.lock  the ownership record
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "cache/repo_copy.hpp"
#include "nfs/origin_transfer_error.hpp"

namespace tlvn::cache {

struct MountedPublishRequest {
  std::filesystem::path host_path;   // the origin's mount point, taken as configured
  std::string repo_dir_name;         // models--ORG--NAME
  std::filesystem::path local_repo;  // the repository directory in the primary cache
  std::string ownership_record;      // the marker's bytes
  std::uint64_t needed = 0;          // bytes reserved on the origin's disk
  CopyPacer pacer;                   // empty: unpaced
  std::string node_id;               // names this node's staging directory
};

[[nodiscard]] boost::asio::awaitable<std::expected<void, nfs::OriginTransferError>> publish_to_mounted_origin(
    MountedPublishRequest request);

}  // namespace tlvn::cache
