#pragma once
// Failure patterns of an engine definition: regular expressions that
// recognise the signature of a known kind of failure in an engine's output.
// Compiled with RE2, whose matching runs in linear time, so no pattern a
// recipe carries can stall the classification of engine output.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/strict_json.hpp"

namespace re2 {
class RE2;
}

namespace tlvn::engine {

// In this order; the order is the value's ordinal.
enum class FailureClass : std::uint8_t {
  Oom,
  EngineArg,
  UnsupportedQuant,
  ModelLoad,
  ImagePull,
  DriverMismatch,
  BootTimeout,
  Preflight,
  RuntimeTimeout,
  NoProgress,
  Unknown,
};

[[nodiscard]] std::string_view failure_class_text(FailureClass c);
[[nodiscard]] std::optional<FailureClass> parse_failure_class(std::string_view text);

struct FailurePattern {
  std::string id;
  FailureClass failure_class = FailureClass::Unknown;
  std::string pattern;
  bool operator==(const FailurePattern&) const = default;
};

// {"id", "failure_class", "pattern"}, all required; a class is one of the
// eleven texts exactly ("unknown variant `OOM`, expected one of `oom`, ...").
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, FailureClass& c);
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, FailurePattern& p);

inline constexpr std::size_t kMaxFailurePatterns = 32;
inline constexpr std::size_t kMaxFailurePatternBytes = 512;
inline constexpr std::size_t kMaxFailurePatternIdBytes = 64;
// The budget of one compiled pattern.
inline constexpr std::int64_t kFailurePatternProgramLimit = 1048576;

// A pattern compiled case-insensitively within the program limit; "." does not
// match a line break, "^" and "$" match at the ends of the whole text.
class CompiledFailurePattern {
 public:
  // The regular-expression engine's error text when the pattern does not compile.
  [[nodiscard]] static std::expected<CompiledFailurePattern, std::string> compile(std::string_view pattern);
  [[nodiscard]] const re2::RE2& regex() const { return *re_; }

 private:
  explicit CompiledFailurePattern(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}
  std::shared_ptr<const re2::RE2> re_;
};

// 1 to 64 bytes, each a lower-case ASCII letter, a digit, or (after the first)
// "-", "." or "_".
[[nodiscard]] bool is_valid_failure_pattern_id(std::string_view id);

// Nothing when the list passes; else the first problem, as the launch and the
// benchmark report it.
[[nodiscard]] std::optional<std::string> validate_failure_patterns(const std::vector<FailurePattern>& patterns);

// The byte range [start, end) of the leftmost-first match, or none.
[[nodiscard]] std::optional<std::pair<std::size_t, std::size_t>> failure_pattern_regex_find(
    const CompiledFailurePattern& pattern, std::string_view text);

// The line of `text` that holds byte offset `start`, trimmed, at most its first
// 300 characters.
[[nodiscard]] std::string failure_match_excerpt(std::string_view text, std::size_t start);

}  // namespace tlvn::engine
