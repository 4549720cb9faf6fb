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

#include "support/log_capture.hpp"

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

using tlvn::testing::LogCapture;

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace tlvn::enrolltest
