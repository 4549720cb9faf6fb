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
#include <optional>
#include <string>
#include <vector>

#include "link/json_dom.hpp"
#include "modules/model_import/probe_reply.hpp"
#include "util/strict_json.hpp"

namespace tlvn::modules::model_import {

struct ProbeModelFolderPayload {
  std::string path;
  bool operator==(const ProbeModelFolderPayload&) const = default;
};
inline constexpr util::JsonField kProbeModelFolderPayloadFields[] = {{"path", true}};

struct ImportModelFolderPayload {
  std::string operation_id;  // used exactly as sent
  std::string path;
  ImportMode mode = ImportMode::Copy;
  std::optional<std::string> slug;                  // absent and null alike: not given
  std::optional<std::string> expected_root_sha256;  // absent and null alike: not given
  ProbeModelFolderResponse expected;
  std::vector<std::string> selected_unit_ids;
  bool operator==(const ImportModelFolderPayload&) const = default;
};
inline constexpr util::JsonField kImportModelFolderPayloadFields[] = {
    {"operationId", true},  {"path", true},     {"mode", true},           {"slug"},
    {"expectedRootSha256"}, {"expected", true}, {"selectedUnitIds", true}};

struct DeleteModelFolderUnitsPayload {
  std::string path;
  ProbeModelFolderResponse expected;
  std::vector<std::string> selected_unit_ids;
  bool operator==(const DeleteModelFolderUnitsPayload&) const = default;
};
inline constexpr util::JsonField kDeleteModelFolderUnitsPayloadFields[] = {
    {"path", true}, {"expected", true}, {"selectedUnitIds", true}};

struct CancelModelImportPayload {
  std::string operation_id;
  bool operator==(const CancelModelImportPayload&) const = default;
};
inline constexpr util::JsonField kCancelModelImportPayloadFields[] = {{"operationId", true}};

struct DeleteModelFolderUnitsResponse {
  std::vector<std::string> deleted_unit_ids;
  std::vector<std::string> already_absent_unit_ids;
};
inline constexpr util::JsonField kDeleteModelFolderUnitsResponseFields[] = {{"deletedUnitIds"},
                                                                            {"alreadyAbsentUnitIds"}};

struct CancelModelImportResponse {
  std::string operation_id;
  bool stopped = false;  // an operation with this id was running and has been stopped
};
inline constexpr util::JsonField kCancelModelImportResponseFields[] = {{"operationId"}, {"stopped"}};

[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, ProbeModelFolderPayload& out);
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, ImportModelFolderPayload& out);
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, DeleteModelFolderUnitsPayload& out);
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, CancelModelImportPayload& out);

void to_json(link::Json& j, const DeleteModelFolderUnitsResponse& r);
void to_json(link::Json& j, const CancelModelImportResponse& r);

}  // namespace tlvn::modules::model_import
