#pragma once
// The interface of a command module: one object per area of work, sixteen of
// them in every connection's registry, made new for each connection. Calls
// come from many command tasks at once; an implementation guards its own state.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/wake_signal.hpp"
#include "link/commands/task_handle.hpp"
#include "link/json_dom.hpp"

namespace tlvn::link {

struct ModuleContext;

// A module's availability. `name` is the module's static name.
struct ModuleStatus {
  std::string_view name;
  bool available = false;
  std::string detail;  // one line: what is available, or why not
};

// The error of a command handler. Its display form is the `error` text of the
// command response. A failure may carry a one-byte class (what kind of staging
// or origin failure it was) for callers inside the process; the reply shows
// its text alone.
class ModuleError {
 public:
  enum class Kind { CapabilityUnavailable, BadPayload, Other, OtherWithClass };

  [[nodiscard]] static ModuleError capability_unavailable(std::string text) {
    return {Kind::CapabilityUnavailable, std::move(text)};
  }
  [[nodiscard]] static ModuleError bad_payload(std::string text) { return {Kind::BadPayload, std::move(text)}; }
  [[nodiscard]] static ModuleError other(std::string text) { return {Kind::Other, std::move(text)}; }
  [[nodiscard]] static ModuleError other_with_class(std::string text, std::uint8_t failure_class) {
    return {Kind::OtherWithClass, std::move(text), failure_class};
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& text() const { return text_; }
  // Only a failure made with other_with_class has one.
  [[nodiscard]] std::optional<std::uint8_t> failure_class() const { return failure_class_; }
  // "capability unavailable: " + text, "bad payload: " + text, or the text alone.
  [[nodiscard]] std::string display() const;

  bool operator==(const ModuleError&) const = default;

 private:
  ModuleError(Kind kind, std::string text, std::optional<std::uint8_t> failure_class = std::nullopt)
      : kind_(kind), text_(std::move(text)), failure_class_(failure_class) {}
  Kind kind_;
  std::string text_;
  std::optional<std::uint8_t> failure_class_;
};

using ModuleResult = std::expected<Json, ModuleError>;

// A command's payload as it arrived. In `value` a name given twice in one
// object counts once, with its last value; `frame` keeps the text of the
// frame (only when some name in it was given twice), so that a reader of a
// fixed record can still refuse the repetition (read_payload,
// link/commands/command_payload.hpp).
struct ReplyReceipt {
  std::shared_ptr<WakeSignal> written;
};

struct CommandPayload {
  CommandPayload() = default;
  CommandPayload(Json v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor): a plain payload
  CommandPayload(Json v, std::shared_ptr<const std::string> f) : value(std::move(v)), frame(std::move(f)) {}
  Json value;
  std::shared_ptr<const std::string> frame;
  // Set by the router: a command that must act only once its reply has left
  // (a restart) puts a signal here; the writer notifies it after the write.
  std::shared_ptr<ReplyReceipt> receipt;
};

class Module {
 public:
  virtual ~Module() = default;

  // 1. The module's name (static), the same text its ModuleStatus carries.
  [[nodiscard]] virtual std::string_view name() const = 0;
  // 2. The exact command kinds served, compared byte for byte.
  [[nodiscard]] virtual std::span<const std::string_view> commands() const = 0;
  // 3. Runs one command; `kind` is always one of commands(). The router runs
  //    the operation to its end inside the command's task and sends the reply.
  [[nodiscard]] virtual boost::asio::awaitable<ModuleResult> handle(std::string kind, Json payload,
                                                                    std::shared_ptr<const ModuleContext> ctx) = 0;
  //    What the router calls: modules whose records refuse a repeated name
  //    override it to read the frame. Default: handle() with the value.
  [[nodiscard]] virtual boost::asio::awaitable<ModuleResult> handle_payload(std::string kind, CommandPayload payload,
                                                                            std::shared_ptr<const ModuleContext> ctx);
  // 4. Starts the connection's background tasks; the connection aborts them at
  //    teardown. Default: none.
  [[nodiscard]] virtual std::vector<TaskHandle> start(std::shared_ptr<const ModuleContext> ctx);
  // 5. Availability, recomputed on every call (plain call, may read a file).
  [[nodiscard]] virtual ModuleStatus status(const ModuleContext& ctx) const = 0;
  // 6. Clean-up when the connection ends, awaited in registry order. Default: none.
  [[nodiscard]] virtual boost::asio::awaitable<void> on_disconnect();
  // 7. Extra entries for this module's cmd:host_status entry. Default: none.
  [[nodiscard]] virtual std::optional<Json> status_extra(const ModuleContext& ctx) const;

  // Whether status() reads nothing that can stall (no file, device, driver
  // or lock held across such work): the router then asks it on the thread
  // that read the command instead of the blocking pool. Default: false.
  [[nodiscard]] virtual bool status_is_immediate() const { return false; }
};

}  // namespace tlvn::link
