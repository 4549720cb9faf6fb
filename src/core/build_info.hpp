#pragma once
// Which build of the daemon is running: constants of the build plus the
// SHA-256 of the executable file as it lies on disk.
#include <nlohmann/json.hpp>
#include <string>

#include "core/worker_error.hpp"

namespace tlvn {

enum class BuildProfile { Release, Debug };

struct BuildInfo {
  std::string build_id;
  std::string built_at;
  std::string commit;
  std::string artifact_sha256;
  std::string protocol_revision;
  BuildProfile profile = BuildProfile::Release;
  bool dirty = false;
};

// The executable's digest is computed once per process (concurrent first
// callers wait for one computation); a failure is not kept, so the next call
// tries again.
[[nodiscard]] WorkerResult<BuildInfo> build_info();
// The seven keys in order: buildId, buildProfile, builtAt, commit, dirty,
// artifactSha256, protocolRevision.
[[nodiscard]] nlohmann::ordered_json build_info_to_json(const BuildInfo& info);
[[nodiscard]] std::string write_build_info_json(const BuildInfo& info);
// "Release" or "Debug" (the log field form).
[[nodiscard]] const char* build_profile_name(BuildProfile p);
// The build id alone; needs no file access.
[[nodiscard]] std::string build_id();

}  // namespace tlvn
