#pragma once
// Seeding a repository of the primary cache into the shared origin, so that
// other nodes read it from there: the preconditions in their order, the free
// space of an NFS export, the publish (a paced copy between hubs into a
// mounted origin under a disk reservation, or the NFS publish protocol), and
// the check that the origin then lists the repository.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "link/commands/module.hpp"
#include "link/commands/module_context.hpp"
#include "staging/seed_payload.hpp"

namespace tlvn::staging {

inline constexpr std::string_view kSeedActivityDetail = "publishing to shared cache";
inline constexpr std::string_view kSeedMarkerSource = "seed";
inline constexpr std::string_view kAlreadyInOriginReason = "already present in the shared origin";

// Bytes per second a seed is paced at: peerServe.aggregateMiBps MiB/s of the
// node manifest, where 0 means no cap as it does for peer serving (the
// result is then 0: unpaced); 1 MiB/s when the manifest cannot be read.
[[nodiscard]] std::uint64_t seed_rate_bytes_per_second(const std::filesystem::path& manifest_path);

// The refusal of a seed that an NFS export has too little room for; none when
// `available` covers `needed`.
[[nodiscard]] std::optional<std::string> origin_free_space_refusal(std::string_view label, std::string_view repo_id,
                                                                   std::uint64_t available, std::uint64_t needed);

// A seed's outcome: published (with the revision the cache held and the
// origin's label), or left alone because the origin already lists it.
struct SeedOutcome {
  bool seeded = false;
  std::string hf_repo;
  std::optional<std::string> revision;
  std::string origin_path;
};

[[nodiscard]] boost::asio::awaitable<std::expected<SeedOutcome, link::ModuleError>> seed_model_to_origin(
    std::shared_ptr<const link::ModuleContext> ctx, SeedModelPayload payload);

}  // namespace tlvn::staging
