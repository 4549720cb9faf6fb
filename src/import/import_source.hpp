#pragma once
// Source probing: what a host folder is to the import (a Hugging Face cache,
// one repository folder, or a folder of raw weights), how the node relates to
// it, its import units and which modes are open. Reads the file system only.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cache_roots.hpp"
#include "core/manifest.hpp"
#include "import/import_error.hpp"
#include "import/import_plan.hpp"
#include "import/probe_reply.hpp"
#include "import/source_walk.hpp"

namespace tlvn::import {

inline constexpr std::size_t kMaxSourceRepositories = 512;
inline constexpr std::size_t kMaxSourceUnits = 2048;

// The result of one probe; the reply fields are those of the probe reply,
// the repository plans stay on the node.
struct ImportPlan {
  std::string canonical_path;
  ProbeSourceKind kind = ProbeSourceKind::RawWeights;
  SourceOwnership ownership = SourceOwnership::External;
  std::optional<std::string> suggested_slug;
  std::vector<ProbeRepository> repositories;
  std::vector<ProbeImportUnit> units;
  ProbeModes modes;
  std::uint64_t repo_count = 0;
  std::uint64_t total_bytes = 0;
  std::vector<RepositoryPlan> repository_plans;
  SourceWalkSummary raw_walk;  // the walk of a raw weights source (its files and their identities)

  [[nodiscard]] ProbeModelFolderResponse response() const;
};

// One repository folder found in a source.
struct SourceRepository {
  std::string hf_repo;
  std::string revision;
  std::filesystem::path path;
};

struct Ownership {
  SourceOwnership ownership = SourceOwnership::External;
  bool allowed = false;
};

// Every reported field equal, the repositories and units in order (the
// repository plans and the raw walk, which stay on the node, are not compared).
[[nodiscard]] bool import_plan_eq(const ImportPlan& a, const ImportPlan& b);
[[nodiscard]] bool import_plan_eq(const ProbeModelFolderResponse& a, const ProbeModelFolderResponse& b);

// Where a probe of a canonical source folder looks for repositories: the
// source itself when its name makes it one, else the folder it scans ("hub"
// below the source when that holds a repository name, else the source);
// none for raw weights. The same detection as the probe's.
struct RepositoryScan {
  ProbeSourceKind kind = ProbeSourceKind::RawWeights;
  std::filesystem::path folder;
};
[[nodiscard]] std::expected<RepositoryScan, ImportError> locate_source_repositories(const std::filesystem::path& source,
                                                                                    const CancelCheck& cancel);
// Whether a repository at `source_relative_path` is one a probe of `source`
// lists: the source for a repository folder, a "models--" entry of the
// scanned folder for a cache. A path the probe never reaches (a repository
// nested inside another, or beside the scanned folder) is not.
[[nodiscard]] bool probe_lists_repository(const RepositoryScan& scan, const std::filesystem::path& source,
                                          std::string_view source_relative_path);

[[nodiscard]] std::expected<ImportPlan, ImportError> inspect_import_source(const std::optional<Manifest>& manifest,
                                                                           std::string_view path,
                                                                           const CancelCheck& cancel);

[[nodiscard]] Ownership classify_source_ownership(const CacheRoots& roots, const std::filesystem::path& source,
                                                  const std::filesystem::path& primary);
[[nodiscard]] std::expected<bool, ImportError> detect_hub_cache_dir(const std::filesystem::path& dir,
                                                                    const CancelCheck& cancel);
[[nodiscard]] std::expected<SourceRepository, ImportError> parse_hf_repository_dir(const std::filesystem::path& dir);

}  // namespace tlvn::import
