#pragma once
// Strict JSON reading for every file and message the node reads with a fixed
// shape: a key given twice, an unknown key (where a record refuses them), a
// missing required key or a value of the wrong type is an error that names
// the key or the value, in the wording operators and the controller already
// know ("missing field `image` at line 3 column 1").
//
// How to use it:
//
//   1. A plain document without duplicate keys at any level:
//        util::JsonResult<nlohmann::ordered_json> v = util::parse_json_strict(text);
//
//   2. A typed record: describe its keys once, then read each key's value by
//      its index. Fields that are absent keep what the object held before
//      (so put the defaults in the struct's initialisers).
//        struct Peer { std::string host; std::uint16_t port = 80; std::optional<std::string> note; };
//        constexpr util::JsonField kPeerFields[] = {{"host", true}, {"port"}, {"note"}};
//        constexpr util::JsonRecord kPeer{"struct Peer", kPeerFields, util::UnknownKeys::Deny};
//        util::JsonResult<void> read_json(util::JsonReader& r, Peer& p) {  // found by ADL
//          return r.record(kPeer, [&](std::size_t field, util::JsonReader& r) {
//            switch (field) {
//              case 0: return r.read(p.host);
//              case 1: return r.read(p.port);   // "invalid value: integer `70000`, expected u16"
//              default: return r.read(p.note);  // null or absent: nothing
//            }
//          });
//        }
//        util::JsonResult<Peer> peer = util::read_json_text<Peer>(text);   // errors carry line/column
//        util::JsonResult<Peer> same = util::read_json_value<Peer>(value); // errors without position
//
//      `read` knows bool, strings, integers (range-checked by width), double,
//      std::optional, std::vector, std::map<std::string, T> (a repeated map key
//      keeps its last value) and nlohmann JSON values (any value); every other
//      type is read by a `read_json(JsonReader&, T&)` found by ADL.
//      For internally tagged unions use `variant_tag` and then `record` with
//      the tag key named in the record; for untagged unions `mark`/`reset`;
//      for unit enums `unit_variant` (a name) or `unit_variant_or_map` (a
//      name, or a map of the name to null).
//
// The text is tokenised once (nlohmann-json's SAX parser) into a flat list of
// events; records are then read from that list, so errors can point at the key
// or value that caused them and lookahead (tags, untagged forms) costs nothing.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace tlvn::util {

struct JsonError {
  std::string message;
  // 1-based line and the number of bytes of that line read before the fault;
  // line 0 when the error came from an in-memory value.
  std::size_t line = 0;
  std::size_t column = 0;
  // The message, followed by " at line L column C" when the position is known.
  [[nodiscard]] std::string display() const;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

// Propagates the error of a JsonResult<void> (or any expected) expression.
#define TLVN_JSON_TRY(expr)                                          \
  do {                                                               \
    if (auto tlvn_json_r_ = (expr); !tlvn_json_r_)                   \
      return std::unexpected(std::move(tlvn_json_r_).error());       \
  } while (false)

struct JsonParseOptions {
  // Deepest nesting of arrays and objects accepted (the reader's recursion limit).
  std::size_t max_depth = 128;
};

// Parses text into a value, refusing a key given twice in any object
// ("duplicate field `k` at line L column C"), trailing characters and a
// leading byte-order mark.
[[nodiscard]] JsonResult<nlohmann::ordered_json> parse_json_strict(std::string_view text,
                                                                   const JsonParseOptions& options = {});
[[nodiscard]] JsonResult<nlohmann::json> parse_json_strict_unordered(std::string_view text,
                                                                     const JsonParseOptions& options = {});

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
[[nodiscard]] std::string json_expected_list(std::span<const std::string_view> names);

struct JsonField {
  std::string_view name;
  bool required = false;
  std::string_view alias = {};  // a second name accepted on reading
};

enum class UnknownKeys : std::uint8_t { Deny, Skip };

// How the array form of a record is read.
enum class ArrayForm : std::uint8_t {
  // Trailing values of optional fields may be left out.
  OptionalTail,
  // Every field's value is given, optional ones included (null for none).
  Complete,
  // As Complete, for a record that sits inside the value of an internally
  // tagged union (the union is buffered before its variant is read, so
  // surplus values are counted against the record's own length:
  // "invalid length 3, expected 2 elements in sequence").
  CompleteInTaggedValue,
};

struct JsonRecord {
  std::string_view expecting;  // "struct Manifest": used in type and length errors
  std::span<const JsonField> fields;  // in declaration order (also the array form's order), at most 64
  UnknownKeys unknown = UnknownKeys::Deny;
  std::string_view tag = {};  // key of an internally tagged union: skipped, and first in the array form
  bool accept_array = true;   // the array form: values of all fields in declaration order
  ArrayForm array_form = ArrayForm::OptionalTail;
};

struct JsonTaggedEnum {
  std::string_view expecting;  // "internally tagged enum SharedOrigin"
  std::string_view tag;        // "kind"
  std::span<const std::string_view> variants;
};

enum class JsonKind : std::uint8_t { Null, Bool, Integer, Float, String, Array, Object };

class JsonReader;

// The tokenised form of one document. A document parsed from text refers to
// that text for error positions: the text must outlive it.
class JsonDocument {
 public:
  [[nodiscard]] static JsonResult<JsonDocument> parse(std::string_view text, const JsonParseOptions& options = {});
  [[nodiscard]] static JsonDocument from_value(const nlohmann::ordered_json& value);
  [[nodiscard]] static JsonDocument from_value(const nlohmann::json& value);
  [[nodiscard]] JsonReader reader() const;

  enum class Ev : std::uint8_t { Null, Bool, NegInt, UInt, Float, String, Key, BeginObject, EndObject, BeginArray, EndArray };
  struct Event {
    Ev kind;
    bool boolean = false;
    std::uint32_t str_off = 0;  // String and Key: the text in strings_
    std::uint32_t str_len = 0;
    std::uint32_t end = 0;  // Begin*: index of the matching End* event
    std::size_t pos = 0;    // byte offset in the text just after the token
    union {
      std::int64_t i;
      std::uint64_t u;
      double f;
    } num{};
  };

 private:
  friend class JsonReader;
  friend struct JsonEventSink;
  template <class J>
  friend void flatten_json(JsonDocument& doc, const J& v);
  std::vector<Event> events_;
  std::string strings_;
  std::string_view text_;
  bool has_text_ = false;
};

// A cursor over a document's values. Every read consumes exactly one value.
class JsonReader {
 public:
  explicit JsonReader(const JsonDocument& doc) : doc_(&doc) {}

  template <class T>
  [[nodiscard]] JsonResult<void> read(T& out);

  [[nodiscard]] JsonResult<std::string> string();
  [[nodiscard]] JsonResult<bool> boolean();
  [[nodiscard]] JsonResult<double> f64();
  // A whole number within [0, max]; `expected` names the width ("u32").
  [[nodiscard]] JsonResult<std::uint64_t> unsigned_int(std::uint64_t max, std::string_view expected);
  [[nodiscard]] JsonResult<std::int64_t> signed_int(std::int64_t min, std::int64_t max, std::string_view expected);
  // Any value, rebuilt as a JSON value (a key given twice is refused).
  [[nodiscard]] JsonResult<nlohmann::ordered_json> any();
  [[nodiscard]] JsonResult<nlohmann::json> any_unordered();
  void skip();

  [[nodiscard]] JsonKind peek() const;
  [[nodiscard]] bool at_end() const { return i_ >= doc_->events_.size(); }
  // Consumes a null and returns true; otherwise consumes nothing.
  bool take_null();

  // Arrays: `element(JsonReader&) -> JsonResult<void>` once per element.
  template <class F>
  [[nodiscard]] JsonResult<void> seq(F&& element, std::string_view expected = "a sequence");
  // Objects as maps: `entry(std::string key, JsonReader&) -> JsonResult<void>` per key, in document order.
  template <class F>
  [[nodiscard]] JsonResult<void> map(F&& entry, std::string_view expected = "a map");
  // Records: `field(std::size_t index, JsonReader&) -> JsonResult<void>` for each key present.
  template <class F>
  [[nodiscard]] JsonResult<void> record(const JsonRecord& rec, F&& field);
  // The variant an internally tagged value names; consumes nothing.
  [[nodiscard]] JsonResult<std::size_t> variant_tag(const JsonTaggedEnum& e) const;
  // A string naming one of `variants` (a unit enum); `expecting` is used when it is no string.
  [[nodiscard]] JsonResult<std::size_t> unit_variant(std::span<const std::string_view> variants,
                                                     std::string_view expecting);
  // A unit enum given as its name, or as a map whose one key is the name and
  // whose value is null (the externally tagged form of a unit variant).
  [[nodiscard]] JsonResult<std::size_t> unit_variant_or_map(std::span<const std::string_view> variants);

  [[nodiscard]] std::size_t mark() const { return i_; }
  void reset(std::size_t mark) { i_ = mark; }

  // An error positioned at the value that was read last (or the next one when nothing was read yet).
  [[nodiscard]] JsonError error(std::string message) const;
  // An error positioned at the end of the next value (for a value refused as a whole).
  [[nodiscard]] JsonError error_at_value(std::string message) const;
  // "invalid type: <what the next value is>, expected <expected>", positioned at that value.
  [[nodiscard]] JsonError invalid_type(std::string_view expected) const;
  // How the next value is named in messages: null, boolean `true`, integer `5`,
  // floating point `1.5`, string "abc", sequence, map.
  [[nodiscard]] std::string describe_next() const;

 private:
  using Ev = JsonDocument::Ev;
  using Callback = JsonResult<void> (*)(void* ctx, JsonReader& r);
  using KeyCallback = JsonResult<void> (*)(void* ctx, std::string key, JsonReader& r);
  using FieldCallback = JsonResult<void> (*)(void* ctx, std::size_t field, JsonReader& r);

  JsonResult<void> seq_impl(std::string_view expected, void* ctx, Callback cb);
  JsonResult<void> map_impl(std::string_view expected, void* ctx, KeyCallback cb);
  JsonResult<void> record_impl(const JsonRecord& rec, void* ctx, FieldCallback cb);
  JsonResult<void> read_field_value(std::size_t field, void* ctx, FieldCallback cb);
  [[nodiscard]] std::size_t value_end(std::size_t i) const;
  [[nodiscard]] JsonError error_at(std::size_t event, std::string message) const;
  [[nodiscard]] JsonResult<std::size_t> variant_named(std::size_t at, std::span<const std::string_view> variants) const;
  [[nodiscard]] std::string_view str(const JsonDocument::Event& e) const {
    return {doc_->strings_.data() + e.str_off, e.str_len};
  }

  const JsonDocument* doc_;
  std::size_t i_ = 0;
};

inline JsonReader JsonDocument::reader() const { return JsonReader(*this); }

namespace json_detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}
}  // namespace json_detail

template <class T>
JsonResult<void> JsonReader::read(T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    auto r = boolean();
    if (!r) return std::unexpected(std::move(r).error());
    out = *r;
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto r = string();
    if (!r) return std::unexpected(std::move(r).error());
    out = std::move(*r);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    auto r = unsigned_int(std::numeric_limits<T>::max(), json_detail::int_name<T>());
    if (!r) return std::unexpected(std::move(r).error());
    out = static_cast<T>(*r);
  } else if constexpr (std::is_integral_v<T>) {
    auto r = signed_int(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), json_detail::int_name<T>());
    if (!r) return std::unexpected(std::move(r).error());
    out = static_cast<T>(*r);
  } else if constexpr (std::is_floating_point_v<T>) {
    auto r = f64();
    if (!r) return std::unexpected(std::move(r).error());
    out = static_cast<T>(*r);
  } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    auto r = any();
    if (!r) return std::unexpected(std::move(r).error());
    out = std::move(*r);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    auto r = any_unordered();
    if (!r) return std::unexpected(std::move(r).error());
    out = std::move(*r);
  } else if constexpr (json_detail::is_optional<T>::value) {
    if (take_null()) {
      out.reset();
      return {};
    }
    typename T::value_type v{};
    TLVN_JSON_TRY(read(v));
    out = std::move(v);
  } else if constexpr (json_detail::is_vector<T>::value) {
    T items;
    TLVN_JSON_TRY(seq([&](JsonReader& r) -> JsonResult<void> {
      typename T::value_type v{};
      TLVN_JSON_TRY(r.read(v));
      items.push_back(std::move(v));
      return {};
    }));
    out = std::move(items);
  } else if constexpr (json_detail::is_string_map<T>::value) {
    T items;
    TLVN_JSON_TRY(map([&](std::string key, JsonReader& r) -> JsonResult<void> {
      typename T::mapped_type v{};
      TLVN_JSON_TRY(r.read(v));
      items.insert_or_assign(std::move(key), std::move(v));
      return {};
    }));
    out = std::move(items);
  } else {
    return read_json(*this, out);
  }
  return {};
}

template <class F>
JsonResult<void> JsonReader::seq(F&& element, std::string_view expected) {
  return seq_impl(expected, &element, [](void* ctx, JsonReader& r) -> JsonResult<void> {
    return (*static_cast<std::remove_reference_t<F>*>(ctx))(r);
  });
}

template <class F>
JsonResult<void> JsonReader::map(F&& entry, std::string_view expected) {
  return map_impl(expected, &entry, [](void* ctx, std::string key, JsonReader& r) -> JsonResult<void> {
    return (*static_cast<std::remove_reference_t<F>*>(ctx))(std::move(key), r);
  });
}

template <class F>
JsonResult<void> JsonReader::record(const JsonRecord& rec, F&& field) {
  return record_impl(rec, &field, [](void* ctx, std::size_t index, JsonReader& r) -> JsonResult<void> {
    return (*static_cast<std::remove_reference_t<F>*>(ctx))(index, r);
  });
}

// A record whose fields each read into one member, in the record's field
// order: the common case of `record` without a switch. A member may also be
// a small adaptor object holding a reference (read by its own `read_json`),
// for a field read by other rules than its type's.
//   return util::read_record(r, kPeer, p.host, p.port, p.note);
template <class... Members>
[[nodiscard]] JsonResult<void> read_record(JsonReader& r, const JsonRecord& rec, Members&&... members) {
  return r.record(rec, [&]([[maybe_unused]] std::size_t field, [[maybe_unused]] JsonReader& fr) -> JsonResult<void> {
    [[maybe_unused]] std::size_t i = 0;
    JsonResult<void> out;
    ((i++ == field ? (void)(out = fr.read(members)) : (void)0), ...);
    return out;
  });
}

// A unit enum whose values are the indices of `texts`, read from its text.
template <class E>
  requires std::is_enum_v<E>
[[nodiscard]] JsonResult<void> read_unit_variant(JsonReader& r, std::span<const std::string_view> texts,
                                                 std::string_view expecting, E& out) {
  const auto v = r.unit_variant(texts, expecting);
  if (!v) return std::unexpected(v.error());
  out = static_cast<E>(*v);
  return {};
}

// Reads a whole text as T (default-constructed first, so absent fields keep their defaults).
template <class T>
[[nodiscard]] JsonResult<T> read_json_text(std::string_view text, const JsonParseOptions& options = {}) {
  auto doc = JsonDocument::parse(text, options);
  if (!doc) return std::unexpected(std::move(doc).error());
  JsonReader r = doc->reader();
  T out{};
  TLVN_JSON_TRY(r.read(out));
  return out;
}

// Reads an in-memory value as T by the same rules; errors carry no position.
template <class T, class J>
  requires(std::is_same_v<J, nlohmann::ordered_json> || std::is_same_v<J, nlohmann::json>)
[[nodiscard]] JsonResult<T> read_json_value(const J& value) {
  const JsonDocument doc = JsonDocument::from_value(value);
  JsonReader r = doc.reader();
  T out{};
  TLVN_JSON_TRY(r.read(out));
  return out;
}

}  // namespace tlvn::util
