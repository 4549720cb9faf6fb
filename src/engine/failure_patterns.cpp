/*
 * Checks an engine definition's failure patterns, compiles them with RE2, and finds and quotes the
 * place where one matches. validate_failure_patterns compiles each pattern just to test it and
 * drops the result, so a caller that wants to match calls CompiledFailurePattern::compile itself.
 * The start offset from failure_pattern_regex_find can be handed to failure_match_excerpt with the
 * same text to get the line to show. The functions keep no state between calls.
 */
#include "engine/failure_patterns.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <set>

#include "util/text.hpp"

namespace tlvn::engine {

namespace {

// Indexed by the ordinal of FailureClass, so the texts must stand in the enum's order. A class
// inserted in one place but not the other would shift the names that failure_class_text and
// parse_failure_class give.
constexpr std::array<std::string_view, 11> kClassTexts{
    "oom",          "engine_arg", "unsupported_quant", "model_load",  "image_pull", "driver_mismatch",
    "boot_timeout", "preflight",  "runtime_timeout",   "no_progress", "unknown",
};
constexpr std::size_t kExcerptChars = 300;

}  // namespace

bool is_valid_failure_pattern_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxFailurePatternIdBytes) return false;
  const auto first = id.front();
  if (first == '-' || first == '.' || first == '_') return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// at() throws std::out_of_range for a value outside the enum instead of reading past the table.
std::string_view failure_class_text(FailureClass c) { return kClassTexts.at(static_cast<std::size_t>(c)); }

constexpr util::JsonField kFailurePatternFields[] = {{"id", true}, {"failure_class", true}, {"pattern", true}};
constexpr util::JsonRecord kFailurePatternRecord{"struct FailurePattern", kFailurePatternFields,
                                                 util::UnknownKeys::Skip};

util::JsonResult<void> read_json(util::JsonReader& r, FailureClass& c) {
  return util::read_unit_variant(r, kClassTexts, "enum FailureClass", c);
}

util::JsonResult<void> read_json(util::JsonReader& r, FailurePattern& p) {
  return util::read_record(r, kFailurePatternRecord, p.id, p.failure_class, p.pattern);
}

std::optional<FailureClass> parse_failure_class(std::string_view text) {
  for (std::size_t i = 0; i < kClassTexts.size(); ++i)
    if (kClassTexts[i] == text) return static_cast<FailureClass>(i);
  return std::nullopt;
}

std::expected<CompiledFailurePattern, std::string> CompiledFailurePattern::compile(std::string_view pattern) {
  RE2::Options options;  // UTF-8, leftmost-first, "." without "\n", "^"/"$" at the text's ends
  options.set_case_sensitive(false);
  // The error text is returned to the caller, so RE2 need not write it to the log as well.
  options.set_log_errors(false);
  // RE2's budget covers the compiled program (and the matching caches that
  // grow from it); a pattern that does not fit fails with RE2's "pattern too
  // large" error.
  options.set_max_mem(kFailurePatternProgramLimit);
  // Held by shared pointer because an RE2 object cannot be copied; copies of a
  // CompiledFailurePattern share one compiled program.
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return std::unexpected(re->error());
  return CompiledFailurePattern(std::move(re));
}

std::optional<std::string> validate_failure_patterns(const std::vector<FailurePattern>& patterns) {
  if (patterns.size() > kMaxFailurePatterns)
    return fmt::format("failurePatterns exceeds {} entries", kMaxFailurePatterns);
  // Views into the ids of `patterns`, which stays unchanged while the loop runs.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const auto& p = patterns[i];
    if (!is_valid_failure_pattern_id(p.id)) return fmt::format("failurePatterns[{}] has an invalid id", i);
    if (!seen.insert(p.id).second) return fmt::format("failurePatterns[{}] duplicates id {}", i, p.id);
    // Tested before compiling, so RE2 is not given an empty or overlong pattern. The length counts
    // bytes, not characters.
    if (p.pattern.empty() || p.pattern.size() > kMaxFailurePatternBytes)
      return fmt::format("failurePatterns[{}] has an invalid length", i);
    if (auto compiled = CompiledFailurePattern::compile(p.pattern); !compiled)
      return fmt::format("failurePatterns[{}] is invalid: {}", i, compiled.error());
  }
  return std::nullopt;
}

std::optional<std::pair<std::size_t, std::size_t>> failure_pattern_regex_find(const CompiledFailurePattern& pattern,
                                                                              std::string_view text) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  if (!pattern.regex().Match(input, 0, input.size(), RE2::UNANCHORED, &match, 1)) return std::nullopt;
  // The match is a view into `text`, so the pointer difference is its byte offset. An empty match
  // gives start equal to end, which is still a match and not none.
  const auto start = static_cast<std::size_t>(match.data() - text.data());
  return std::pair{start, start + match.size()};
}

std::string failure_match_excerpt(std::string_view text, std::size_t start) {
  start = std::min(start, text.size());
  // Offset 0 is handled apart because start - 1 would wrap round and search the whole text. The
  // search begins one byte before `start`, so an offset on a line break belongs to the line which
  // that break ends.
  const auto before = start == 0 ? std::string_view::npos : text.rfind('\n', start - 1);
  const auto begin = before == std::string_view::npos ? 0 : before + 1;
  const auto after = text.find('\n', start);
  const auto end = after == std::string_view::npos ? text.size() : after;
  const auto line = util::trim(text.substr(begin, end - begin));
  // Characters, not bytes: count UTF-8 lead bytes.
  std::size_t chars = 0;
  std::size_t cut = 0;
  for (; cut < line.size(); ++cut) {
    // Continuation bytes (10xxxxxx) belong to the character before them and are not counted. The
    // loop thus stops at the lead byte of character 301, and the cut never splits a character of
    // valid UTF-8.
    if ((static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) continue;
    if (chars == kExcerptChars) break;
    ++chars;
  }
  return std::string(line.substr(0, cut));
}

}  // namespace tlvn::engine
