/*
 * Filters log records by target and level, formats them as text or JSON and writes each as a line
 * to standard error. A filter text becomes a list of directives, which install() puts into the
 * shared configuration together with an atomic copy of its most verbose level. enabled() tests
 * that copy first and takes the configuration lock if the level might pass. write() does no
 * filtering, so its callers ask enabled() first. Finished lines go through emit_line(), whose own
 * mutex also guards the capture hook.
 */
#include "core/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <vector>

#include <fmt/format.h>

#include "util/atomic_file.hpp"
#include "util/env.hpp"
#include "util/text.hpp"

namespace tlvn::log {
namespace {

// Levels grow from Trace (0) to Off (5), so a directive lets through records at its level or
// above.
struct Directive {
  std::string target;  // empty: applies to every target
  Level level;
};

struct Config {
  std::vector<Directive> directives;  // longest target first
  Level max_level = Level::Info;      // the most verbose level any directive enables
  bool json = false;
  bool color = false;
};

std::shared_mutex g_config_mu;
// Usable before any init call: info and above for all targets, as plain text.
Config g_config{{{"", Level::Info}}, Level::Info, false, false};
std::atomic<bool> g_installed{false};
// Copy of g_config.max_level that can be read without the lock; both start at Info and are changed
// together in install().
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Info)};
std::mutex g_write_mu;
std::function<void(std::string_view)> g_capture;

// An unknown word gives nullopt, which lets parse_filter() try it as a target name instead.
std::optional<Level> parse_level(std::string_view s) {
  const std::string l = util::to_lower_ascii(s);
  if (l == "trace") return Level::Trace;
  if (l == "debug") return Level::Debug;
  if (l == "info") return Level::Info;
  if (l == "warn") return Level::Warn;
  if (l == "error") return Level::Error;
  if (l == "off") return Level::Off;
  return std::nullopt;
}

// Spaces are refused, so "a = debug" fails on the target "a ". The cast matters because isalnum is
// undefined for negative char values.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
  return true;
}

// Filter directives as RUST_LOG writes them: "warn", "tolvane_worker::connection=debug".
std::optional<std::vector<Directive>> parse_filter(std::string_view spec) {
  // One unusable piece rejects the whole filter. Empty pieces are skipped, so "," gives an empty
  // list, which is a valid result and differs from nullopt.
  std::vector<Directive> out;
  std::size_t pos = 0;
  while (pos <= spec.size()) {
    const auto comma = spec.find(',', pos);
    const auto piece = util::trim(spec.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        // A bare word is tried as a level before a target: "debug" sets the level for all targets,
        // while "tolvane_worker" opens that target down to Trace.
        if (auto l = parse_level(piece)) out.push_back({"", *l});
        else if (valid_target(piece)) out.push_back({std::string(piece), Level::Trace});
        else return std::nullopt;
      } else {
        const auto target = piece.substr(0, eq);
        auto l = parse_level(piece.substr(eq + 1));
        if (!l || !valid_target(target)) return std::nullopt;
        out.push_back({std::string(target), *l});
      }
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

// Sorting longest first lets level_for() stop at its first match. The sort is stable, so of two
// directives for the same target the earlier one counts. The maximum is the lowest number found:
// "warn,tolvane_worker::connection=debug" gives Debug.
void install(std::vector<Directive> directives, bool json, bool color) {
  std::stable_sort(directives.begin(), directives.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // A filter without directives still lets errors through (see level_for).
  Level max = directives.empty() ? Level::Error : Level::Off;
  for (const auto& d : directives)
    if (d.level < max) max = d.level;
  std::unique_lock lock(g_config_mu);
  g_config = Config{std::move(directives), max, json, color};
  // Stored while the lock is still held, so two concurrent installs cannot leave the level of one
  // beside the directives of the other.
  g_max_level.store(static_cast<std::uint8_t>(max), std::memory_order_relaxed);
}

Level level_for(std::string_view target) {
  std::shared_lock lock(g_config_mu);
  for (const auto& d : g_config.directives) {
    // An empty target sorts last, so it is reached after the named ones have failed to match.
    if (d.target.empty()) return d.level;
    // A prefix counts only at a "::" boundary: "a::b" covers "a::b" and "a::b::c" but not "a::bc".
    if (target.starts_with(d.target) &&
        (target.size() == d.target.size() || target.substr(d.target.size()).starts_with("::")))
      return d.level;
  }
  // Directives that name only other targets enable errors elsewhere.
  return g_config.directives.empty() ? Level::Error : Level::Off;
}

// UTC with six digits of microseconds, taken as the rest after cutting the time to whole seconds.
// gmtime_r fills a local struct, so threads share no buffer.
std::string timestamp_now() {
  const auto now = std::chrono::system_clock::now();
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

const char* level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: break;
  }
  return "OFF";
}

const char* level_color(Level l) {
  switch (l) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

nlohmann::json to_json(const Value& v) {
  return std::visit(
      [](const auto& x) -> nlohmann::json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return nullptr;
        else if constexpr (std::is_same_v<T, double>) return std::isfinite(x) ? nlohmann::json(x) : nlohmann::json(nullptr);
        else return x;
      },
      v.storage());
}

std::string to_text(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return "None";
        else if constexpr (std::is_same_v<T, std::string>) return x;
        else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        else return fmt::format("{}", x);
      },
      v.storage());
}

// The newline is added first so that text and newline go out in one call under the mutex. The hook
// runs with the mutex held and must therefore neither log nor call set_capture(), or it would
// deadlock.
void emit_line(std::string line) {
  line += '\n';
  std::lock_guard lock(g_write_mu);
  if (g_capture) g_capture(std::string_view(line).substr(0, line.size() - 1));
  (void)util::write_all(STDERR_FILENO, line);  // a record that cannot be written is lost
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  auto ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  // Takes the whole units out of ns and leaves the remainder, so the calls must run from the
  // largest unit to the smallest. 90 s gives "1m 30s"; units with a zero count are left out.
  auto part = [&](std::int64_t unit, const char* name) {
    if (ns >= unit) {
      if (!out.empty()) out += ' ';
      out += std::to_string(ns / unit) + name;
      ns %= unit;
    }
  };
  part(86400LL * 1'000'000'000, "days");
  part(3600LL * 1'000'000'000, "h");
  part(60LL * 1'000'000'000, "m");
  part(1'000'000'000, "s");
  part(1'000'000, "ms");
  part(1'000, "us");
  part(1, "ns");
  return out;
}

void init_logging() {
  // The exchange lets a single caller through even when several threads start logging at once.
  if (g_installed.exchange(true)) return;
  std::vector<Directive> directives{{"", Level::Info}};
  if (auto spec = util::env_var_raw("RUST_LOG")) {
    // A filter that cannot be parsed leaves the info default in place; one without directives
    // replaces it and lets only errors through.
    if (auto parsed = parse_filter(*spec)) directives = std::move(*parsed);
  }
  const auto fmt_env = util::env_var_raw("TLVN_LOG_FORMAT");
  const bool json = fmt_env && util::iequals_ascii(util::trim(*fmt_env), "json");
  install(std::move(directives), json, !json && ::isatty(STDERR_FILENO) == 1);
}

void init_logging_with(std::string_view filter, bool json) {
  // Marks logging as installed, so a later init_logging() does not overwrite these settings.
  g_installed.store(true);
  auto parsed = parse_filter(filter);
  install(parsed ? std::move(*parsed) : std::vector<Directive>{{"", Level::Info}}, json, false);
}

// Waits for a line in progress, so the hook is not swapped while it runs. An empty function
// removes it.
void set_capture(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(g_write_mu);
  g_capture = std::move(hook);
}

bool enabled(Level level, std::string_view target) {
  // Cheap way out: with a maximum of Warn (3), an Info record (2) is dropped without locking.
  if (static_cast<std::uint8_t>(level) < g_max_level.load(std::memory_order_relaxed)) return false;
  return level >= level_for(target);
}

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
  bool json, color;
  {
    // The flags are copied so that formatting and output run without the configuration lock.
    std::shared_lock lock(g_config_mu);
    json = g_config.json;
    color = g_config.color;
  }
  if (json) {
    nlohmann::ordered_json obj;
    obj["timestamp"] = timestamp_now();
    obj["level"] = level_name(level);
    nlohmann::ordered_json f;
    f["message"] = std::string(message);
    // Fields share one object with the message, so a repeated name, "message" included, keeps the
    // last value.
    for (const auto& field : fields) f[std::string(field.name)] = to_json(field.value);
    obj["fields"] = std::move(f);
    obj["target"] = std::string(target);
    // The replace handler swaps invalid UTF-8 for a replacement character; the default handler
    // would throw out of the logging call.
    emit_line(obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return;
  }
  std::string line = timestamp_now();
  line += ' ';
  if (color) line += level_color(level);
  line += fmt::format("{:>5}", level_name(level));
  if (color) line += "\x1b[0m";
  line += ' ';
  line += target;
  line += ": ";
  line += message;
  for (const auto& field : fields) {
    line += ' ';
    line += field.name;
    line += '=';
    line += to_text(field.value);
  }
  emit_line(std::move(line));
}

}  // namespace tlvn::log
