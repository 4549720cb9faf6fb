/*
 * Checks a strict JSON reader through two sample types, a plain record and a tagged union, and
 * through an untyped parse. Each sample type pairs constexpr tables of names and rules with a
 * read_json overload; the reader matches keys against the table and calls back with a field index,
 * and the callback stores the value. Text input gives errors with line and column, while values
 * that are already parsed give the same wording without a position. Most expectations compare
 * whole messages, so wording, field order and column counting are all part of what is held fixed.
 */
#include "util/strict_json.hpp"

#include <gtest/gtest.h>

namespace tlvn::util {
namespace {

// The member initializers are the defaults: a key that is absent and not required leaves them as
// they are.
struct Peer {
  std::string host;
  std::uint16_t port = 80;
  std::optional<std::string> note;
  std::map<std::string, std::string> tags;
  std::vector<std::uint32_t> ids;
  double weight = 1.0;
};

// Order matters three ways: the position is the index passed to read_json, the place of the value
// in the array form, and the order of names in the unknown-field message. The flag marks a
// required key, and the third entry is a second accepted spelling, which errors still report as
// `ids`.
constexpr JsonField kPeerFields[] = {{"host", true}, {"port"}, {"note"}, {"tags"}, {"ids", false, "idList"}, {"weight"}};
constexpr JsonRecord kPeer{"struct Peer", kPeerFields, UnknownKeys::Deny};

JsonResult<void> read_json(JsonReader& r, Peer& p) {
  return r.record(kPeer, [&](std::size_t field, JsonReader& r) -> JsonResult<void> {
    // The case numbers must follow kPeerFields. A field appended there without its own case would
    // land in default and be read into weight.
    switch (field) {
      case 0: return r.read(p.host);
      case 1: return r.read(p.port);
      case 2: return r.read(p.note);
      case 3: return r.read(p.tags);
      case 4: return r.read(p.ids);
      default: return r.read(p.weight);
    }
  });
}

std::string text_error(std::string_view text) {
  auto r = read_json_text<Peer>(text);
  return r ? std::string("ok") : r.error().display();
}

TEST(StrictJson, RecordErrorsNameTheKeyAndWhereItStands) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"host":"a","Port":1})",
       "unknown field `Port`, expected one of `host`, `port`, `note`, `tags`, `ids`, `weight` at line 1 column 18"},
      {"{\n  \"port\": 1\n}", "missing field `host` at line 3 column 1"},
      {R"({"host":"a","host":"b"})", "duplicate field `host` at line 1 column 18"},
      {R"({"host":"a","ids":[1],"idList":[2]})", "duplicate field `ids` at line 1 column 30"},
      {R"({"host":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"host":"a","port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 24"},
      {R"({"host":"a","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 21"},
      {R"({"host":"a","port":8.0})", "invalid type: floating point `8.0`, expected u16 at line 1 column 22"},
      {R"({"host":"a","port":"8\"0"})", R"(invalid type: string "8\"0", expected u16 at line 1 column 25)"},
      {R"({"host":"a","tags":null})", "invalid type: null, expected a map at line 1 column 23"},
      {R"({"host":"a","ids":[1,true]})", "invalid type: boolean `true`, expected u32 at line 1 column 25"},
      {R"({"host":"a","weight":"x"})", R"(invalid type: string "x", expected f64 at line 1 column 24)"},
      {R"("peer")", R"(invalid type: string "peer", expected struct Peer at line 1 column 6)"},
      {R"([])", "invalid length 0, expected struct Peer with 6 elements at line 1 column 2"},
      {R"(["a",1,null,{},[],2,3])", "invalid length 7, expected fewer elements in array at line 1 column 22"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"host":"a")", "EOF while parsing an object at line 1 column 11"},
      {R"({"host":"a)", "EOF while parsing a string at line 1 column 10"},
      {R"({"host":"a"} x)", "trailing characters at line 1 column 14"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"({"host" "a"})", "expected `:` at line 1 column 9"},
      {R"({"host":"a" "port":1})", "expected `,` or `}` at line 1 column 13"},
      {R"({"ids":[1 2]})", "expected `,` or `]` at line 1 column 11"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"host":nul})", "expected value at line 1 column 12"},
      {"{\"host\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(text_error(text), want) << text;
}

TEST(StrictJson, RecordReadsDefaultsAliasesArraysAndLastMapValue) {
  // The repeated "b" sits inside a map, where the last value wins; a repeated record field is an
  // error instead. An integer is accepted for the double, and null leaves the optional empty.
  auto p = read_json_text<Peer>(R"({"tags":{"b":"1","a":"2","b":"3"},"host":"h","note":null,"idList":[4,5],"weight":2})");
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->host, "h");
  EXPECT_EQ(p->port, 80);
  EXPECT_FALSE(p->note);
  EXPECT_EQ(p->tags, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
  EXPECT_EQ(p->ids, (std::vector<std::uint32_t>{4, 5}));
  EXPECT_EQ(p->weight, 2.0);

  // Array elements fill fields by position, so 81 goes to port; the fields after the end keep
  // their defaults.
  auto short_form = read_json_text<Peer>(R"(["h",81])");
  ASSERT_TRUE(short_form) << short_form.error().display();
  EXPECT_EQ(short_form->port, 81);
  EXPECT_EQ(short_form->weight, 1.0);
}

TEST(StrictJson, ValuesReadByTheSameRulesWithoutPosition) {
  // ordered_json keeps insertion order, unlike the sorted plain json used below; both are accepted
  // as sources.
  nlohmann::ordered_json v = {{"host", "h"}, {"extra", 1}};
  auto r = read_json_value<Peer>(v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "unknown field `extra`, expected one of `host`, `port`, `note`, `tags`, `ids`, `weight`");
  nlohmann::json plain = {{"port", 2}};
  EXPECT_EQ(read_json_value<Peer>(plain).error().display(), "missing field `host`");
}

TEST(StrictJson, PlainParseRefusesDuplicateKeysAtAnyDepthAndDeepNesting) {
  auto dup = parse_json_strict("{\"a\": {\n \"x\": 1, \"x\": 2}}");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().display(), "duplicate field `x` at line 2 column 12");

  // The repeat of k57 comes after 100 distinct keys, so comparing only neighbouring keys or a
  // short run would not find it.
  std::string many = "{";
  for (int i = 0; i < 100; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  many += "\"k57\":0}";
  EXPECT_EQ(parse_json_strict(many).error().message, "duplicate field `k57`");

  // Having "b" before "a" in the dump shows that key order survives the parse.
  auto ok = parse_json_strict(R"({"b":1,"a":[true,null,"s",-2,1.5]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->dump(), R"({"b":1,"a":[true,null,"s",-2,1.5]})");

  // The two depths only bracket the limit: 100 levels must pass and 200 must fail.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_EQ(parse_json_strict(deep).error().message, "recursion limit exceeded");
  EXPECT_TRUE(parse_json_strict(std::string(100, '[') + std::string(100, ']')));
}

// kind holds an index into kShapeKinds, and just the member belonging to that variant is filled.
struct Shape {
  std::size_t kind = 0;
  std::string path;
  std::uint32_t sides = 0;
};
constexpr std::string_view kShapeKinds[] = {"path", "poly"};
constexpr JsonTaggedEnum kShapeEnum{"internally tagged enum Shape", "kind", kShapeKinds};
constexpr JsonField kPathFields[] = {{"path", true}};
constexpr JsonField kPolyFields[] = {{"sides", true}};
// The last argument names the tag key, so "kind" is not reported as unknown even under Deny. The
// two records differ in their unknown-key rule so that both are exercised.
constexpr JsonRecord kPathRecord{"struct variant Shape::Path", kPathFields, UnknownKeys::Deny, "kind"};
constexpr JsonRecord kPolyRecord{"struct variant Shape::Poly", kPolyFields, UnknownKeys::Skip, "kind"};

JsonResult<void> read_json(JsonReader& r, Shape& s) {
  // The tag has to be known before a record can be chosen, yet it may come last in the object. The
  // record read afterwards still sees the fields that stood before it.
  auto tag = r.variant_tag(kShapeEnum);
  if (!tag) return std::unexpected(tag.error());
  s.kind = *tag;
  // Each variant has a single field, so the index is not needed.
  if (*tag == 0) return r.record(kPathRecord, [&](std::size_t, JsonReader& r) { return r.read(s.path); });
  return r.record(kPolyRecord, [&](std::size_t, JsonReader& r) { return r.read(s.sides); });
}

TEST(StrictJson, TaggedUnionsPickTheirVariantByTag) {
  // "path" is unknown to the poly variant, whose record skips such keys; the path variant would
  // refuse them.
  auto poly = read_json_text<Shape>(R"({"sides":3,"path":"ignored","kind":"poly"})");
  ASSERT_TRUE(poly) << poly.error().display();
  EXPECT_EQ(poly->kind, 1u);
  EXPECT_EQ(poly->sides, 3u);
  auto path = read_json_text<Shape>(R"(["path","/x"])");
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(path->path, "/x");

  // Both errors fall on column 13 for different reasons: here it is the closing brace, where the
  // tag is known to be absent, and in the next case the closing quote of "smb".
  EXPECT_EQ(read_json_text<Shape>(R"({"path":"/x"})").error().display(), "missing field `kind` at line 1 column 13");
  EXPECT_EQ(read_json_text<Shape>(R"({"kind":"smb"})").error().display(),
            "unknown variant `smb`, expected `path` or `poly` at line 1 column 13");
  EXPECT_EQ(read_json_text<Shape>(R"({"kind":1})").error().message,
            "invalid type: integer `1`, expected variant identifier");
  EXPECT_EQ(read_json_text<Shape>(R"({"kind":"path"})").error().message, "missing field `path`");
  EXPECT_EQ(read_json_text<Shape>(R"({"kind":"path","x":1})").error().message,
            "unknown field `x`, expected `path`");
  // A scalar fails while the tag is being looked for, so the message names the enum and not one of
  // its variants.
  EXPECT_EQ(read_json_text<Shape>("7").error().message, "invalid type: integer `7`, expected internally tagged enum Shape");
  // Counts in the array form are of the values after the tag.
  EXPECT_EQ(read_json_text<Shape>(R"(["poly"])").error().message,
            "invalid length 0, expected struct variant Shape::Poly with 1 element");
}

}  // namespace
}  // namespace tlvn::util
