#pragma once
// The connection's list of running command tasks. The inbound handler appends
// one handle per command (dropping the handles of tasks that have finished);
// at teardown the connection takes them all, aborts them and waits for each:
//
//   co_await tasks.abort_and_join_all();   // before disconnect_modules()
//
// An aborted command sends no reply. Command tasks are spawned on the list's
// executor, without any limit on how many run at once.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link/commands/task_handle.hpp"

namespace tlvn::link {

// The cmd:host_status requests of one connection that wait for a build of
// the host status: one task answers them all (see queue_host_status).
struct PendingHostStatus {
  std::mutex mutex;
  std::vector<std::string> request_ids;
  bool answering = false;  // a task is answering; it takes what arrives meanwhile
};

class CommandTaskList {
 public:
  explicit CommandTaskList(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  [[nodiscard]] const boost::asio::any_io_executor& executor() const { return executor_; }

  // Starts `task` and records its handle. The task's first steps run on the
  // calling thread when it is one of the executor's (TaskHandle::spawn_here).
  void spawn(boost::asio::awaitable<void> task, std::string what);
  // Empties the list and gives its handles in order.
  [[nodiscard]] std::vector<TaskHandle> take_all();
  // take_all, abort every task, then wait for each in list order.
  [[nodiscard]] boost::asio::awaitable<void> abort_and_join_all();
  // Whether every recorded task has ended.
  [[nodiscard]] bool all_finished() const;
  // Handles still recorded (finished ones are dropped only on the next spawn).
  [[nodiscard]] std::size_t size() const;
  // This connection's host status requests not yet answered.
  [[nodiscard]] const std::shared_ptr<PendingHostStatus>& pending_host_status() const { return host_status_; }

 private:
  boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  std::vector<TaskHandle> tasks_;
  std::shared_ptr<PendingHostStatus> host_status_ = std::make_shared<PendingHostStatus>();
};

}  // namespace tlvn::link
