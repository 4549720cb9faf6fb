#pragma once
// The read-mostly cache work of the staging commands: the status refresh, the
// file description of one cached revision and the shared-origin probe. None
// of them changes a model.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cache/weights_manifest.hpp"

#include "link/commands/module.hpp"
#include "link/commands/module_context.hpp"
#include "staging/staging_payloads.hpp"

namespace tlvn::staging {

// Probes every storage root afresh, publishes the report, refreshes the
// inventory silently; the storage-root objects as an array. Never fails.
[[nodiscard]] boost::asio::awaitable<link::Json> refresh_cache_status(std::shared_ptr<const link::ModuleContext> ctx);

// Probes the storage roots and publishes the report (the status refresh
// after a removal).
[[nodiscard]] boost::asio::awaitable<void> publish_fresh_cache_status(std::shared_ptr<const link::ModuleContext> ctx);

// The weights manifest of the revision in the primary cache, under the
// repository's target lock. The payload was read and checked.
[[nodiscard]] boost::asio::awaitable<std::expected<cache::WeightsManifest, link::ModuleError>> describe_model_files(
    std::shared_ptr<const link::ModuleContext> ctx, DescribeModelFilesPayload payload);

struct OriginProbeRequest {
  bool measure = false;  // sample the read speed too
  std::optional<std::string> hf_repo;
  std::optional<std::string> revision;  // the one the repository should hold
};

// Whether the origin holds the repository (at the revision asked, if one
// was), and the revision it holds (none when absent).
struct OriginRepoPresence {
  bool present = false;
  std::optional<std::string> revision;
};

struct OriginProbe {
  bool configured = false;  // false: nothing else is set
  bool ok = false;
  std::optional<std::string> detail;  // why the origin cannot be used
  std::string origin;                 // its label
  std::optional<double> read_mbps;
  std::optional<OriginRepoPresence> repo;  // none: not asked, or unreadable
};

// Never fails: failures become ok false, no read speed or no repository.
[[nodiscard]] boost::asio::awaitable<OriginProbe> probe_origin(std::shared_ptr<const link::ModuleContext> ctx,
                                                               OriginProbeRequest request);

// The first storage-root object whose "critical" is true.
[[nodiscard]] const link::Json* first_critical_root(const link::Json& roots);

}  // namespace tlvn::staging
