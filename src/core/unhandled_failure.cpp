/*
 * Forwards failure messages to one atomically replaceable callback.
 */
#include "core/unhandled_failure.hpp"

#include <atomic>

namespace tlvn {

namespace {
std::atomic<UnhandledFailureSink> g_sink{nullptr};
}

void set_unhandled_failure_sink(UnhandledFailureSink sink) { g_sink.store(sink); }

void report_unhandled_failure(std::string_view message) {
  // Loaded once, so the pointer tested is the one called.
  if (const auto sink = g_sink.load()) sink(message);
}

}  // namespace tlvn
