/*
 * Binds the command payloads to their request structs and turns the results back into JSON. Each
 * read_json pairs one strict record, built from a field table of the header, with the output
 * members in the order of that table. The two to_json functions work the same way for the small
 * replies. The import's outcome is assembled by hand instead, because some of its keys appear only
 * in certain entries.
 */
#include "import/import_payloads.hpp"

#include "import/record_io.hpp"

namespace tlvn::import {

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

util::JsonResult<void> read_json(util::JsonReader& r, ProbeRequest& out) {
  return util::read_record(r, kProbePayloadRecord, out.path);
}

util::JsonResult<void> read_json(util::JsonReader& r, ImportRequest& out) {
  // The arguments carry no key names, so they stand in the order of
  // kImportModelFolderPayloadFields. A key added to that table needs its member at the same place
  // here.
  return util::read_record(r, kImportPayloadRecord, out.operation_id, out.path, out.mode, out.slug,
                           out.expected_root_sha256, out.expected, out.selected_unit_ids);
}

util::JsonResult<void> read_json(util::JsonReader& r, CleanupRequest& out) {
  return util::read_record(r, kDeletePayloadRecord, out.path, out.expected, out.selected_unit_ids);
}

util::JsonResult<void> read_json(util::JsonReader& r, CancelImportRequest& out) {
  return util::read_record(r, kCancelPayloadRecord, out.operation_id);
}

void to_json(link::Json& j, const CleanedUnits& r) {
  j = record_io::write_fields(kDeleteModelFolderUnitsResponseFields, r.deleted_unit_ids, r.already_absent_unit_ids);
}

void to_json(link::Json& j, const CancelImportResult& r) {
  j = record_io::write_fields(kCancelModelImportResponseFields, r.operation_id, r.stopped);
}

link::Json import_outcome_json(const ImportOutcome& outcome) {
  // Indexed by the numeric value of outcome.status, so the texts follow the order of that enum. A
  // new status needs its text here too, or the index runs past the array.
  static constexpr std::string_view kStatus[] = {"completed", "partial", "failed"};
  // Made an array up front, so an outcome without a single import still carries an empty list.
  link::Json published = link::Json::array();
  for (const auto& r : outcome.imported) {
    link::Json entry;
    entry["hfRepo"] = r.hf_repo;
    entry["revision"] = r.revision;
    entry["sizeBytes"] = r.size_bytes;
    entry["outcome"] = r.already_present ? "already_present" : "published";
    // Said only where the files are not the source's own, as the mode asked.
    if (r.copied) entry["copied"] = true;
    // A move whose source could not be wholly removed: what stays of it.
    if (r.source_left) {
      // The nested object exists only for such a move, so a reader has to treat a missing
      // sourceLeft as nothing left behind.
      link::Json left;
      left["path"] = r.source_left->path;
      left["reason"] = r.source_left->reason;
      left["files"] = r.source_left->files;
      left["bytes"] = r.source_left->bytes;
      entry["sourceLeft"] = std::move(left);
    }
    published.push_back(std::move(entry));
  }
  link::Json failed = link::Json::array();
  for (const auto& r : outcome.failed) {
    link::Json entry;
    entry["hfRepo"] = r.hf_repo;
    entry["reason"] = r.reason;
    failed.push_back(std::move(entry));
  }
  // These assignments follow the key order the header promises for the reply.
  link::Json out;
  out["operationId"] = outcome.operation_id;
  out["status"] = kStatus[static_cast<std::size_t>(outcome.status)];
  out["published"] = std::move(published);
  out["failed"] = std::move(failed);
  out["summary"] = outcome.summary;
  return out;
}

}  // namespace tlvn::import
