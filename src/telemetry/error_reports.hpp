#pragma once
// The process-wide queue of failures that the controller should hear about,
// and the two per-connection tasks of the link's liveness: the heartbeat and
// the error-report drain.
//
// Any code on any thread records a failure with record_error_report; it never
// waits: the store is only ever try-locked, and a busy store counts the report
// as dropped. Identical failures (kind, name, message) merge into one entry
// with a count; at most 64 entries are kept, the oldest gives way and its
// occurrences are counted as dropped.
//
// worker:error_report payload, one event per entry, keys in this order:
//   {"nodeId","tag","name","message","frames":[..],"context"(only when set),
//    "occurrences"(<= 1000000),"dropped"(<= 1000000, only the first event of a drain)}
// worker:heartbeat payload:
//   {"nodeId","seq","digests":{"containers","cache"},"gpuError": text|null}
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/commands/module_context.hpp"
#include "link/json_dom.hpp"

namespace tlvn::telemetry {

enum class ErrorReportKind : std::uint8_t {
  Unhandled = 0,
  GpuUnknownModel = 1,
  GpuNvml = 2,
  HardwareRgb = 3,
  HardwareHost = 4,
  Docker = 5,
  EngineLaunch = 6,
  BenchArtifact = 7,
  ModelTransfer = 8,
  StorageOrigin = 9,
  StorageDisk = 10,
  WorkerLink = 11,
  Proxy = 12,
  Db = 13,
  CentralLink = 14,
};
[[nodiscard]] std::string_view error_report_tag(ErrorReportKind kind);

inline constexpr std::size_t kErrorReportCapacity = 64;
inline constexpr std::size_t kErrorNameLimit = 200;
inline constexpr std::size_t kErrorMessageLimit = 4000;
inline constexpr std::size_t kErrorFramesLimit = 8;
inline constexpr std::size_t kErrorFrameLimit = 400;
inline constexpr std::uint32_t kErrorReportValueCap = 1'000'000;

struct ErrorReport {
  ErrorReportKind kind = ErrorReportKind::Unhandled;
  std::string name;
  std::string message;
  std::vector<std::string> frames;
  std::optional<link::Json> context;
  std::uint32_t occurrences = 1;
};

// The longest prefix of at most `limit` bytes that ends on a UTF-8 character boundary.
[[nodiscard]] std::string truncate_at_char_boundary(std::string_view text, std::size_t limit);

class ErrorReportStore {
 public:
  // False when the store was busy: the report is then only counted as dropped.
  bool record(ErrorReportKind kind, std::string_view name, std::string_view message,
              const std::vector<std::string>& frames, std::optional<link::Json> context);

  struct Drained {
    std::vector<ErrorReport> entries;  // oldest first
    std::uint32_t dropped = 0;
  };
  // Takes every entry and the dropped count; none when the store is busy or empty.
  [[nodiscard]] std::optional<Drained> take_all();
  // Puts unsent entries back (merging with queued duplicates) and adds `carried` to the dropped count.
  void requeue(std::vector<ErrorReport> entries, std::uint32_t carried);

  [[nodiscard]] std::uint32_t dropped() const { return dropped_.load(); }
  [[nodiscard]] std::size_t size() const;
  // Holds the store's lock, so tests can see the busy paths.
  [[nodiscard]] std::unique_lock<std::mutex> hold_for_tests() { return std::unique_lock(mutex_); }

 private:
  void add_dropped(std::uint64_t amount);
  void push_locked(ErrorReport entry);

  mutable std::mutex mutex_;
  std::deque<ErrorReport> queue_;
  std::atomic<std::uint32_t> dropped_{0};
};

[[nodiscard]] ErrorReportStore& global_error_reports();

// Records into the process-wide store; never waits.
bool record_error_report(ErrorReportKind kind, std::string_view name, std::string_view message,
                         std::vector<std::string> frames = {}, std::optional<link::Json> context = std::nullopt);

// What the fault hook records for an unhandled failure: kind "unhandled", name
// "panic", the failure's text ("panic" when it has none), one "file:line" frame
// when the place is known.
bool record_unhandled_failure(std::optional<std::string_view> message, std::optional<std::string> location);

// Installs the process's terminate handler: it records the escaping exception
// (or the bare terminate) into the store, then runs the handler installed
// before it. Installing twice keeps one hook. Also makes the store the sink of
// failures the process survives (an exception that escaped a task or a
// command handler), recorded the same way.
void install_fault_hook();

// One drain of the store onto the connection's channel (one error-report tick).
// Returns the number of events queued.
std::size_t drain_error_reports(const link::ModuleContext& ctx, ErrorReportStore& store);

// The periodic tasks; the first tick is immediate.
[[nodiscard]] boost::asio::awaitable<void> heartbeat_task(std::shared_ptr<const link::ModuleContext> ctx,
                                                          std::chrono::milliseconds period = std::chrono::seconds(10));
[[nodiscard]] boost::asio::awaitable<void> error_report_task(
    std::shared_ptr<const link::ModuleContext> ctx, std::chrono::milliseconds period = std::chrono::seconds(30));

// The model inventory's digest as published by the inventory code; empty before
// the first publication.
void publish_model_inventory_digest(std::string digest);
[[nodiscard]] std::string model_inventory_digest();

}  // namespace tlvn::telemetry
