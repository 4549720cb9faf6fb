/*
 * Feeds JSON payloads to link::read_payload for the probe, import, cleanup and cancel requests and
 * compares either the exact refusal text or the whole record that was read. Import cases start
 * from one valid payload, which import_with() copies and changes in one spot, so a refusal can be
 * traced to that change. as_arrays() turns the same payload into its positional form, which relies
 * on JSON objects keeping the order in which their keys were inserted. The last tests cover a key
 * repeated in the raw frame text, which the parsed JSON cannot show, and the exact bytes of two
 * replies.
 */
#include "import/import_payloads.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "link/commands/command_payload.hpp"
#include "probe_fixtures.hpp"

namespace tlvn::import {
namespace {

using link::Json;

// Keys are inserted in the record's field order. as_arrays() depends on this: it drops the names,
// so a key moved here would land in another field's position.
Json valid_import() {
  Json j = Json::object();
  j["operationId"] = "op-1";
  j["path"] = "/srv/hf";
  j["mode"] = "copy";
  j["slug"] = nullptr;
  j["expectedRootSha256"] = nullptr;
  j["expected"] = fixtures::hub_reply();
  // The reply offers more than one unit, but only the quant unit is selected, so this array has
  // one element.
  j["selectedUnitIds"] = Json::array({fixtures::kQuantId});
  return j;
}

// Builds a fresh payload on each call, so a change made for one case cannot leak into the next.
Json import_with(const std::function<void(Json&)>& change) {
  Json j = valid_import();
  change(j);
  return j;
}

// Returns a reference into the payload, so assigning to it or erasing from it edits the payload
// itself. Index 0 is the GGUF quant unit and index 1 the whole-repository unit.
Json& unit(Json& payload, std::size_t i) { return payload["expected"]["units"][i]; }

// Every key of an object as an array of its values, recursively (the array
// form of the records, a unit's `kind` first as it is written first).
Json as_arrays(const Json& j) {
  // For example {"mode":"copy","slug":null} becomes ["copy",null]. Null values keep their place,
  // since dropping one would shift each value after it.
  if (j.is_object()) {
    Json out = Json::array();
    for (const auto& [key, value] : j.items()) out.push_back(as_arrays(value));
    return out;
  }
  // Lists keep their length, but records inside them, such as the units, are converted too.
  if (j.is_array()) {
    Json out = Json::array();
    for (const auto& v : j) out.push_back(as_arrays(v));
    return out;
  }
  // Strings, numbers, booleans and null end the recursion unchanged.
  return j;
}

// Gives "(read)" when the payload is accepted, because there is no error to ask for then; the
// comparison fails with a readable value instead.
template <class T>
std::string refusal(const Json& payload) {
  auto read = link::read_payload<T>(link::CommandPayload(payload));
  return read ? std::string("(read)") : read.error().display();
}

TEST(ImportPayloads, RefusalsNameTheFirstFaultInTheReadersWording) {
  // Each case holds a callable rather than a payload, so one table can read different request
  // types.
  struct Case {
    const char* name;
    std::function<std::string()> refuse;
    std::string error;
  };
  // Copies the change into the returned function, which runs later, in the loop below, when the
  // argument itself is gone.
  auto import = [](const std::function<void(Json&)>& change) {
    return [change] { return refusal<ImportRequest>(import_with(change)); };
  };
  const std::string kImportKeys =
      "one of `operationId`, `path`, `mode`, `slug`, `expectedRootSha256`, `expected`, `selectedUnitIds`";
  // The expected texts leave out the "bad payload: " prefix, which the loop adds to each of them.
  const Case cases[] = {
      {"probe with a stray key",
       [] {
         return refusal<ProbeRequest>(Json{{"path", "/x"}, {"recursive", true}});
       },
       "unknown field `recursive`, expected `path`"},
      {"import with a stray key", import([](Json& j) { j["note"] = "x"; }),
       "unknown field `note`, expected " + kImportKeys},
      {"delete with a stray key",
       [] {
         // The empty selection is not what is refused here; only the stray key `x` is named.
         Json j{{"path", "/srv/hf"}, {"expected", fixtures::hub_reply()}, {"selectedUnitIds", Json::array()}, {"x", 1}};
         return refusal<CleanupRequest>(j);
       },
       "unknown field `x`, expected one of `path`, `expected`, `selectedUnitIds`"},
      {"mode in another case", import([](Json& j) { j["mode"] = "Copy"; }),
       "unknown variant `Copy`, expected one of `link`, `move`, `copy`"},
      {"mode map with a value", import([](Json& j) {
         // A mode may also be written as a map with one key, the mode's name, whose value must be
         // null. Here the name is valid and the value 1 is at fault.
         j["mode"] = Json{{"copy", 1}};
       }),
       "invalid type: integer `1`, expected unit variant"},
      {"mode map of two keys", import([](Json& j) {
         // Both names are valid modes, so it is the number of keys that is refused.
         j["mode"] = Json{{"copy", nullptr}, {"link", nullptr}};
       }),
       "invalid value: map, expected map with a single key"},
      {"mode empty map", import([](Json& j) { j["mode"] = Json::object(); }),
       "invalid value: map, expected map with a single key"},
      {"mode map naming no mode", import([](Json& j) {
         j["mode"] = Json{{"Copy", nullptr}};
       }),
       "unknown variant `Copy`, expected one of `link`, `move`, `copy`"},
      {"mode a number", import([](Json& j) { j["mode"] = 2; }), "invalid type: integer `2`, expected string or map"},
      {"expected missing", import([](Json& j) { j.erase("expected"); }), "missing field `expected`"},
      {"expected null", import([](Json& j) { j["expected"] = nullptr; }),
       "invalid type: null, expected struct ProbeModelFolderResponse"},
      {"operationId and expected missing", import([](Json& j) {
         // Both keys are gone, and the one named is the first in field order, not the first erased
         // here.
         j.erase("expected");
         j.erase("operationId");
       }),
       "missing field `operationId`"},
      {"cancel null", [] { return refusal<CancelImportRequest>(Json(nullptr)); },
       "invalid type: null, expected struct CancelModelImportPayload"},
      {"import array of six values",
       [] {
         // Seven values less the last, selectedUnitIds, leaves six.
         Json a = as_arrays(valid_import());
         a.erase(a.size() - 1);
         return refusal<ImportRequest>(a);
       },
       "invalid length 6, expected struct ImportModelFolderPayload with 7 elements"},
      {"import array of eight values",
       [] {
         // Seven values plus one is eight. Too many values are worded differently from too few.
         Json a = as_arrays(valid_import());
         a.push_back(1);
         return refusal<ImportRequest>(a);
       },
       "invalid length 8, expected fewer elements in array"},
      {"import array without the optional values",
       [] {
         // An object may leave out `slug` and `expectedRootSha256`, but an array may not: position
         // is all that tells its values apart.
         Json a = Json::array({"op-1", "/srv/hf", "copy"});
         return refusal<ImportRequest>(a);
       },
       "invalid length 3, expected struct ImportModelFolderPayload with 7 elements"},
      {"gguf unit without shard_count", import([](Json& j) { unit(j, 0).erase("shard_count"); }),
       "missing field `shard_count`"},
      {"negative totalBytes", import([](Json& j) { j["expected"]["totalBytes"] = -1; }),
       "invalid value: integer `-1`, expected u64"},
      {"fractional repoCount", import([](Json& j) { j["expected"]["repoCount"] = 2.5; }),
       "invalid type: floating point `2.5`, expected usize"},
      {"fractional shard_count", import([](Json& j) { unit(j, 0)["shard_count"] = 1.5; }),
       "invalid type: floating point `1.5`, expected usize"},
      {"negative size_bytes", import([](Json& j) { unit(j, 1)["size_bytes"] = -3; }),
       "invalid value: integer `-3`, expected u64"},
      {"kind in capitals", import([](Json& j) { j["expected"]["kind"] = "HUB_CACHE"; }),
       "unknown variant `HUB_CACHE`, expected one of `hub_cache`, `hub_repository`, `raw_weights`"},
      {"ownership a boolean", import([](Json& j) { j["expected"]["sourceOwnership"] = true; }),
       "invalid type: boolean `true`, expected string or map"},
      {"units null", import([](Json& j) { j["expected"]["units"] = nullptr; }),
       "invalid type: null, expected a sequence"},
      {"unit array one value too many", import([](Json& j) {
         // As an array this unit is its kind followed by ten fields. The kind is not counted, so
         // one more value gives 11 against 10.
         unit(j, 0) = as_arrays(unit(j, 0));
         unit(j, 0).push_back(7);
       }),
       "invalid length 11, expected 10 elements in sequence"},
      {"unit array one value short", import([](Json& j) {
         unit(j, 1) = as_arrays(unit(j, 1));
         // Index 6 is the last of seven values, the kind and six fields. Removing it leaves five
         // counted fields.
         unit(j, 1).erase(6);
       }),
       "invalid length 5, expected struct variant ProbeImportUnit::Repository with 6 elements"},
      {"unit mode array one value too many", import([](Json& j) {
         // An availability is the pair of a flag and a reason, so the third value is one too many.
         unit(j, 1)["modes"]["move"] = Json::array({true, nullptr, 1});
       }),
       "invalid length 3, expected 2 elements in sequence"},
      {"unit modes array one value too many", import([](Json& j) {
         unit(j, 1)["modes"] = as_arrays(unit(j, 1)["modes"]);
         unit(j, 1)["modes"].push_back(nullptr);
       }),
       "invalid length 4, expected 3 elements in sequence"},
      {"reply mode array one value too many", import([](Json& j) {
         // The same three values as in the unit case above, but the reply's own modes word the
         // refusal differently, so both places are checked.
         j["expected"]["modes"]["link"] = Json::array({true, nullptr, 1});
       }),
       "invalid length 3, expected fewer elements in array"},
      {"reply mode array without its reason",
       import([](Json& j) { j["expected"]["modes"]["link"] = Json::array({true}); }),
       "invalid length 1, expected struct ModeAvailability with 2 elements"},
      {"unit kind a number", import([](Json& j) { unit(j, 0)["kind"] = 3; }),
       "invalid type: integer `3`, expected variant identifier"},
      {"unit kind as a map", import([](Json& j) {
         // The map form that `mode` accepts is refused for a unit's kind.
         unit(j, 0)["kind"] = Json{{"gguf_quant", nullptr}};
       }),
       "invalid type: map, expected variant identifier"},
      {"unit without kind", import([](Json& j) { unit(j, 0).erase("kind"); }), "missing field `kind`"},
      {"unit a string", import([](Json& j) { unit(j, 0) = "x"; }),
       "invalid type: string \"x\", expected internally tagged enum ProbeImportUnit"},
      {"selected id a number", import([](Json& j) { j["selectedUnitIds"] = Json::array({1}); }),
       "invalid type: integer `1`, expected a string"},
      {"slug a number", import([](Json& j) { j["slug"] = 5; }), "invalid type: integer `5`, expected a string"},
      {"first of two faults decides", import([](Json& j) {
         // operationId is read before mode, so the bad mode is not reported.
         j["operationId"] = 5;
         j["mode"] = "Copy";
       }),
       "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.refuse(), "bad payload: " + c.error) << c.name;
}

TEST(ImportPayloads, LenientEchoAndEquivalentForms) {
  // The error text is only evaluated when the expectation fails. value_or then returns an empty
  // request, so the remaining comparisons still run.
  auto read = [](const Json& j) {
    auto r = link::read_payload<ImportRequest>(link::CommandPayload(j));
    EXPECT_TRUE(r) << r.error().display();
    return r.value_or(ImportRequest{});
  };
  const ImportRequest plain = read(valid_import());
  EXPECT_EQ(plain.expected, fixtures::hub_reply());
  EXPECT_EQ(plain.mode, ImportMode::Copy);

  // Leaving out an optional key reads the same as giving it null.
  EXPECT_EQ(read(import_with([](Json& j) {
              j.erase("slug");
              j.erase("expectedRootSha256");
            })),
            plain);
  EXPECT_EQ(read(import_with([](Json& j) { j["mode"] = Json{{"copy", nullptr}}; })), plain);
  // The positional form must work at every depth, as the expected reply and its units are arrays
  // here too.
  EXPECT_EQ(read(as_arrays(valid_import())), plain);
  // Unknown keys are refused at the top level of an import but ignored anywhere inside `expected`,
  // and the result still equals the plain request. The ownership map is the one-key form of an
  // enum value.
  EXPECT_EQ(read(import_with([](Json& j) {
              j["expected"]["note"] = "kept for the operator";
              j["expected"]["repositories"][0]["extra"] = Json::array();
              j["expected"]["modes"]["link"]["why"] = 1;
              unit(j, 1)["group_key"] = "not a quant";  // a key of another variant
              unit(j, 1)["modes"]["copy"]["extra"] = true;
              j["expected"]["sourceOwnership"] = Json{{"external", nullptr}};
            })),
            plain);
  // `kind` last among a unit's keys.
  EXPECT_EQ(read(import_with([](Json& j) {
              Json moved = unit(j, 0);
              // Copied before the erase, which would destroy the value a reference points to.
              // Inserting the key again puts it at the end.
              const Json kind = moved["kind"];
              moved.erase("kind");
              moved["kind"] = kind;
              unit(j, 0) = moved;
            })),
            plain);

  // A record with one field is an array of one value.
  auto cancel = link::read_payload<CancelImportRequest>(link::CommandPayload(Json::array({"op-9"})));
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->operation_id, "op-9");

  // An empty selection reads; the request rules refuse it.
  EXPECT_TRUE(read(import_with([](Json& j) { j["selectedUnitIds"] = Json::array(); })).selected_unit_ids.empty());
}

// A parsed JSON object holds a key once, so a repeat can only be seen in the frame's text, which
// is passed along with the payload.
TEST(ImportPayloads, NameRepeatedInTheFrameIsRefusedEvenInsideExpected) {
  const std::string payload = valid_import().dump();
  const std::string repeated = "\"canonicalPath\":\"/srv/hf\",";
  std::string twice = payload;
  // Puts a second copy right before the first. The copy ends in a comma, so the text remains
  // well-formed JSON and only the repeated name is wrong.
  twice.insert(twice.find(repeated), repeated);
  const std::string frame = R"({"type":"cmd:import_model_folder","requestId":"r1","payload":)" + twice + "}";
  // The parsed payload given here is the valid one; the refusal can come from the frame text
  // alone.
  auto read = link::read_payload<ImportRequest>(
      link::CommandPayload(valid_import(), std::make_shared<const std::string>(frame)));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), "bad payload: duplicate field `canonicalPath`");
}

// Empty lists are written as [] rather than left out, and ids keep the order they were given in:
// "b" stays before "a".
TEST(ImportPayloads, RepliesWriteBothKeysInOrder) {
  EXPECT_EQ(Json(CleanedUnits{}).dump(), R"({"deletedUnitIds":[],"alreadyAbsentUnitIds":[]})");
  EXPECT_EQ(Json(CleanedUnits{{"b", "a"}, {"c"}}).dump(),
            R"({"deletedUnitIds":["b","a"],"alreadyAbsentUnitIds":["c"]})");
  EXPECT_EQ(Json(CancelImportResult{"op-1", false}).dump(), R"({"operationId":"op-1","stopped":false})");
}

}  // namespace
}  // namespace tlvn::import
