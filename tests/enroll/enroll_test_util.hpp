#pragma once
// Shared pieces of the enrollment tests: running a link coroutine to its end,
// capturing log lines, and reading the identity folder.
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace tlvn::enrolltest {

namespace asio = boost::asio;

// Runs one coroutine on a fresh io_context until it ends.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return result.get();
}

// Every log line written while it lives (text format).
class LogCapture {
 public:
  explicit LogCapture(bool json = false) {
    log::init_logging_with("info", json);
    log::set_capture([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::set_capture(nullptr); }
  [[nodiscard]] std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  [[nodiscard]] std::string all() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }
  // The JSON records (JSON format only) whose message is `message`.
  [[nodiscard]] std::vector<nlohmann::json> records(std::string_view message) const {
    std::vector<nlohmann::json> out;
    for (const auto& l : lines()) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (j.is_object() && j["fields"]["message"] == message) out.push_back(std::move(j));
    }
    return out;
  }
  [[nodiscard]] std::vector<std::string> matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace tlvn::enrolltest
