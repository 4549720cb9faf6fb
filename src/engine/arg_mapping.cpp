/*
 * Turns argument mappings into the command-line arguments and environment pairs for an engine.
 * Mappings are decoded from JSON into an ordered list of keyed entries; map_engine_args walks that
 * list, resolves a value from each entry's source and renders it as text. It then appends the
 * fixed arguments and, last, scales the GPU memory fractions over the finished list. A mapping
 * document that cannot be read decodes to nullopt, whereas a single mapping without a value is
 * just skipped.
 */
#include "engine/arg_mapping.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

#include "core/log.hpp"
#include "util/text.hpp"

namespace tlvn::engine {

namespace {

constexpr log::Logger kArgMappingLog{"tolvane_worker::engine_args"};
constexpr std::string_view kEnvPrefix = "env:";
constexpr std::array<std::string_view, 2> kGpuMemoryFlags{"--gpu-memory-utilization", "--mem-fraction-static"};

// The result points into params, so it is valid only while params lives unchanged. A JSON null
// counts as absent, the same as a missing key.
const Json* param(const Json& params, const std::string& key) {
  if (!params.is_object()) return nullptr;
  const auto it = params.find(key);
  if (it == params.end() || it->is_null()) return nullptr;
  return &*it;
}

const Json* own_value(const ArgMapping& m) { return m.value && !m.value->is_null() ? &*m.value : nullptr; }

// Resolves one mapping by its source; nullopt, also the result for an unknown source, makes
// map_engine_args emit nothing for the entry.
std::optional<Json> mapped_value(const std::string& key, const ArgMapping& m, const EngineArgInputs& in) {
  const auto& s = m.source;
  if (s == "model.hfRepo") return Json(in.hf_repo);
  if (s == "model.localFile") return in.local_model_file ? std::optional<Json>(*in.local_model_file) : std::nullopt;
  if (s == "runtime.port") return Json(in.port);
  // With one GPU or none the flag is left out altogether, not passed as 1 or 0.
  if (s == "gpu.count") return in.gpu_count >= 2 ? std::optional<Json>(in.gpu_count) : std::nullopt;
  if (s == "recipe.params") {
    if (const auto* v = param(in.recipe_params, key)) return *v;
    return std::nullopt;
  }
  if (s == "fixed") {
    if (const auto* v = own_value(m)) return *v;
    return std::nullopt;
  }
  // The recipe's own parameter wins; the mapping's value is the fallback, also when the parameter
  // is present but null.
  if (s == "default") {
    if (const auto* v = param(in.recipe_params, key)) return *v;
    if (const auto* v = own_value(m)) return *v;
    return std::nullopt;
  }
  return std::nullopt;
}

void append_fixed_args(std::vector<std::string>& args, std::string_view fixed) {
  while (true) {
    const auto nl = fixed.find('\n');
    // On the last line nl is npos, so substr takes all the remaining text and the loop ends below.
    // Lines starting with '#' after trimming are comments; a '#' later in a line is an ordinary
    // argument character, and quotes do not group words.
    const auto line = util::trim(fixed.substr(0, nl));
    if (!line.empty() && line.front() != '#') {
      std::size_t i = 0;
      while (i < line.size()) {
        while (i < line.size() && util::is_ascii_space(line[i])) ++i;
        std::size_t end = i;
        while (end < line.size() && !util::is_ascii_space(line[end])) ++end;
        if (end > i) args.emplace_back(line.substr(i, end - i));
        i = end;
      }
    }
    if (nl == std::string_view::npos) break;
    fixed.remove_prefix(nl + 1);
  }
}

bool is_gpu_memory_flag(std::string_view arg) {
  for (auto f : kGpuMemoryFlags)
    if (arg == f) return true;
  return false;
}

std::optional<std::string> scaled_fraction(std::string_view text, double fraction) {
  // std::from_chars does not accept a leading plus sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The ptr test demands that the whole text was a number, so "0.9x" is rejected.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  if (!std::isfinite(value) || value <= 0 || value > 1) return std::nullopt;
  // std::round rounds halves away from zero.
  const double scaled = std::round(value * fraction * 1000) / 1000;
  std::array<char, 64> buf{};
  // Fixed notation without a precision is the shortest text that reads back.
  const auto out = std::to_chars(buf.data(), buf.data() + buf.size(), scaled, std::chars_format::fixed);
  return std::string(buf.data(), out.ptr);
}

}  // namespace

namespace {

// Same order as the members handed to read_record in read_json; keep the two lists in step when
// adding a field.
constexpr util::JsonField kArgMappingFields[] = {{"flag", true}, {"source", true}, {"value"}, {"negative_flag"}};
constexpr util::JsonRecord kArgMappingRecord{"struct ArgMapping", kArgMappingFields, util::UnknownKeys::Skip};
constexpr util::JsonField kVramClassFields[] = {{"physical_per_gpu_gb", true}, {"reserved_per_gpu_gb", true}};
constexpr util::JsonRecord kVramClassRecord{"struct VramClass", kVramClassFields, util::UnknownKeys::Skip};

std::optional<ArgMappings> read_arg_mappings(const util::JsonDocument& doc) {
  util::JsonReader reader = doc.reader();
  ArgMappings out;
  auto read = reader.map([&](std::string key, util::JsonReader& r) -> util::JsonResult<void> {
    ArgMapping m;
    TLVN_JSON_TRY(r.read(m));
    // A repeated key overwrites the earlier entry in place: the last mapping wins but keeps the
    // first one's position, which decides the argument order.
    const auto same = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == key; });
    if (same != out.end())
      same->second = std::move(m);
    else
      out.emplace_back(std::move(key), std::move(m));
    return {};
  });
  if (!read) return std::nullopt;
  return out;
}

}  // namespace

std::vector<std::string> split_fixed_args(std::string_view text) {
  std::vector<std::string> args;
  append_fixed_args(args, text);
  return args;
}

util::JsonResult<void> read_json(util::JsonReader& r, ArgMapping& m) {
  return util::read_record(r, kArgMappingRecord, m.flag, m.source, m.value, m.negative_flag);
}

util::JsonResult<void> read_json(util::JsonReader& r, VramClass& v) {
  return util::read_record(r, kVramClassRecord, v.physical_per_gpu_gb, v.reserved_per_gpu_gb);
}

std::optional<ArgMappings> decode_arg_mappings(const Json& args_map) {
  return read_arg_mappings(util::JsonDocument::from_value(args_map));
}

std::optional<ArgMappings> decode_arg_mappings_text(std::string_view args_map) {
  auto doc = util::JsonDocument::parse(args_map);
  if (!doc) return std::nullopt;
  return read_arg_mappings(*doc);
}

// Arrays become one comma-joined argument, and nested arrays flatten: [1,[2,3]] gives "1,2,3". An
// empty array gives an empty string.
std::string json_value_to_arg(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    // Kept apart from the signed case so that values above the int64 range print correctly.
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return value.dump();
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::array: {
      std::string out;
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        out += json_value_to_arg(element);
      }
      return out;
    }
    default:
      return "[object Object]";
  }
}

void adjust_gpu_memory_fraction(std::vector<std::string>& args, const std::optional<VramClass>& vram) {
  if (!vram) return;
  const double physical = vram->physical_per_gpu_gb;
  const double reserved = vram->reserved_per_gpu_gb;
  // These tests also reject NaN, infinite and zero sizes, so the division below is well defined.
  // With 24 physical and 6 reserved, fraction is 0.75.
  if (!std::isnormal(physical) || physical <= 0 || !std::isfinite(reserved) || !(reserved > 0) ||
      !(reserved < physical))
    return;
  const double fraction = (physical - reserved) / physical;
  std::size_t i = 0;
  while (i < args.size()) {
    auto& arg = args[i];
    const auto eq = arg.find('=');
    if (eq != std::string::npos && eq != 0 && is_gpu_memory_flag(std::string_view(arg).substr(0, eq))) {
      // Handles the "--flag=value" form; the kept prefix includes the '='.
      if (auto v = scaled_fraction(std::string_view(arg).substr(eq + 1), fraction)) arg = arg.substr(0, eq + 1) + *v;
      i += 1;
    } else if (is_gpu_memory_flag(arg) && i + 1 < args.size()) {
      if (auto v = scaled_fraction(args[i + 1], fraction)) args[i + 1] = std::move(*v);
      // Skips the value along with its flag, even when it could not be scaled, so it is never
      // itself taken for a flag.
      i += 2;
    } else {
      i += 1;
    }
  }
}

EngineArgs map_engine_args(const EngineArgInputs& in) {
  EngineArgs out;
  for (const auto& [key, m] : in.mappings) {
    const auto value = mapped_value(key, m, in);
    if (!value) continue;
    // Tested before the boolean cases, so an environment entry gets the text "true" or "false"
    // where a flag would be switched on or off.
    if (m.flag.starts_with(kEnvPrefix)) {
      out.env.emplace_back(m.flag.substr(kEnvPrefix.size()), json_value_to_arg(*value));
    } else if (value->is_boolean() && value->get<bool>()) {
      out.args.push_back(m.flag);
    } else if (value->is_boolean()) {
      // A false value without a negative flag emits nothing.
      if (m.negative_flag) out.args.push_back(*m.negative_flag);
    } else {
      out.args.push_back(m.flag);
      out.args.push_back(json_value_to_arg(*value));
    }
  }

  // Only warns. A key counts as mapped whenever an entry bears its name, even if that entry's
  // source ignores the recipe's parameter.
  if (in.recipe_params.is_object()) {
    std::vector<std::string> unmapped;
    for (const auto& [key, v] : in.recipe_params.items()) {
      if (v.is_null()) continue;
      const bool mapped = std::any_of(in.mappings.begin(), in.mappings.end(),
                                      [&key = key](const auto& entry) { return entry.first == key; });
      if (!mapped) unmapped.push_back(key);
    }
    if (!unmapped.empty())
      kArgMappingLog.warn("recipe params without an args_map entry were not emitted",
                          {{"params", fmt::format("{}", unmapped)}});
  }

  if (in.fixed_args) append_fixed_args(out.args, *in.fixed_args);
  // Must follow the fixed arguments, so that a memory flag written there is scaled as well.
  adjust_gpu_memory_fraction(out.args, in.vram);
  return out;
}

}  // namespace tlvn::engine
