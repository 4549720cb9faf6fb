#pragma once
// The shared model origin as the cache reads it: its label, whether it can be
// reached, its repositories for the inventory, and the cache of its last
// listing (one per process, a part of the command state). A mounted-path origin is read on the local filesystem; an
// NFS origin through a user-space session.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/manifest.hpp"
#include "core/clock.hpp"

namespace tlvn::cache {

// The path of a path origin; "nfs://" + host + "/" + export (and "/" +
// subpath when set), each without leading and trailing "/", for an NFS export.
[[nodiscard]] std::string shared_origin_display_label(const SharedOrigin& origin);

// Nothing when the origin can be used now, else the failure text: "shared
// origin not mounted at {}", "shared origin not readable: {} ({})", or the
// NFS session's text. A path origin is probed off the I/O threads.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> resolve_shared_origin(SharedOrigin origin,
                                                                                       ClockPtr clock);
// Blocking: the probe of a mounted-path origin.
[[nodiscard]] std::optional<std::string> resolve_path_origin(const PathOrigin& origin);

// One repository of the origin.
struct OriginInventoryRow {
  std::string hf_repo;
  std::optional<std::string> revision;
  std::optional<nlohmann::ordered_json> private_metadata;
  std::uint64_t size_bytes = 0;
  bool operator==(const OriginInventoryRow&) const = default;
};

// The "models--" entry names of a hub in listing order, less the node's own
// marker and staging names beside repositories; none when unreadable.
[[nodiscard]] std::vector<std::string> list_hub_repo_dirs(const std::filesystem::path& hub);

// The validated ".tlvn-private.json" of a repository as its JSON object;
// nothing when missing or unfit.
[[nodiscard]] std::optional<nlohmann::ordered_json> origin_private_metadata_entry(const std::filesystem::path& repo_dir,
                                                                                  const std::string& repo_id,
                                                                                  const std::string& revision);

// At most `limit` complete repositories of HOST/hub in byte order of their
// names; private ones only with their metadata. Never fails.
[[nodiscard]] std::vector<OriginInventoryRow> scan_path_origin_inventory(const std::filesystem::path& host_path,
                                                                         std::size_t limit);
// The origin's rows, or the failure text of an NFS scan (a mounted path is
// scanned off the I/O threads and never fails).
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<OriginInventoryRow>, std::string>>
scan_shared_origin_inventory(SharedOrigin origin, std::size_t limit, ClockPtr clock);

// The last listing, for 60 s (monotonic time passed in by the caller): usable
// for the same label when made with at least this limit or when it held fewer
// rows than its own limit. The command state's part that keeps it.
inline constexpr std::chrono::seconds kSharedListingMaxAge{60};
class SharedListingCache {
 public:
  // A copy cut to `limit`; none when the stored listing does not serve.
  [[nodiscard]] std::optional<std::vector<OriginInventoryRow>> lookup(const std::string& label, std::size_t limit,
                                                                      std::chrono::steady_clock::time_point now) const;
  void store(const std::string& label, std::size_t limit, std::vector<OriginInventoryRow> rows,
             std::chrono::steady_clock::time_point now);
  void clear();

 private:
  mutable std::mutex mutex_;
  // What the last listing was made for; all under mutex_.
  std::optional<std::string> label_;
  std::size_t limit_ = 0;
  std::vector<OriginInventoryRow> rows_;
  std::chrono::steady_clock::time_point stored_at_{};
};

}  // namespace tlvn::cache
