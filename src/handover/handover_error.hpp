#pragma once
// Errors of the self-update handover between two worker processes. Nothing in
// the handover store logs, retries or exits: every failure comes back as one
// of these values and the caller decides.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "handover/handover_state.hpp"
#include "util/io_error.hpp"

namespace tlvn::handover {

class HandoverError {
 public:
  enum class Kind : std::uint8_t {
    State,
    OperatorAborted,
    Timeout,
    Storage,
    RecordIo,
    RecordEncoding,
    Systemd,
    SystemdIo
  };

  static HandoverError state(std::string text) { return HandoverError(Kind::State, std::move(text)); }
  static HandoverError operator_aborted() { return HandoverError(Kind::OperatorAborted); }
  static HandoverError timeout(std::string generation, std::chrono::nanoseconds waited, std::string operation,
                               std::string remediation, HandoverState last_state);
  static HandoverError storage(std::string text) { return HandoverError(Kind::Storage, std::move(text)); }
  static HandoverError record_io(std::string context, util::IoError source) {
    return HandoverError(Kind::RecordIo, std::move(context), std::move(source));
  }
  // source: the JSON reader's or writer's message.
  static HandoverError record_encoding(std::string context, std::string source) {
    HandoverError e(Kind::RecordEncoding, std::move(context));
    e.json_source_ = std::move(source);
    return e;
  }
  static HandoverError systemd(std::string text) { return HandoverError(Kind::Systemd, std::move(text)); }
  static HandoverError systemd_io(std::string context, util::IoError source) {
    return HandoverError(Kind::SystemdIo, std::move(context), std::move(source));
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The text of State/Storage/Systemd, or the context of the cases with a cause.
  [[nodiscard]] const std::string& text() const { return text_; }
  // The operating-system cause of RecordIo and SystemdIo.
  [[nodiscard]] const util::IoError& io_source() const { return io_; }
  [[nodiscard]] std::string display() const;
  // The same text as an I/O error, for callers whose error family carries one
  // (the node lock's failure).
  [[nodiscard]] util::IoError to_io_error() const { return util::IoError(display()); }

 private:
  explicit HandoverError(Kind k, std::string text = {}, util::IoError io = {})
      : kind_(k), text_(std::move(text)), io_(std::move(io)) {}

  Kind kind_;
  std::string text_;
  util::IoError io_;
  std::string json_source_;
  // Timeout parts.
  std::string generation_;
  std::chrono::nanoseconds waited_{0};
  std::string remediation_;
  HandoverState last_state_ = HandoverState::Prepared;
};

template <class T>
using HandoverResult = std::expected<T, HandoverError>;

[[nodiscard]] inline std::string handover_error_to_string(const HandoverError& e) { return e.display(); }

// A duration as a number and its unit: 300s, 1.5s, 250ms.
[[nodiscard]] std::string format_handover_duration(std::chrono::nanoseconds d);

}  // namespace tlvn::handover
