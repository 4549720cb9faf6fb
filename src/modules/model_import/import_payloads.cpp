/*
 * Reads the payloads of the model-import commands from JSON and writes the clean-up and cancel
 * replies. Each read_json passes a constant strict record and the members to fill to
 * util::read_record, and each to_json passes a field table and the values to write_fields. Members
 * and table entries are matched by position, so a change to a table in the header needs the same
 * change in the argument list here.
 */
#include "modules/model_import/import_payloads.hpp"

#include "modules/model_import/record_io.hpp"

namespace tlvn::modules::model_import {

namespace {

using util::ArrayForm;
using util::JsonRecord;
using util::UnknownKeys;

// Payloads refuse keys they do not have; their array form gives every value.
constexpr JsonRecord strict_payload(std::string_view expecting, std::span<const util::JsonField> fields) {
  return {.expecting = expecting, .fields = fields, .unknown = UnknownKeys::Deny, .array_form = ArrayForm::Complete};
}

constexpr JsonRecord kProbePayloadRecord =
    strict_payload("struct ProbeModelFolderPayload", kProbeModelFolderPayloadFields);
constexpr JsonRecord kImportPayloadRecord =
    strict_payload("struct ImportModelFolderPayload", kImportModelFolderPayloadFields);
constexpr JsonRecord kDeletePayloadRecord =
    strict_payload("struct DeleteModelFolderUnitsPayload", kDeleteModelFolderUnitsPayloadFields);
constexpr JsonRecord kCancelPayloadRecord =
    strict_payload("struct CancelModelImportPayload", kCancelModelImportPayloadFields);

}  // namespace

util::JsonResult<void> read_json(util::JsonReader& r, ProbeModelFolderPayload& out) {
  return util::read_record(r, kProbePayloadRecord, out.path);
}

util::JsonResult<void> read_json(util::JsonReader& r, ImportModelFolderPayload& out) {
  // Seven members for the seven entries of kImportModelFolderPayloadFields, in the same order.
  // operation_id and path are both strings, so swapping them would still compile and would put
  // each value in the other's place.
  return util::read_record(r, kImportPayloadRecord, out.operation_id, out.path, out.mode, out.slug,
                           out.expected_root_sha256, out.expected, out.selected_unit_ids);
}

util::JsonResult<void> read_json(util::JsonReader& r, DeleteModelFolderUnitsPayload& out) {
  return util::read_record(r, kDeletePayloadRecord, out.path, out.expected, out.selected_unit_ids);
}

util::JsonResult<void> read_json(util::JsonReader& r, CancelModelImportPayload& out) {
  return util::read_record(r, kCancelPayloadRecord, out.operation_id);
}

void to_json(link::Json& j, const DeleteModelFolderUnitsResponse& r) {
  // Both lists have the same type, so only their order keeps the deleted ids apart from those
  // already absent.
  j = record_io::write_fields(kDeleteModelFolderUnitsResponseFields, r.deleted_unit_ids, r.already_absent_unit_ids);
}

void to_json(link::Json& j, const CancelModelImportResponse& r) {
  j = record_io::write_fields(kCancelModelImportResponseFields, r.operation_id, r.stopped);
}

}  // namespace tlvn::modules::model_import
