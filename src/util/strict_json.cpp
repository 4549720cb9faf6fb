/*
 * Turns JSON text or an nlohmann value into a flat list of events, then lets a cursor read typed
 * values from that list. JsonDocument::parse drives nlohmann's SAX parser through JsonEventSink,
 * while from_value writes the same layout with flatten_json. A begin event stores the index of its
 * end event, so a JsonReader can step over a whole value at once. Strings lie in one shared buffer
 * that events refer to by offset and length. The string, boolean and number readers leave the
 * cursor in place when they refuse, so the message describes the offending value.
 */
#include "util/strict_json.hpp"

#include "util/text.hpp"

#include <charconv>
#include <cmath>
#include <functional>
#include <iterator>
#include <unordered_set>

namespace tlvn::util {

using Ev = JsonDocument::Ev;
using Event = JsonDocument::Event;

namespace {

// Events keep string offsets and end indices in 32 bits, so the sink refuses a document before
// either list outgrows them.
constexpr std::size_t kMaxIndex = std::numeric_limits<std::uint32_t>::max();

// Lines count from 1. The column is the number of bytes between the last newline and the offset,
// so it is 0 right after a newline.
struct LineColumn {
  std::size_t line = 1;
  std::size_t column = 0;
};

LineColumn line_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  LineColumn lc;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++lc.line;
      line_start = i + 1;
    }
  }
  lc.column = offset - line_start;
  return lc;
}

// An input iterator whose position lives outside it, so the SAX handler can
// see how far the lexer has read when an event fires.
class TrackedIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackedIterator() = default;
  // The moving iterator: every copy the parser makes shares the one position behind `head`.
  explicit TrackedIterator(const char** head) : head_(head) {}
  // The end marker, with a position of its own. It must not be advanced, as it has no head to
  // move.
  explicit TrackedIterator(const char* fixed) : fixed_(fixed) {}

  reference operator*() const { return *where(); }
  TrackedIterator& operator++() {
    ++*head_;
    return *this;
  }
  TrackedIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  // Compares places in the text, so the moving iterator equals the end marker once the shared head
  // reaches the end.
  friend bool operator==(const TrackedIterator& a, const TrackedIterator& b) { return a.where() == b.where(); }

 private:
  [[nodiscard]] const char* where() const { return head_ != nullptr ? *head_ : fixed_; }
  const char** head_ = nullptr;
  const char* fixed_ = nullptr;
};

// The characters a JSON number can hold; push_number uses this to tell whether the last byte read
// still belongs to the number.
bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // Fixed notation writes out all the zeros: the largest double takes 309 digits and the smallest
  // ones somewhat over 320 characters, so 400 is enough and the result needs no error check.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  // Keeps a whole float distinct from an integer in messages: 1e3 gives "1000" and then "1000.0".
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// A parse failure in the wording the rest of the node's messages use;
// nlohmann's own detail where no such wording exists.
std::string parse_error_text(std::string_view what) {
  std::string_view detail = what;
  // nlohmann puts its exception id and "parse error at line L, column C: " first; the detail
  // starts after that colon. Without such a prefix the whole text is searched.
  if (const auto col = what.find("column "); col != std::string_view::npos) {
    if (const auto colon = what.find(": ", col); colon != std::string_view::npos) detail = what.substr(colon + 2);
  }
  auto has = [&](std::string_view s) { return detail.find(s) != std::string_view::npos; };
  // Tested first because a malformed token after the document carries both this text and "; last
  // read:". The leading "; " keeps "unexpected end of input" from matching.
  if (has("; expected end of input")) return "trailing characters";
  if (has("; last read:")) {  // the lexer refused a token
    if (has("missing closing quote")) return "EOF while parsing a string";
    if (has("invalid literal")) return has("parsing object key") ? "key must be a string" : "expected value";
    if (has("control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
    if (has("invalid number")) return "invalid number";
    // Keeps what lies between the context and the token read: "syntax error while parsing value -
    // invalid string: ill-formed UTF-8 byte; last read: ..." becomes "invalid string: ill-formed
    // UTF-8 byte".
    auto dash = detail.find(" - ");
    auto end = detail.find("; last read:");
    return std::string(dash == std::string_view::npos ? detail.substr(0, end) : detail.substr(dash + 3, end - dash - 3));
  }
  if (has("unexpected end of input")) {
    if (has("parsing object")) return "EOF while parsing an object";
    if (has("parsing array")) return "EOF while parsing a list";
    return "EOF while parsing a value";
  }
  // "parsing object" is also the start of the key and separator contexts, so the longer ones must
  // be tested before it.
  if (has("parsing object key")) return "key must be a string";
  if (has("parsing object separator")) return "expected `:`";
  if (has("parsing object")) return "expected `,` or `}`";
  if (has("parsing array")) return "expected `,` or `]`";
  return "expected value";
}

}  // namespace

std::string JsonError::display() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// One name gives "`a`", two give "`a` or `b`", and three give "one of `a`, `b`, `c`". An empty
// list gives an empty string, so callers word that case themselves.
std::string json_expected_list(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() >= 3) out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " or " : ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

// ---------------------------------------------------------------------------
// Tokenising

struct JsonEventSink {
  using number_integer_t = std::int64_t;
  using number_unsigned_t = std::uint64_t;
  using number_float_t = double;
  using string_t = std::string;
  using binary_t = nlohmann::json::binary_t;

  JsonDocument& doc;
  const char* begin;
  // Points at the cursor that parse shares with the TrackedIterator, so it moves while the lexer
  // reads.
  const char* const* head;
  std::size_t max_depth;
  // Indices of the begin events still waiting for their end, innermost last; its size is the
  // current depth.
  std::vector<std::uint32_t> open{};
  std::optional<JsonError> error{};

  [[nodiscard]] std::size_t pos() const { return static_cast<std::size_t>(*head - begin); }

  // Records the error with its place and returns false, the value that makes nlohmann stop
  // parsing, so handlers can return its result directly.
  bool fail(std::string message, std::size_t at) {
    const auto lc = line_column(doc.text_, at);
    error = JsonError{std::move(message), lc.line, lc.column};
    return false;
  }
  bool push(Event e) {
    if (doc.events_.size() >= kMaxIndex) return fail("document too large", pos());
    // A position of 0 means not set: the event then gets the lexer's current place, just past its
    // token. Only push_number sets one beforehand.
    e.pos = e.pos != 0 ? e.pos : pos();
    doc.events_.push_back(e);
    return true;
  }
  bool push_number(Event e) {
    // The lexer reads one character past a number before it hands it over.
    std::size_t p = pos();
    // In "[12,3]" the lexer has also read the comma when 12 arrives: pos() is 4, byte 3 is no
    // number character, so 3 is stored. For a bare "12" the input ended without an extra byte, and
    // 2 stays as it is.
    if (p > 0 && !is_number_char(begin[p - 1])) --p;
    e.pos = p;
    return push(e);
  }
  bool push_string(Ev kind, std::string& s) {
    // Checked before the casts below, which would otherwise cut the offset or length to 32 bits.
    if (doc.strings_.size() + s.size() >= kMaxIndex) return fail("document too large", pos());
    Event e{kind};
    e.str_off = static_cast<std::uint32_t>(doc.strings_.size());
    e.str_len = static_cast<std::uint32_t>(s.size());
    doc.strings_.append(s);
    return push(e);
  }
  bool start(Ev kind) {
    // Counts containers already open: with max_depth 2, the third "[" of "[[[" is refused. This
    // also bounds the recursion of build over a parsed document.
    if (open.size() >= max_depth) return fail("recursion limit exceeded", pos());
    // Taken before push, so it is the index the begin event is about to get.
    open.push_back(static_cast<std::uint32_t>(doc.events_.size()));
    return push(Event{kind});
  }
  bool finish(Ev kind) {
    const auto at = open.back();
    open.pop_back();
    // Links the begin event to its end event, which the next push places at this index: "[1]"
    // gives begin 0, number 1, end 2, and the begin event's end is 2.
    doc.events_[at].end = static_cast<std::uint32_t>(doc.events_.size());
    return push(Event{kind});
  }

  bool null() { return push(Event{Ev::Null}); }
  bool boolean(bool b) {
    Event e{Ev::Bool};
    e.boolean = b;
    return push(e);
  }
  bool number_integer(std::int64_t v) {
    // NegInt holds only numbers below zero, a rule the integer readers rely on. "-0" arrives here
    // as 0 and so is stored as UInt.
    Event e{v < 0 ? Ev::NegInt : Ev::UInt};
    if (v < 0) e.num.i = v;
    else e.num.u = static_cast<std::uint64_t>(v);
    return push_number(e);
  }
  bool number_unsigned(std::uint64_t v) {
    Event e{Ev::UInt};
    e.num.u = v;
    return push_number(e);
  }
  // nlohmann also sends integers that do not fit 64 bits here, already turned into a double.
  bool number_float(double v, const std::string& /*text*/) {
    Event e{Ev::Float};
    e.num.f = v;
    return push_number(e);
  }
  bool string(std::string& s) { return push_string(Ev::String, s); }
  bool binary(binary_t& /*b*/) { return fail("binary values are not JSON", pos()); }
  bool key(std::string& s) { return push_string(Ev::Key, s); }
  bool start_object(std::size_t /*n*/) { return start(Ev::BeginObject); }
  bool end_object() { return finish(Ev::EndObject); }
  bool start_array(std::size_t /*n*/) { return start(Ev::BeginArray); }
  bool end_array() { return finish(Ev::EndArray); }
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::json::exception& ex) {
    // `position` counts characters the lexer consumed, end of input included.
    // A well-formed token in the wrong place is reported where it begins; a
    // malformed one where the lexer gave up.
    const std::string_view what = ex.what();
    if ((what.find("unexpected string literal") != std::string_view::npos ||
         what.find("unexpected number literal") != std::string_view::npos) &&
        !last_token.empty() && position >= last_token.size()) {
      // Moves from the token's last character to its first: in {"a" "b" the second string ends at
      // position 8 and is 3 long, so 8 - 2 = 6, the column of its opening quote.
      position -= last_token.size() - 1;
    }
    // The end of input counts as a character consumed, which could put the position one past the
    // text.
    return fail(parse_error_text(what), std::min(position, doc.text_.size()));
  }
};

JsonResult<JsonDocument> JsonDocument::parse(std::string_view text, const JsonParseOptions& options) {
  JsonDocument doc;
  doc.text_ = text;
  doc.has_text_ = true;
  // A first guess of one event per four bytes, capped at 65536 so that a large text does not
  // reserve a large block up front; 100 bytes reserve 29.
  doc.events_.reserve(std::min<std::size_t>(text.size() / 4 + 4, 1 << 16));
  // The reader this format follows does not skip a byte-order mark; nlohmann would.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(JsonError{"expected value", 1, 1});
  const char* head = text.data();
  JsonEventSink sink{doc, text.data(), &head, options.max_depth};
  bool ok = false;
  try {
    // By default sax_parse is strict: it also refuses anything but whitespace after the first
    // value, so a parsed document holds exactly one.
    ok = nlohmann::json::sax_parse(TrackedIterator(&head), TrackedIterator(text.data() + text.size()), &sink);
  } catch (const std::exception& e) {  // the parser reports through the sink; this is a last net
    if (!sink.error) sink.fail(e.what(), sink.pos());
  }
  if (!ok) {
    // Covers a parser that stopped without reporting, so that the dereference below has an error
    // to take.
    if (!sink.error) sink.fail("EOF while parsing a value", text.size());
    return std::unexpected(std::move(*sink.error));
  }
  return doc;
}

// Appends a value, depth first, in the layout JsonEventSink produces, so one JsonReader serves
// both sources. Events get no text position, and errors on such a document carry no line.
template <class J>
void flatten_json(JsonDocument& doc, const J& v) {
  auto push = [&](Event e) { doc.events_.push_back(e); };
  auto push_string = [&](Ev kind, const std::string& s) {
    Event e{kind};
    e.str_off = static_cast<std::uint32_t>(doc.strings_.size());
    e.str_len = static_cast<std::uint32_t>(s.size());
    doc.strings_.append(s);
    push(e);
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      push(Event{Ev::Null});
      return;
    case nlohmann::json::value_t::boolean: {
      Event e{Ev::Bool};
      e.boolean = v.template get<bool>();
      push(e);
      return;
    }
    case nlohmann::json::value_t::number_integer: {
      const auto n = v.template get<std::int64_t>();
      // nlohmann may hold a non-negative number as a signed integer; it is stored as UInt here, as
      // the sink does, so that NegInt stays below zero.
      Event e{n < 0 ? Ev::NegInt : Ev::UInt};
      if (n < 0) e.num.i = n;
      else e.num.u = static_cast<std::uint64_t>(n);
      push(e);
      return;
    }
    case nlohmann::json::value_t::number_unsigned: {
      Event e{Ev::UInt};
      e.num.u = v.template get<std::uint64_t>();
      push(e);
      return;
    }
    case nlohmann::json::value_t::number_float: {
      Event e{Ev::Float};
      e.num.f = v.template get<double>();
      push(e);
      return;
    }
    case nlohmann::json::value_t::string:
      push_string(Ev::String, v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::binary:
      push(Event{Ev::Null});
      return;
    case nlohmann::json::value_t::array: {
      // Keeps an index rather than a reference, because the nested calls grow events_ and may move
      // its storage.
      const auto at = doc.events_.size();
      push(Event{Ev::BeginArray});
      for (const auto& item : v) flatten_json(doc, item);
      doc.events_[at].end = static_cast<std::uint32_t>(doc.events_.size());
      push(Event{Ev::EndArray});
      return;
    }
    case nlohmann::json::value_t::object: {
      const auto at = doc.events_.size();
      push(Event{Ev::BeginObject});
      // Members come in the container's own order: as inserted for ordered_json, sorted by key for
      // json.
      for (auto it = v.begin(); it != v.end(); ++it) {
        push_string(Ev::Key, it.key());
        flatten_json(doc, it.value());
      }
      doc.events_[at].end = static_cast<std::uint32_t>(doc.events_.size());
      push(Event{Ev::EndObject});
      return;
    }
  }
}

JsonDocument JsonDocument::from_value(const nlohmann::ordered_json& value) {
  JsonDocument doc;
  flatten_json(doc, value);
  return doc;
}

JsonDocument JsonDocument::from_value(const nlohmann::json& value) {
  JsonDocument doc;
  flatten_json(doc, value);
  return doc;
}

// ---------------------------------------------------------------------------
// Reading

std::size_t JsonReader::value_end(std::size_t i) const {
  const auto& e = doc_->events_[i];
  // A container ends one past its end event, anything else takes one event. In "[1]" the value at
  // 0 ends at 3 and the one at 1 ends at 2.
  return (e.kind == Ev::BeginObject || e.kind == Ev::BeginArray) ? e.end + 1 : i + 1;
}

JsonError JsonReader::error_at(std::size_t event, std::string message) const {
  JsonError err{std::move(message)};
  if (doc_->has_text_ && !doc_->events_.empty()) {
    // A cursor past the last event is reported at the last event.
    event = std::min(event, doc_->events_.size() - 1);
    // An event's position lies just past its token, so the column is that of the token's last
    // byte, such as a closing quote or bracket.
    const auto lc = line_column(doc_->text_, doc_->events_[event].pos);
    err.line = lc.line;
    err.column = lc.column;
  }
  return err;
}

// Reports at the event before the cursor, the last one consumed, or at the first event if nothing
// was read yet.
JsonError JsonReader::error(std::string message) const { return error_at(i_ > 0 ? i_ - 1 : 0, std::move(message)); }

JsonError JsonReader::error_at_value(std::string message) const {
  if (at_end()) return error(std::move(message));
  // Points at the end of the whole value under the cursor: for an object or array, its closing
  // bracket.
  return error_at(value_end(i_) - 1, std::move(message));
}

std::string JsonReader::describe_next() const {
  if (at_end()) return "end of input";
  const auto& e = doc_->events_[i_];
  switch (e.kind) {
    case Ev::Null: return "null";
    case Ev::Bool: return e.boolean ? "boolean `true`" : "boolean `false`";
    case Ev::NegInt: return "integer `" + std::to_string(e.num.i) + "`";
    case Ev::UInt: return "integer `" + std::to_string(e.num.u) + "`";
    case Ev::Float: return "floating point `" + format_float(e.num.f) + "`";
    case Ev::String: return "string " + debug_quoted(str(e));
    case Ev::BeginArray: return "sequence";
    case Ev::BeginObject: return "map";
    // Key and end events are not values. A reader standing on one has run out of values in its
    // container.
    default: return "end of input";
  }
}

// Describes the value under the cursor, so it must be called before moving past it: "invalid type:
// integer `5`, expected a boolean".
JsonError JsonReader::invalid_type(std::string_view expected) const {
  return error_at(i_, "invalid type: " + describe_next() + ", expected " + std::string(expected));
}

JsonKind JsonReader::peek() const {
  // The end of the document looks like a null here; take_null tells the two apart.
  if (at_end()) return JsonKind::Null;
  switch (doc_->events_[i_].kind) {
    case Ev::Bool: return JsonKind::Bool;
    case Ev::NegInt:
    case Ev::UInt: return JsonKind::Integer;
    case Ev::Float: return JsonKind::Float;
    case Ev::String: return JsonKind::String;
    case Ev::BeginArray: return JsonKind::Array;
    case Ev::BeginObject: return JsonKind::Object;
    default: return JsonKind::Null;
  }
}

// Moves on only if there was a null, so a caller can try this first and read the real value
// otherwise.
bool JsonReader::take_null() {
  if (at_end() || doc_->events_[i_].kind != Ev::Null) return false;
  ++i_;
  return true;
}

void JsonReader::skip() {
  if (!at_end()) i_ = value_end(i_);
}

JsonResult<std::string> JsonReader::string() {
  if (at_end() || doc_->events_[i_].kind != Ev::String) return std::unexpected(invalid_type("a string"));
  return std::string(str(doc_->events_[i_++]));
}

JsonResult<bool> JsonReader::boolean() {
  if (at_end() || doc_->events_[i_].kind != Ev::Bool) return std::unexpected(invalid_type("a boolean"));
  return doc_->events_[i_++].boolean;
}

// Accepts integers as well as floats. Those beyond 2^53 may be rounded to the nearest double.
JsonResult<double> JsonReader::f64() {
  if (at_end()) return std::unexpected(invalid_type("f64"));
  const auto& e = doc_->events_[i_];
  switch (e.kind) {
    case Ev::NegInt: ++i_; return static_cast<double>(e.num.i);
    case Ev::UInt: ++i_; return static_cast<double>(e.num.u);
    case Ev::Float: ++i_; return e.num.f;
    default: return std::unexpected(invalid_type("f64"));
  }
}

JsonResult<std::uint64_t> JsonReader::unsigned_int(std::uint64_t max, std::string_view expected) {
  if (at_end()) return std::unexpected(invalid_type(expected));
  const auto& e = doc_->events_[i_];
  if (e.kind == Ev::UInt && e.num.u <= max) {
    ++i_;
    return e.num.u;
  }
  // An integer outside the range is an invalid value, while any other kind is an invalid type:
  // with a max of 255, 300 gets the first message and "300" in quotes the second.
  if (e.kind == Ev::UInt || e.kind == Ev::NegInt) {
    return std::unexpected(error_at(i_, "invalid value: " + describe_next() + ", expected " + std::string(expected)));
  }
  return std::unexpected(invalid_type(expected));
}

JsonResult<std::int64_t> JsonReader::signed_int(std::int64_t min, std::int64_t max, std::string_view expected) {
  if (at_end()) return std::unexpected(invalid_type(expected));
  const auto& e = doc_->events_[i_];
  // NegInt is below zero and UInt is not, so `min` is compared only with the former and `max` only
  // with the latter. The range must therefore contain 0.
  if (e.kind == Ev::NegInt && e.num.i >= min) {
    ++i_;
    return e.num.i;
  }
  if (e.kind == Ev::UInt && e.num.u <= static_cast<std::uint64_t>(max)) {
    ++i_;
    return static_cast<std::int64_t>(e.num.u);
  }
  if (e.kind == Ev::UInt || e.kind == Ev::NegInt) {
    return std::unexpected(error_at(i_, "invalid value: " + describe_next() + ", expected " + std::string(expected)));
  }
  return std::unexpected(invalid_type(expected));
}

namespace {

// Object keys seen so far, for refusing a repeated one without quadratic cost.
class KeySet {
 public:
  // Returns false for a key seen before. Up to 16 keys are searched in a list; the 17th copies
  // them all into the hash set, which alone is used from then on. The views must outlive the set,
  // which holds in build because the document's strings do not change there.
  bool insert(std::string_view k) {
    if (!set_.empty()) return set_.insert(k).second;
    for (const auto& s : small_) {
      if (s == k) return false;
    }
    small_.push_back(k);
    if (small_.size() > 16) set_.insert(small_.begin(), small_.end());
    return true;
  }

 private:
  std::vector<std::string_view> small_;
  std::unordered_set<std::string_view> set_;
};

template <class J>
void object_append(J& obj, std::string_view key, J&& value) {
  // ordered_json keeps its members in a class derived from a vector, json in a std::map, hence the
  // two ways of adding. The caller must have refused duplicates, since the vector would keep both.
  auto& members = obj.template get_ref<typename J::object_t&>();
  if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
    // Appending to the ordered map's vector directly: its own emplace searches
    // linearly, and duplicates were already refused.
    auto& vec = static_cast<std::vector<std::pair<const std::string, J>>&>(members);
    vec.emplace_back(std::string(key), std::move(value));
  } else {
    members.emplace(std::string(key), std::move(value));
  }
}

}  // namespace

namespace {

// Builds the value that starts at event `i` and, on success, leaves `i` just past it. The
// recursion shares this one index, so each nested call hands the next item to its caller. An error
// in a nested value is returned unchanged and the partly built container is dropped.
template <class J>
JsonResult<J> build(const std::vector<Event>& events, const std::string& strings, std::size_t& i,
                    const std::function<JsonError(std::size_t, std::string)>& error_at) {
  const Event& e = events[i];
  auto s = [&](const Event& ev) { return std::string(strings.data() + ev.str_off, ev.str_len); };
  switch (e.kind) {
    case Ev::Null: ++i; return J(nullptr);
    case Ev::Bool: ++i; return J(e.boolean);
    case Ev::NegInt: ++i; return J(e.num.i);
    case Ev::UInt: ++i; return J(e.num.u);
    case Ev::Float: ++i; return J(e.num.f);
    case Ev::String: ++i; return J(s(e));
    case Ev::BeginArray: {
      J arr = J::array();
      const std::size_t end = e.end;
      ++i;
      while (i < end) {
        auto item = build<J>(events, strings, i, error_at);
        if (!item) return item;
        arr.push_back(std::move(*item));
      }
      i = end + 1;
      return arr;
    }
    case Ev::BeginObject: {
      J obj = J::object();
      const std::size_t end = e.end;
      ++i;
      KeySet seen;
      while (i < end) {
        const std::size_t key_at = i;
        // Inside an object the events alternate between a key and a complete value, so `i` is on a
        // key at the top of each round.
        const std::string_view key(strings.data() + events[i].str_off, events[i].str_len);
        if (!seen.insert(key)) return std::unexpected(error_at(key_at, "duplicate field `" + std::string(key) + "`"));
        ++i;
        auto value = build<J>(events, strings, i, error_at);
        if (!value) return value;
        object_append(obj, key, std::move(*value));
      }
      i = end + 1;
      return obj;
    }
    default: ++i; return J(nullptr);
  }
}

}  // namespace

JsonResult<nlohmann::ordered_json> JsonReader::any() {
  if (at_end()) return std::unexpected(invalid_type("any valid JSON value"));
  // The cursor itself is passed as the index, so it ends up just past the value read.
  return build<nlohmann::ordered_json>(doc_->events_, doc_->strings_, i_,
                                       [this](std::size_t at, std::string m) { return error_at(at, std::move(m)); });
}

JsonResult<nlohmann::json> JsonReader::any_unordered() {
  if (at_end()) return std::unexpected(invalid_type("any valid JSON value"));
  return build<nlohmann::json>(doc_->events_, doc_->strings_, i_,
                               [this](std::size_t at, std::string m) { return error_at(at, std::move(m)); });
}

JsonResult<void> JsonReader::seq_impl(std::string_view expected, void* ctx, Callback cb) {
  if (at_end() || doc_->events_[i_].kind != Ev::BeginArray) return std::unexpected(invalid_type(expected));
  const std::size_t end = doc_->events_[i_].end;
  ++i_;
  while (i_ < end) {
    // Noted before the callback runs, so the callback may read all, part or none of the item and
    // the next round still starts at the right event.
    const std::size_t stop = value_end(i_);
    TLVN_JSON_TRY(cb(ctx, *this));
    i_ = stop;
  }
  i_ = end + 1;
  return {};
}

// Hands over each key with the cursor on its value. Unlike build and record_impl it does not
// refuse a repeated key; the callback gets both.
JsonResult<void> JsonReader::map_impl(std::string_view expected, void* ctx, KeyCallback cb) {
  if (at_end() || doc_->events_[i_].kind != Ev::BeginObject) return std::unexpected(invalid_type(expected));
  const std::size_t end = doc_->events_[i_].end;
  ++i_;
  while (i_ < end) {
    std::string key(str(doc_->events_[i_]));
    ++i_;
    const std::size_t stop = value_end(i_);
    TLVN_JSON_TRY(cb(ctx, std::move(key), *this));
    i_ = stop;
  }
  i_ = end + 1;
  return {};
}

JsonResult<void> JsonReader::read_field_value(std::size_t field, void* ctx, FieldCallback cb) {
  // The field reader may stop anywhere inside its value; the next key starts after it.
  const std::size_t stop = value_end(i_);
  TLVN_JSON_TRY(cb(ctx, field, *this));
  i_ = stop;
  return {};
}

JsonResult<void> JsonReader::record_impl(const JsonRecord& rec, void* ctx, FieldCallback cb) {
  const auto& fields = rec.fields;
  const auto n = fields.size();
  if (at_end()) return std::unexpected(invalid_type(rec.expecting));
  const Event& head = doc_->events_[i_];

  if (head.kind == Ev::BeginObject) {
    const std::size_t end = head.end;
    ++i_;
    // One bit per field, so a record may have at most 64 fields.
    std::uint64_t seen = 0;
    while (i_ < end) {
      const std::size_t key_at = i_;
      const std::string_view key = str(doc_->events_[i_]);
      ++i_;
      std::size_t f = 0;
      while (f < n && fields[f].name != key && (fields[f].alias.empty() || fields[f].alias != key)) ++f;
      if (f == n) {
        // The tag of a tagged enum is let through even when unknown keys are denied: it names the
        // variant and is not among the fields.
        if (rec.unknown == UnknownKeys::Deny && (rec.tag.empty() || key != rec.tag)) {
          std::vector<std::string_view> names;
          names.reserve(n);
          for (const auto& fd : fields) names.push_back(fd.name);
          return std::unexpected(error_at(key_at, "unknown field `" + std::string(key) + "`, " +
                                                      (names.empty() ? std::string("there are no fields")
                                                                     : "expected " + json_expected_list(names))));
        }
        skip();
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << f;
      // A name and its alias share one bit, so giving both is also a duplicate.
      if ((seen & bit) != 0) {
        return std::unexpected(error_at(key_at, "duplicate field `" + std::string(fields[f].name) + "`"));
      }
      seen |= bit;
      TLVN_JSON_TRY(read_field_value(f, ctx, cb));
    }
    i_ = end + 1;
    for (std::size_t f = 0; f < n; ++f) {
      if (fields[f].required && (seen & (std::uint64_t{1} << f)) == 0) {
        // Known only once all keys are read, so it is reported at the closing brace.
        return std::unexpected(error_at(end, "missing field `" + std::string(fields[f].name) + "`"));
      }
    }
    return {};
  }

  if (head.kind == Ev::BeginArray && rec.accept_array) {
    const std::size_t end = head.end;
    ++i_;
    // The tag's value leads the array; the counts in messages are of the
    // values after it, as the variant's length text counts them.
    std::size_t given = 0;
    if (!rec.tag.empty() && i_ < end) skip();
    for (std::size_t f = 0; f < n; ++f) {
      if (i_ >= end) {
        // A short array passes only with OptionalTail and if no field left is required. With three
        // fields and two values, other forms report "invalid length 2, ... with 3 elements".
        if (fields[f].required || rec.array_form != ArrayForm::OptionalTail) {
          return std::unexpected(error_at(end, "invalid length " + std::to_string(given) + ", expected " +
                                                   std::string(rec.expecting) + " with " + std::to_string(n) +
                                                   (n == 1 ? " element" : " elements")));
        }
        // Goes on through the remaining fields, as a later one may still be required.
        continue;
      }
      TLVN_JSON_TRY(read_field_value(f, ctx, cb));
      ++given;
    }
    if (i_ < end) {
      // Counts the surplus so the message gives the full length: two fields and four values report
      // 4. Both forms below refuse; only the wording differs.
      while (i_ < end) {
        skip();
        ++given;
      }
      if (rec.array_form == ArrayForm::CompleteInTaggedValue) {
        return std::unexpected(error_at(end, "invalid length " + std::to_string(given) + ", expected " +
                                                 std::to_string(n) +
                                                 (n == 1 ? " element in sequence" : " elements in sequence")));
      }
      return std::unexpected(
          error_at(end, "invalid length " + std::to_string(given) + ", expected fewer elements in array"));
    }
    i_ = end + 1;
    return {};
  }

  return std::unexpected(invalid_type(rec.expecting));
}

// Finds which variant a tagged value names without moving the cursor, so the caller can then read
// the same value from its start, for example as a record.
JsonResult<std::size_t> JsonReader::variant_tag(const JsonTaggedEnum& en) const {
  auto lookup = [&](std::size_t at) -> JsonResult<std::size_t> {
    const Event& e = doc_->events_[at];
    if (e.kind != Ev::String) {
      // A second reader placed on the tag's value, so the message describes that value and not the
      // whole enum.
      JsonReader probe(*doc_);
      probe.i_ = at;
      return std::unexpected(probe.invalid_type("variant identifier"));
    }
    return variant_named(at, en.variants);
  };
  if (at_end()) return std::unexpected(invalid_type(en.expecting));
  const Event& head = doc_->events_[i_];
  if (head.kind == Ev::BeginObject) {
    std::optional<std::size_t> value_at;
    // Steps from key to key, jumping over each value, so a tag of the same name inside a nested
    // value is not taken for this one. The tag may stand anywhere in the object.
    for (std::size_t j = i_ + 1; j < head.end; j = value_end(j + 1)) {
      if (str(doc_->events_[j]) != en.tag) continue;
      if (value_at) return std::unexpected(error_at(j, "duplicate field `" + std::string(en.tag) + "`"));
      value_at = j + 1;
    }
    if (!value_at) return std::unexpected(error_at(head.end, "missing field `" + std::string(en.tag) + "`"));
    return lookup(*value_at);
  }
  if (head.kind == Ev::BeginArray) {
    if (i_ + 1 >= head.end) {
      return std::unexpected(error_at(head.end, "invalid length 0, expected " + std::string(en.expecting)));
    }
    // In array form the first item is the tag.
    return lookup(i_ + 1);
  }
  return std::unexpected(invalid_type(en.expecting));
}

// Returns the name's index in `variants`. The event at `at` must be a string or a key, as its text
// is what gets compared.
JsonResult<std::size_t> JsonReader::variant_named(std::size_t at, std::span<const std::string_view> variants) const {
  const std::string_view name = str(doc_->events_[at]);
  for (std::size_t v = 0; v < variants.size(); ++v) {
    if (variants[v] == name) return v;
  }
  return std::unexpected(error_at(at, "unknown variant `" + std::string(name) + "`, " +
                                          (variants.empty() ? std::string("there are no variants")
                                                            : "expected " + json_expected_list(variants))));
}

JsonResult<std::size_t> JsonReader::unit_variant(std::span<const std::string_view> variants,
                                                 std::string_view expecting) {
  if (at_end() || doc_->events_[i_].kind != Ev::String) return std::unexpected(invalid_type(expecting));
  auto v = variant_named(i_, variants);
  // An unknown name leaves the cursor on the string.
  if (v) ++i_;
  return v;
}

// Accepts "a" or {"a": null} for variant a. The map form gives the events begin 0, key 1, null 2,
// end 3: the value at 2 ends at 3, where the map does, which proves there is a single key.
JsonResult<std::size_t> JsonReader::unit_variant_or_map(std::span<const std::string_view> variants) {
  if (!at_end() && doc_->events_[i_].kind == Ev::String) return unit_variant(variants, {});
  if (at_end() || doc_->events_[i_].kind != Ev::BeginObject) return std::unexpected(invalid_type("string or map"));
  const std::size_t head = i_;
  const std::size_t end = doc_->events_[head].end;
  // One key: its key event, then a value that ends where the map does.
  if (head + 1 == end || value_end(head + 2) != end) {
    return std::unexpected(error_at(head, "invalid value: map, expected map with a single key"));
  }
  auto v = variant_named(head + 1, variants);
  if (!v) return v;
  // Moves onto the value first, so that a refusal describes it and not the map.
  i_ = head + 2;
  if (!take_null()) return std::unexpected(invalid_type("unit variant"));
  i_ = end + 1;
  return v;
}

// ---------------------------------------------------------------------------

namespace {

// The document lives only for this call; the result holds its own copies of the strings and
// outlives it.
template <class J>
JsonResult<J> parse_strict_as(std::string_view text, const JsonParseOptions& options) {
  auto doc = JsonDocument::parse(text, options);
  if (!doc) return std::unexpected(std::move(doc).error());
  JsonReader r = doc->reader();
  if constexpr (std::is_same_v<J, nlohmann::ordered_json>) return r.any();
  else return r.any_unordered();
}

}  // namespace

// Keeps the members in the order of the text; parse_json_strict_unordered sorts them by key. Both
// refuse repeated keys at any depth.
JsonResult<nlohmann::ordered_json> parse_json_strict(std::string_view text, const JsonParseOptions& options) {
  return parse_strict_as<nlohmann::ordered_json>(text, options);
}

JsonResult<nlohmann::json> parse_json_strict_unordered(std::string_view text, const JsonParseOptions& options) {
  return parse_strict_as<nlohmann::json>(text, options);
}

}  // namespace tlvn::util
