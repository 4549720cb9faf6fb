/*
 * Builds timeout errors and turns handover errors into text for people. The kind of an error
 * decides what display() draws on: a fixed sentence, the text alone, the text with its cause, or
 * the timeout parts, with the wait shown in the largest unit that gives a whole part of at least
 * 1.
 */
#include "handover/handover_error.hpp"

#include <fmt/format.h>

namespace tlvn::handover {
namespace {

// Whole units plus a fraction with trailing zeros dropped: 1.5s, 250ms.
std::string with_fraction(std::uint64_t whole, std::uint64_t frac, int frac_digits, std::string_view unit) {
  std::string text = std::to_string(whole);
  if (frac != 0) {
    // Padding keeps the zeros after the point: 1050000 ns leaves a fraction of 50000, padded to
    // 050000 and trimmed to 05, which gives 1.05ms and not 1.5ms.
    std::string digits = fmt::format("{:0{}}", frac, frac_digits);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  text += unit;
  return text;
}

}  // namespace

std::string format_handover_duration(std::chrono::nanoseconds d) {
  // A negative duration counts as zero and is shown as 0ns.
  const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "\u00b5s");
  return std::to_string(ns) + "ns";
}

HandoverError HandoverError::timeout(std::string generation, std::chrono::nanoseconds waited, std::string operation,
                                     std::string remediation, HandoverState last_state) {
  // The operation is kept in text_, which display() puts after "waiting for".
  HandoverError e(Kind::Timeout, std::move(operation));
  e.generation_ = std::move(generation);
  e.waited_ = waited;
  e.remediation_ = std::move(remediation);
  e.last_state_ = last_state;
  return e;
}

std::string HandoverError::display() const {
  switch (kind_) {
    case Kind::State:
    case Kind::Storage:
    case Kind::Systemd:
      return text_;
    case Kind::OperatorAborted:
      return "worker handover was aborted by the operator";
    case Kind::Timeout:
      return fmt::format("timed out after {} waiting for {} in handover generation {} (last state: {}); {}",
                         format_handover_duration(waited_), text_, generation_, handover_state_name(last_state_),
                         remediation_);
    case Kind::RecordIo:
    case Kind::SystemdIo:
      return text_ + ": " + io_.display();
    case Kind::RecordEncoding:
      return text_ + ": " + json_source_;
  }
  // Reached only by a kind_ value outside the enumerators, since every case above returns.
  return text_;
}

}  // namespace tlvn::handover
