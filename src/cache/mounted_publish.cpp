#include "cache/mounted_publish.hpp"

#include "cache/cache_names.hpp"
#include "cache/hub_layout.hpp"
#include "cache/ownership_marker.hpp"
#include "core/disk_reservation.hpp"
#include "core/runtime.hpp"
#include "util/confined_dir.hpp"
#include "util/io_error.hpp"

namespace tlvn::cache {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nfs::OriginTransferError;
using Published = std::expected<void, OriginTransferError>;

namespace {

// A failed copy into the origin is the origin's side failing (class 9), where
// the same failure staging into the local cache is the node's own (class 10).
std::optional<std::uint8_t> seed_copy_class(const OriginCopyError& error) {
  using Kind = OriginCopyError::Kind;
  switch (error.kind()) {
    case Kind::Message:
    case Kind::Io:
    case Kind::Context:
      return 9;
    case Kind::Panicked:
      return 0;
    case Kind::PublishConflict:
    case Kind::Cancelled:
    case Kind::Text:
      return std::nullopt;
  }
  return std::nullopt;
}

class NoCopyEvents final : public CopyProgressObserver {
 public:
  void on_copy_event(std::uint8_t, std::uint64_t) override {}
};

}  // namespace

asio::awaitable<Published> publish_to_mounted_origin(MountedPublishRequest job) {
  const fs::path hub = join_hub_dir(job.host_path);
  // The mount point is taken as configured; its hub is reached without a
  // link, so a writer of the origin cannot send root's writes elsewhere.
  auto making = spawn_blocking([root = job.host_path]() -> std::expected<void, util::IoError> {
    auto opened = util::DirFd::open_trusted(root);
    if (!opened) return std::unexpected(opened.error());
    auto made = opened->make_dirs(std::string(kHubDir));
    if (!made) return std::unexpected(made.error());
    return {};
  });
  if (auto made = co_await std::move(making); !made)
    co_return std::unexpected(OriginTransferError::origin("create shared origin hub: " + made.error().display()));
  const fs::path target = hub / job.repo_dir_name;
  // Held until the copy and its marker are done, whatever way this ends.
  auto reserved = reserve_disk_space(hub, job.needed);
  if (!reserved)
    co_return std::unexpected(OriginTransferError::origin(disk_reservation_error_message(reserved.error())));
  // Other nodes may seed the same revision into this hub at once: the copy
  // fills a staging directory of this node's own.
  auto copying = copy_repo_between_hubs(job.local_repo, target, std::make_shared<NoCopyEvents>(), job.pacer,
                                        HubCopyTarget{.staging_owner = job.node_id});
  if (auto copied = co_await std::move(copying); !copied) {
    co_return std::unexpected(OriginTransferError::copy(copied.error().display(), seed_copy_class(copied.error())));
  }
  auto marking = spawn_blocking(
      [root = job.host_path, name = job.repo_dir_name, record = std::move(job.ownership_record)]()
          -> std::expected<void, util::IoError> {
        auto opened = util::DirFd::open_trusted(root);
        if (!opened) return std::unexpected(opened.error());
        auto hub_dir = opened->open_dir(std::string(kHubDir));
        if (!hub_dir) return std::unexpected(hub_dir.error());
        return write_ownership_marker_at(*hub_dir, name, record);
      });
  if (auto marked = co_await std::move(marking); !marked)
    co_return std::unexpected(OriginTransferError::origin("write ownership marker: " + marked.error().display()));
  co_return Published{};
}

}  // namespace tlvn::cache
