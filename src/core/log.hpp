#pragma once
// Structured logging: a level, a target, a message and named fields, written to
// standard error as text lines or (TLVN_LOG_FORMAT=json) one JSON object per
// line. The level filter comes from RUST_LOG (default "info").
//
//   log::info("worker starting", {{"version", v}});
//   constexpr log::Logger kConnectionLog{"tolvane_worker::connection"};
//   kConnectionLog.warn("link lost", {{"error", e.display()}});
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace tlvn::log {

enum class Level : std::uint8_t { Trace = 0, Debug, Info, Warn, Error, Off };

// Short human-readable duration: 2s, 150ms, 1m 30s.
[[nodiscard]] std::string format_duration(std::chrono::nanoseconds d);

class Value {
 public:
  using Storage = std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, double, bool>;
  Value() = default;
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const std::string& s) : v_(s) {}
  Value(std::string&& s) : v_(std::move(s)) {}
  Value(bool b) : v_(b) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T n) {
    if constexpr (std::is_signed_v<T>)
      v_ = static_cast<std::int64_t>(n);
    else
      v_ = static_cast<std::uint64_t>(n);
  }
  template <class T>
  requires std::is_floating_point_v<T> Value(T d) : v_(static_cast<double>(d)) {}
  template <class R, class P>
  Value(std::chrono::duration<R, P> d) : v_(format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d))) {}
  template <class T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }
  [[nodiscard]] const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

struct Field {
  std::string_view name;
  Value value;
};
using Fields = std::initializer_list<Field>;

// Installs the process-wide logger from the environment; a second call does nothing.
void init_logging();
// For tests: install with explicit settings, replacing any earlier logger.
void init_logging_with(std::string_view filter, bool json);
// For tests: every formatted line (without the newline) also goes to the hook.
void set_capture(std::function<void(std::string_view line)> hook);

[[nodiscard]] bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, Fields fields);

class Logger {
 public:
  constexpr explicit Logger(std::string_view target) : target_(target) {}
  [[nodiscard]] std::string_view target() const { return target_; }
  [[nodiscard]] bool enabled(Level l) const { return log::enabled(l, target_); }
  void trace(std::string_view msg, Fields f = {}) const { emit(Level::Trace, msg, f); }
  void debug(std::string_view msg, Fields f = {}) const { emit(Level::Debug, msg, f); }
  void info(std::string_view msg, Fields f = {}) const { emit(Level::Info, msg, f); }
  void warn(std::string_view msg, Fields f = {}) const { emit(Level::Warn, msg, f); }
  void error(std::string_view msg, Fields f = {}) const { emit(Level::Error, msg, f); }

 private:
  void emit(Level l, std::string_view msg, Fields f) const {
    if (log::enabled(l, target_)) write(l, target_, msg, f);
  }
  std::string_view target_;
};

inline constexpr Logger root{"tolvane_worker"};
inline void trace(std::string_view msg, Fields f = {}) { root.trace(msg, f); }
inline void debug(std::string_view msg, Fields f = {}) { root.debug(msg, f); }
inline void info(std::string_view msg, Fields f = {}) { root.info(msg, f); }
inline void warn(std::string_view msg, Fields f = {}) { root.warn(msg, f); }
inline void error(std::string_view msg, Fields f = {}) { root.error(msg, f); }

}  // namespace tlvn::log
