/*
 * Joins constants fixed at build time with a digest of the running executable, and renders the
 * result as JSON. The digest is the one costly part, so it is kept in process-wide state behind a
 * mutex, while the rest is copied afresh on each call.
 */
#include "core/build_info.hpp"

#include <mutex>
#include <optional>

#include "core/build_constants.hpp"
#include "util/digest.hpp"
#include "util/text.hpp"

namespace tlvn {
namespace {

std::mutex g_digest_mu;
std::optional<std::string> g_digest;

}  // namespace

std::string build_id() { return build::kBuildId; }

WorkerResult<BuildInfo> build_info() {
  std::string digest;
  {
    // Held while hashing too, so a second caller waits and then finds the digest stored.
    std::lock_guard lock(g_digest_mu);
    if (!g_digest) {
      // On Linux this link leads to the file the process runs from, even after another file has
      // taken its path.
      auto d = util::sha256_file("/proc/self/exe");
      if (!d) return std::unexpected(WorkerError::io(d.error()));
      g_digest = util::to_hex(*d);
    }
    digest = *g_digest;
  }
  return BuildInfo{
      .build_id = build::kBuildId,
      .built_at = build::kBuiltAt,
      .commit = build::kCommit,
      .artifact_sha256 = std::move(digest),
      .protocol_revision = build::kProtocolRevision,
      .profile = build::kRelease ? BuildProfile::Release : BuildProfile::Debug,
      .dirty = build::kDirty,
  };
}

const char* build_profile_name(BuildProfile p) { return p == BuildProfile::Release ? "Release" : "Debug"; }

nlohmann::ordered_json build_info_to_json(const BuildInfo& info) {
  // Keys are written out in insertion order, so the order of these assignments is the output
  // order.
  nlohmann::ordered_json j;
  j["buildId"] = info.build_id;
  j["buildProfile"] = info.profile == BuildProfile::Release ? "release" : "debug";
  j["builtAt"] = info.built_at;
  j["commit"] = info.commit;
  j["dirty"] = info.dirty;
  j["artifactSha256"] = info.artifact_sha256;
  j["protocolRevision"] = info.protocol_revision;
  return j;
}

std::string write_build_info_json(const BuildInfo& info) { return build_info_to_json(info).dump(); }

}  // namespace tlvn
