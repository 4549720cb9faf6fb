#pragma once
// The bounded wait on the handover record that both processes use: the record
// is re-read (on the blocking pool) every poll interval until its state is one
// the caller waits for, one it cannot go on from, or the slice ends in a
// Timeout that the caller logs and re-arms.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "handover/handover_error.hpp"
#include "handover/handover_state.hpp"

namespace tlvn::handover {

inline constexpr std::chrono::seconds kHandoverWaitSlice{300};
inline constexpr std::chrono::milliseconds kHandoverRecordPoll{250};


// What a record state means to one wait.
struct HandoverWaitVerdict {
  enum class Kind { Wait, Done, Fail };
  Kind kind = Kind::Wait;
  std::optional<HandoverError> error;  // Fail only

  [[nodiscard]] static HandoverWaitVerdict wait() { return {}; }
  [[nodiscard]] static HandoverWaitVerdict done() { return {Kind::Done, std::nullopt}; }
  [[nodiscard]] static HandoverWaitVerdict fail(HandoverError e) { return {Kind::Fail, std::move(e)}; }
};

struct HandoverRecordWait {
  std::filesystem::path record_path;
  std::string generation;
  std::string operation;    // what is awaited, for the Timeout text
  std::string remediation;  // what the operator should do, for the Timeout text
  std::chrono::milliseconds slice = kHandoverWaitSlice;
  std::chrono::milliseconds poll = kHandoverRecordPoll;
  std::function<HandoverWaitVerdict(HandoverState)> classify;
};

// Success once the record reaches a Done state. Errors: the read's, "handover
// record was replaced by another generation", a Fail state's, or Timeout with
// the last state read.
[[nodiscard]] boost::asio::awaitable<HandoverResult<void>> await_handover_record(HandoverRecordWait wait,
                                                                                 ClockPtr clock);

}  // namespace tlvn::handover
