#pragma once
// The error of an import's checks, probes, walks and clean-ups: a request
// the import refuses as malformed, or a plain failure with the operator's
// text. The command layer answers the first as a bad payload and the second
// with its text alone; display() is the same text as that answer's.
#include <cstdint>
#include <string>
#include <utility>

namespace tlvn::import {

class ImportError {
 public:
  enum class Kind : std::uint8_t { BadRequest, Other };

  [[nodiscard]] static ImportError bad_request(std::string text) { return {Kind::BadRequest, std::move(text)}; }
  [[nodiscard]] static ImportError other(std::string text) { return {Kind::Other, std::move(text)}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& text() const { return text_; }
  // "bad payload: " + text for a malformed request, else the text alone.
  [[nodiscard]] std::string display() const { return kind_ == Kind::BadRequest ? "bad payload: " + text_ : text_; }

  bool operator==(const ImportError&) const = default;

 private:
  ImportError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace tlvn::import
