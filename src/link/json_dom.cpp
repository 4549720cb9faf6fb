/*
 * Turns JSON text into an insertion-ordered document by handling the parser's events. Each opened
 * object or array is stored in its parent at once and pushed on a stack, later values go into the
 * container on top, and the end event pops it. A handler that returns false stops the parse, and
 * the caller then gets an empty optional.
 */
#include "link/json_dom.hpp"

#include <string>
#include <unordered_map>
#include <vector>

namespace tlvn::link {
namespace {

// Builds the document from parser events. nlohmann's own ordered DOM looks
// every key up linearly; the per-object index keeps large objects linear.
class DomBuilder final : public nlohmann::json_sax<Json> {
 public:
  Json root;
  bool repeated_name = false;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    // Points to the root or into the parent container. It stays valid because a parent gains no
    // element while one of its children is open, so its storage cannot reallocate under the
    // pointer.
    Json* value;
    std::unordered_map<std::string, std::size_t> index;  // objects only
  };

  Json* put_value(Json&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& top = stack_.back();
    if (top.value->is_array()) {
      auto& arr = top.value->get_ref<Json::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    using Container = Json::object_t::Container;
    auto& items = static_cast<Container&>(top.value->get_ref<Json::object_t&>());
    // For {"a":1,"b":2,"a":3} the second a finds index 0, overwrites the 1 with 3 and sets the
    // flag, giving a=3, b=2.
    if (auto it = top.index.find(key_); it != top.index.end()) {
      repeated_name = true;
      items[it->second].second = std::move(v);
      return &items[it->second].second;
    }
    // The index copies the name first, since the next line moves it away.
    top.index.emplace(key_, items.size());
    items.emplace_back(std::move(key_), std::move(v));
    return &items.back().second;
  }

  bool put(Json&& v) {
    put_value(std::move(v));
    return true;
  }

  bool open(Json&& container) {
    // With 128 containers open, the next one is refused before it is stored.
    if (stack_.size() >= kMaxJsonDepth) return false;
    Json* slot = put_value(std::move(container));
    stack_.push_back(Frame{slot, {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Frame> stack_;
  // One name is enough for all depths: put_value uses it before any name of a nested object
  // arrives.
  std::string key_;
};

}  // namespace

std::optional<Json> parse_json_document(std::string_view text, bool* repeated_name) {
  DomBuilder builder;
  try {
    if (!Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // On failure the caller's flag keeps its old value.
  if (repeated_name != nullptr) *repeated_name = builder.repeated_name;
  return std::move(builder.root);
}

std::string compact_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace tlvn::link
