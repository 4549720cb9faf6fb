#pragma once
// Running a test's own io_context until a task on it has ended.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>

namespace tlvn::testing {

// Runs `io` until `result` is ready; its value. No bound of its own: only
// this context runs the task, so giving up early would leave get() waiting
// for ever, and a loaded machine may take minutes. The suite's own timeout
// ends a task that hangs.
template <class T>
T run_to_result(boost::asio::io_context& io, std::future<T>& result) {
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return result.get();
}

// Runs `io` until the coroutine ended; its value.
template <class T>
T run_until_ready(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  return run_to_result(io, result);
}

// Runs `task` on an io_context of its own until it ended; its value.
template <class T>
T run_on_own_context(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return run_until_ready(io, std::move(task));
}

}  // namespace tlvn::testing
