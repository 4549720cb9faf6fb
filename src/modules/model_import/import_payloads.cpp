#include "modules/model_import/import_payloads.hpp"

#include "modules/model_import/record_io.hpp"

namespace tlvn::modules::model_import {

namespace {

using util::ArrayForm;
using util::JsonRecord;
using util::UnknownKeys;

constexpr JsonRecord kProbePayloadRecord{.expecting = "struct ProbeModelFolderPayload",
                                         .fields = kProbeModelFolderPayloadFields,
                                         .unknown = UnknownKeys::Deny,
                                         .array_form = ArrayForm::Complete};
constexpr JsonRecord kImportPayloadRecord{.expecting = "struct ImportModelFolderPayload",
                                          .fields = kImportModelFolderPayloadFields,
                                          .unknown = UnknownKeys::Deny,
                                          .array_form = ArrayForm::Complete};
constexpr JsonRecord kDeletePayloadRecord{.expecting = "struct DeleteModelFolderUnitsPayload",
                                          .fields = kDeleteModelFolderUnitsPayloadFields,
                                          .unknown = UnknownKeys::Deny,
                                          .array_form = ArrayForm::Complete};
constexpr JsonRecord kCancelPayloadRecord{.expecting = "struct CancelModelImportPayload",
                                          .fields = kCancelModelImportPayloadFields,
                                          .unknown = UnknownKeys::Deny,
                                          .array_form = ArrayForm::Complete};

}  // namespace

util::JsonResult<void> read_json(util::JsonReader& r, ProbeModelFolderPayload& out) {
  return record_io::read_fields(r, kProbePayloadRecord, out.path);
}

util::JsonResult<void> read_json(util::JsonReader& r, ImportModelFolderPayload& out) {
  return record_io::read_fields(r, kImportPayloadRecord, out.operation_id, out.path, out.mode, out.slug,
                                out.expected_root_sha256, out.expected, out.selected_unit_ids);
}

util::JsonResult<void> read_json(util::JsonReader& r, DeleteModelFolderUnitsPayload& out) {
  return record_io::read_fields(r, kDeletePayloadRecord, out.path, out.expected, out.selected_unit_ids);
}

util::JsonResult<void> read_json(util::JsonReader& r, CancelModelImportPayload& out) {
  return record_io::read_fields(r, kCancelPayloadRecord, out.operation_id);
}

void to_json(link::Json& j, const DeleteModelFolderUnitsResponse& r) {
  j = record_io::write_fields(kDeleteModelFolderUnitsResponseFields, r.deleted_unit_ids, r.already_absent_unit_ids);
}

void to_json(link::Json& j, const CancelModelImportResponse& r) {
  j = record_io::write_fields(kCancelModelImportResponseFields, r.operation_id, r.stopped);
}

}  // namespace tlvn::modules::model_import
