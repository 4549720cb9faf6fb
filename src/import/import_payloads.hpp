#pragma once
// The payloads of the four model-import commands and the replies of the
// clean-up and the cancel. Payloads are strict: a key they do not have is
// refused, and the array form must give every value, optional ones included
// (null for none). The probe reply inside (`expected`) is read leniently.
//
//   probe:   {"path"}
//   import:  {"operationId", "path", "mode": "link"|"move"|"copy", "slug": str|null,
//             "expectedRootSha256": str|null, "expected": probe reply, "selectedUnitIds": [str]}
//   delete:  {"path", "expected", "selectedUnitIds"}  ->  {"deletedUnitIds", "alreadyAbsentUnitIds"}
//   cancel:  {"operationId"}                          ->  {"operationId", "stopped"}
//
// The import's reply `data`: {operationId, status, published: [{hfRepo,
// revision, sizeBytes, outcome: "published"|"already_present", copied:
// true where a link or a move published copies the node made, and
// sourceLeft: {path, reason, files, bytes} where such a move could not
// wholly remove its source}], failed: [{hfRepo, reason}], summary}, keys in
// this order.
#include "link/json_dom.hpp"
#include "import/import_request.hpp"
#include "util/strict_json.hpp"

// Beside the request types, where argument-dependent lookup finds them.
namespace tlvn::import {

inline constexpr util::JsonField kProbeModelFolderPayloadFields[] = {{"path", true}};
inline constexpr util::JsonField kImportModelFolderPayloadFields[] = {
    {"operationId", true},  {"path", true},     {"mode", true},           {"slug"},
    {"expectedRootSha256"}, {"expected", true}, {"selectedUnitIds", true}};
inline constexpr util::JsonField kDeleteModelFolderUnitsPayloadFields[] = {
    {"path", true}, {"expected", true}, {"selectedUnitIds", true}};
inline constexpr util::JsonField kCancelModelImportPayloadFields[] = {{"operationId", true}};
inline constexpr util::JsonField kDeleteModelFolderUnitsResponseFields[] = {{"deletedUnitIds"},
                                                                            {"alreadyAbsentUnitIds"}};
inline constexpr util::JsonField kCancelModelImportResponseFields[] = {{"operationId"}, {"stopped"}};

[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, ProbeRequest& out);
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, ImportRequest& out);
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, CleanupRequest& out);
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, CancelImportRequest& out);

void to_json(link::Json& j, const CleanedUnits& r);
void to_json(link::Json& j, const CancelImportResult& r);
[[nodiscard]] link::Json import_outcome_json(const ImportOutcome& outcome);

}  // namespace tlvn::import
