/*
 * Turns the probe reply into JSON and back, and gives uniform access to the fields that the kinds
 * of import unit share. Writers and readers pass their values by position against the same field
 * tables, so the order of arguments must follow the table on both sides. A unit is a tagged union:
 * its tag is written from the variant's index and, on reading, picks the record to read. The modes
 * have two sets of reading rules, one for inside a unit and one for everywhere else, chosen
 * through small wrapper types.
 */
#include "import/probe_reply.hpp"

#include "import/record_io.hpp"

namespace tlvn::import {

namespace {

using record_io::Usize;
using record_io::write_fields;
using util::ArrayForm;
using util::JsonReader;
using util::JsonRecord;
using util::JsonResult;
using util::read_record;
using util::UnknownKeys;

// An echoed probe reply may come from a newer node or controller: keys that
// are not ours are skipped at every level. The array form gives every value.
constexpr JsonRecord echoed(std::string_view expecting, std::span<const util::JsonField> fields) {
  return {.expecting = expecting, .fields = fields, .unknown = UnknownKeys::Skip, .array_form = ArrayForm::Complete};
}
// A unit and the records inside it are read as the value of a tagged union.
constexpr JsonRecord in_unit(std::string_view expecting, std::span<const util::JsonField> fields,
                             std::string_view tag = {}) {
  return {.expecting = expecting,
          .fields = fields,
          .unknown = UnknownKeys::Skip,
          .tag = tag,
          .array_form = ArrayForm::CompleteInTaggedValue};
}

constexpr JsonRecord kResponseRecord = echoed("struct ProbeModelFolderResponse", kProbeModelFolderResponseFields);
constexpr JsonRecord kRepositoryRecord = echoed("struct ProbeRepository", kProbeRepositoryFields);
constexpr JsonRecord kModesRecord = echoed("struct ProbeModes", kProbeModesFields);
constexpr JsonRecord kModeRecord = echoed("struct ModeAvailability", kModeAvailabilityFields);

// Defined ahead of the unit records because they take their tag from it; to_json uses the same
// tag, so the key is spelled in one place for both directions.
constexpr util::JsonTaggedEnum kUnitEnum{"internally tagged enum ProbeImportUnit", "kind", kProbeImportUnitKinds};
constexpr JsonRecord kRepositoryUnitRecord =
    in_unit("struct variant ProbeImportUnit::Repository", kRepositoryUnitFields, kUnitEnum.tag);
constexpr JsonRecord kGgufQuantUnitRecord =
    in_unit("struct variant ProbeImportUnit::GgufQuant", kGgufQuantUnitFields, kUnitEnum.tag);
constexpr JsonRecord kRawWeightsUnitRecord =
    in_unit("struct variant ProbeImportUnit::RawWeights", kRawWeightsUnitFields, kUnitEnum.tag);
constexpr JsonRecord kModesInUnitRecord = in_unit("struct ProbeModes", kProbeModesFields);
constexpr JsonRecord kModeInUnitRecord = in_unit("struct ModeAvailability", kModeAvailabilityFields);

// The modes of a unit, read by the rules of the unit's inside.
struct UnitModes {
  // A reference, so that the temporary wrapper handed to read_record fills the unit's own modes.
  // The separate type is what selects the overload with the in-unit rules instead of the one for a
  // plain ProbeModes.
  ProbeModes& modes;
};
struct UnitMode {
  ModeAvailability& mode;
};

// Reads the same two fields as the plain ModeAvailability reader and differs only in the record,
// and so in the rules for the array form.
JsonResult<void> read_json(JsonReader& r, UnitMode& m) {
  return read_record(r, kModeInUnitRecord, m.mode.available, m.mode.reason);
}

JsonResult<void> read_json(JsonReader& r, UnitModes& m) {
  // Each mode is wrapped again; passed bare, it would be read by the rules that hold outside a
  // unit.
  return read_record(r, kModesInUnitRecord, UnitMode{m.modes.link}, UnitMode{m.modes.move}, UnitMode{m.modes.copy});
}

// The position of the name in the table becomes the enumerator, so the table must list the names
// in the order of the enum: "move" stands at index 1 and gives ImportMode::Move.
template <class E, std::size_t N>
JsonResult<void> read_enum(JsonReader& r, E& out, const std::string_view (&names)[N]) {
  auto v = r.unit_variant_or_map(names);
  if (!v) return std::unexpected(std::move(v).error());
  out = static_cast<E>(*v);
  return {};
}

}  // namespace

// The reverse of read_enum: the enumerator's number is the index, so HubRepository, number 1,
// gives "hub_repository". The views point to constants and stay valid for the whole run.
std::string_view name_of(ProbeSourceKind kind) { return kProbeSourceKindNames[static_cast<std::size_t>(kind)]; }
std::string_view name_of(SourceOwnership ownership) {
  return kSourceOwnershipNames[static_cast<std::size_t>(ownership)];
}
std::string_view name_of(ImportMode mode) { return kImportModeNames[static_cast<std::size_t>(mode)]; }

// Without a default label, a compiler can warn about a mode that has no case; at run time such a
// mode would get the text of Copy.
std::string_view title_of(ImportMode mode) {
  switch (mode) {
    case ImportMode::Link:
      return "Link";
    case ImportMode::Move:
      return "Move";
    case ImportMode::Copy:
      break;
  }
  return "Copy";
}

// Returns a reference into this object, valid only as long as the object lives.
const ModeAvailability& ProbeModes::of(ImportMode mode) const {
  switch (mode) {
    case ImportMode::Link:
      return link;
    case ImportMode::Move:
      return move;
    case ImportMode::Copy:
      break;
  }
  return copy;
}

const std::string& ProbeImportUnit::id() const {
  // The return type is spelled out because a lambda's deduced type drops the reference: it would
  // return a copy, and id() would hand out a reference to a destroyed string. The same holds for
  // label() and modes().
  return std::visit([](const auto& u) -> const std::string& { return u.id; }, value);
}
const std::string& ProbeImportUnit::label() const {
  return std::visit([](const auto& u) -> const std::string& { return u.label; }, value);
}
std::uint64_t ProbeImportUnit::size_bytes() const {
  return std::visit([](const auto& u) { return u.size_bytes; }, value);
}
const ProbeModes& ProbeImportUnit::modes() const {
  return std::visit([](const auto& u) -> const ProbeModes& { return u.modes; }, value);
}
// The pointer leads into the variant, so assigning a new value to the unit invalidates it. Callers
// must test for null before they compare names, as the reconciliation of a move does.
const std::string* ProbeImportUnit::hf_repo() const {
  if (const auto* r = std::get_if<Repository>(&value)) return &r->hf_repo;
  if (const auto* q = std::get_if<GgufQuant>(&value)) return &q->hf_repo;
  return nullptr;
}
// Null in exactly the cases where hf_repo() is null, so one test covers both.
const std::string* ProbeImportUnit::revision() const {
  if (const auto* r = std::get_if<Repository>(&value)) return &r->revision;
  if (const auto* q = std::get_if<GgufQuant>(&value)) return &q->revision;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Writing

void to_json(link::Json& j, const ModeAvailability& m) {
  j = write_fields(kModeAvailabilityFields, m.available, m.reason);
}

void to_json(link::Json& j, const ProbeModes& m) { j = write_fields(kProbeModesFields, m.link, m.move, m.copy); }

void to_json(link::Json& j, const ProbeRepository& r) {
  j = write_fields(kProbeRepositoryFields, r.hf_repo, r.revision, r.size_bytes, r.source_relative_path, r.unit_ids,
                   r.root_fully_listed, r.modes);
}

void to_json(link::Json& j, const ProbeImportUnit& u) {
  // Built apart from j so that the tag can go in ahead of the unit's own keys.
  link::Json body;
  if (const auto* r = std::get_if<ProbeImportUnit::Repository>(&u.value)) {
    body = write_fields(kRepositoryUnitFields, r->id, r->label, r->size_bytes, r->modes, r->hf_repo, r->revision);
  } else if (const auto* q = std::get_if<ProbeImportUnit::GgufQuant>(&u.value)) {
    body = write_fields(kGgufQuantUnitFields, q->id, q->label, q->size_bytes, q->modes, q->hf_repo, q->revision,
                        q->group_key, q->weight_bytes, q->shared_bytes, q->shard_count);
  } else {
    const auto& w = std::get<ProbeImportUnit::RawWeights>(u.value);
    body = write_fields(kRawWeightsUnitFields, w.id, w.label, w.size_bytes, w.modes);
  }
  j = link::Json::object();
  // The variant's index selects the name, so the alternatives, Kind and kProbeImportUnitKinds must
  // share one order: a GgufQuant has index 1 and is written as "gguf_quant".
  j.emplace(std::string(kUnitEnum.tag), std::string(kProbeImportUnitKinds[u.value.index()]));
  // No unit field table has a key named "kind", so no field can collide with the tag. The values
  // are moved out, as body is not used again.
  for (auto& [key, value] : body.items()) j.emplace(key, std::move(value));
}

void to_json(link::Json& j, const ProbeModelFolderResponse& r) {
  j = write_fields(kProbeModelFolderResponseFields, r.kind, r.canonical_path, r.repo_count, r.total_bytes,
                   r.source_ownership, r.suggested_slug, r.repositories, r.units, r.modes);
}

// ---------------------------------------------------------------------------
// Reading

JsonResult<void> read_json(JsonReader& r, ModeAvailability& out) {
  return read_record(r, kModeRecord, out.available, out.reason);
}

JsonResult<void> read_json(JsonReader& r, ProbeModes& out) {
  return read_record(r, kModesRecord, out.link, out.move, out.copy);
}

JsonResult<void> read_json(JsonReader& r, ProbeRepository& out) {
  return read_record(r, kRepositoryRecord, out.hf_repo, out.revision, out.size_bytes, out.source_relative_path,
                     out.unit_ids, out.root_fully_listed, out.modes);
}

JsonResult<void> read_json(JsonReader& r, ProbeImportUnit& out) {
  // The tag must be known first, because it decides which fields the rest of the object is read
  // into.
  auto kind = r.variant_tag(kUnitEnum);
  if (!kind) return std::unexpected(std::move(kind).error());
  switch (static_cast<ProbeImportUnit::Kind>(*kind)) {
    case ProbeImportUnit::Kind::Repository: {
      // Filled as a local and moved into out.value after its record has been read; the other two
      // kinds do the same.
      ProbeImportUnit::Repository u;
      TLVN_JSON_TRY(read_record(r, kRepositoryUnitRecord, u.id, u.label, u.size_bytes, UnitModes{u.modes}, u.hf_repo,
                                u.revision));
      out.value = std::move(u);
      return {};
    }
    case ProbeImportUnit::Kind::GgufQuant: {
      ProbeImportUnit::GgufQuant u;
      // The arguments follow kGgufQuantUnitFields one by one. A new field needs its place in that
      // table, here and in to_json, or later values land under the wrong keys.
      TLVN_JSON_TRY(read_record(r, kGgufQuantUnitRecord, u.id, u.label, u.size_bytes, UnitModes{u.modes}, u.hf_repo,
                                u.revision, u.group_key, u.weight_bytes, u.shared_bytes, Usize{u.shard_count}));
      out.value = std::move(u);
      return {};
    }
    case ProbeImportUnit::Kind::RawWeights:
      // Raw weights are read after the switch, which leaves a return at the end of the function
      // for every path.
      break;
  }
  ProbeImportUnit::RawWeights u;
  TLVN_JSON_TRY(read_record(r, kRawWeightsUnitRecord, u.id, u.label, u.size_bytes, UnitModes{u.modes}));
  out.value = std::move(u);
  return {};
}

// The modes of the response and of its repositories go through the plain reader, while those of
// its units go through UnitModes, although the JSON objects look alike.
JsonResult<void> read_json(JsonReader& r, ProbeModelFolderResponse& out) {
  return read_record(r, kResponseRecord, out.kind, out.canonical_path, Usize{out.repo_count}, out.total_bytes,
                     out.source_ownership, out.suggested_slug, out.repositories, out.units, out.modes);
}

// Each reader uses the table that name_of looks up, so a name obtained there reads back as the
// same enumerator.
JsonResult<void> read_json(JsonReader& r, ProbeSourceKind& out) { return read_enum(r, out, kProbeSourceKindNames); }
JsonResult<void> read_json(JsonReader& r, SourceOwnership& out) { return read_enum(r, out, kSourceOwnershipNames); }
JsonResult<void> read_json(JsonReader& r, ImportMode& out) { return read_enum(r, out, kImportModeNames); }

}  // namespace tlvn::import
