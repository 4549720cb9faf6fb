#pragma once
// The built worker running `run` in the background of an isolated node, its
// standard error in a file.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/isolated_node.hpp"
#include "support/test_support.hpp"

namespace tlvn {

struct BackgroundWorker {
  BackgroundWorker(testing::IsolatedNode& node, const std::filesystem::path& log, std::vector<std::string> env,
                   const std::filesystem::path& binary = testing::worker_binary());
  // SIGTERM, then the exit status (-1 when killed by a signal).
  int terminate();
  // SIGKILL, as a crash ends it: nothing of the worker runs on; reaped.
  void kill_now();
  // The exit status once it ended by itself within `limit` (-1 when a signal
  // ended it); nothing while it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  pid_t pid = -1;
};

}  // namespace tlvn
