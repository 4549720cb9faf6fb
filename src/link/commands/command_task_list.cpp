#include "link/commands/command_task_list.hpp"

#include <algorithm>

namespace tlvn::link {

void CommandTaskList::spawn(boost::asio::awaitable<void> task, std::string what) {
  // Started where the frame was read: a command's routing runs before the
  // next frame is read, and the task hands its handler on to another thread
  // itself (see route_command).
  auto handle = TaskHandle::spawn_here(executor_, std::move(task), std::move(what));
  std::lock_guard lock(mutex_);
  std::erase_if(tasks_, [](const TaskHandle& h) { return h.finished(); });
  tasks_.push_back(std::move(handle));
}

std::vector<TaskHandle> CommandTaskList::take_all() {
  std::lock_guard lock(mutex_);
  return std::exchange(tasks_, {});
}

boost::asio::awaitable<void> CommandTaskList::abort_and_join_all() {
  auto tasks = take_all();
  for (const auto& task : tasks) task.abort();
  for (const auto& task : tasks) co_await task.join();
}

bool CommandTaskList::all_finished() const {
  std::lock_guard lock(mutex_);
  return std::all_of(tasks_.begin(), tasks_.end(), [](const TaskHandle& h) { return h.finished(); });
}

std::size_t CommandTaskList::size() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

}  // namespace tlvn::link
