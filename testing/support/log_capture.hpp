#pragma once
// Every log line the process writes while a LogCapture lives, for tests that
// check what was logged. Header-only: the test executables link the logging
// library themselves.
#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace tlvn::testing {

class LogCapture {
 public:
  // Logging at "info", in JSON when `json` is set, else as text.
  explicit LogCapture(bool json = false) {
    log::init_logging_with("info", json);
    log::set_capture([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::set_capture(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // All lines, each ended by a newline (for failure messages).
  [[nodiscard]] std::string all() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }
  // The lines that contain `needle`.
  [[nodiscard]] std::vector<std::string> matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  [[nodiscard]] std::size_t count(std::string_view needle) const { return matching(needle).size(); }
  // The JSON records (JSON format only) whose message is `message`.
  [[nodiscard]] std::vector<nlohmann::json> records(std::string_view message) const {
    std::vector<nlohmann::json> out;
    for (const auto& l : lines()) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (j.is_object() && j["fields"]["message"] == message) out.push_back(std::move(j));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tlvn::testing
