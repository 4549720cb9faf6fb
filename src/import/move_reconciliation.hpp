#pragma once
// Before a move of a hub source takes repositories out of it (and again when
// an interrupted move is retried), the source is matched against the plan the
// controller approved: it must still be the same folder, hold no repository
// the plan does not know, and each planned repository must either lie there
// unchanged (it is then moved) or be gone (it is then verified at its
// destination). Reads only; one blocking job.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/manifest.hpp"
#include "import/import_operation.hpp"
#include "import/import_plan.hpp"
#include "import/probe_reply.hpp"

namespace tlvn::import {

// Still in the source and equal to its preflight record: the fresh plan the
// Hugging Face engine needs.
struct ResidualInSource {
  RepositoryPlan plan;
};
// Its folder already left the source: the preflight record to verify.
struct MovedRepository {
  ProbeRepository repository;
};
using ResidualRepository = std::variant<ResidualInSource, MovedRepository>;

// In the order of the plan's repositories; selected ones only (an unselected
// repository that is still there stays in the source).
[[nodiscard]] ImportResult<std::vector<ResidualRepository>> reconcile_move_source(
    const std::optional<Manifest>& manifest, const std::string& source_path, const ProbeModelFolderResponse& plan,
    const std::vector<std::string>& selected_unit_ids, const ModelImportOperation& operation);

}  // namespace tlvn::import
