#pragma once
// Failures that the process survives but nobody handled: an exception that
// escapes a background task or a command handler. Each is logged where it is
// caught and handed to one process-wide sink, which the daemon points at the
// error-report store at start-up (the store lives in a higher area), so the
// controller hears of it at the next report. Without a sink nothing more
// happens than the log line.
#include <string_view>

namespace tlvn {

using UnhandledFailureSink = void (*)(std::string_view message);

// Replaces the sink; safe from any thread.
void set_unhandled_failure_sink(UnhandledFailureSink sink);

// Hands `message` (the exception's text; "panic" for an exception that is
// not a std::exception) to the sink.
void report_unhandled_failure(std::string_view message);

}  // namespace tlvn
