#pragma once
// Reading controller JSON into an insertion-ordered document. A name that
// occurs twice in one object counts once, with its last value (in its first
// position). Nesting deeper than kMaxJsonDepth is refused so that no later
// recursive walk of the document can exhaust the stack.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace tlvn::link {

using Json = nlohmann::ordered_json;
inline constexpr std::size_t kMaxJsonDepth = 128;

// One JSON value, white space around it allowed, nothing else after it.
// `repeated_name`, when given, is set when some object named a member twice.
[[nodiscard]] std::optional<Json> parse_json_document(std::string_view text, bool* repeated_name = nullptr);

// Compact text; invalid UTF-8 in strings is replaced, never thrown.
[[nodiscard]] std::string compact_json(const Json& value);

}  // namespace tlvn::link
