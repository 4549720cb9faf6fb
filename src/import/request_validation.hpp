#pragma once
// The checks an import, a clean-up or a cancel request passes before the
// node acts on it. They read only the request (and the probe reply it
// echoes), never the disk; whether the folder still matches the reply is the
// business of the import's preflight and of the clean-up. Every refusal is a
// payload error, except those of the path rules, which keep their own kind.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "import/import_error.hpp"
#include "import/import_request.hpp"
#include "import/probe_reply.hpp"

namespace tlvn::import {

using ValidationResult = std::expected<void, ImportError>;

inline constexpr std::size_t kMaxOperationIdBytes = 128;
inline constexpr std::size_t kMaxImportUnits = 2048;
// A NUL in a repository id, revision, unit field, selected id or slug; one in
// a path field reads as the path rules' own refusal.
inline constexpr std::string_view kNulInUnitText = "import unit fields must not contain a NUL byte";

// 1 to 128 bytes, not white space only; the id is then used untrimmed.
[[nodiscard]] ValidationResult validate_operation_id(std::string_view operation_id);

// The shape of a probe reply by its kind: one anonymous unit for raw
// weights, a consistent repository list for the Hugging Face kinds.
[[nodiscard]] ValidationResult validate_plan_shape(const ProbeModelFolderResponse& expected);

// The units and the selection: valid unique ids, a selection that is a
// subset of them, the mode open to each selected unit (only with a mode),
// move taking whole repositories, and units matching their repositories.
[[nodiscard]] ValidationResult validate_import_request(const ProbeModelFolderResponse& expected,
                                                       std::span<const std::string> selected_unit_ids,
                                                       std::optional<ImportMode> mode);

// The whole sequences of the three commands; the first failing rule decides.
[[nodiscard]] ValidationResult validate_import_payload(const ImportRequest& payload);
[[nodiscard]] ValidationResult validate_cleanup_payload(const CleanupRequest& payload);
[[nodiscard]] ValidationResult validate_cancel_payload(const CancelImportRequest& payload);

}  // namespace tlvn::import
