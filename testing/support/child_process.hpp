#pragma once
// Ending a server process that a test fixture started.
#include <sys/types.h>

#include <chrono>

namespace tlvn::testing {

// Asks `pid` to stop (SIGTERM) and reaps it; one that is still running after
// `grace` is killed. Nothing happens for a pid of 0 or less.
void stop_child(pid_t pid, std::chrono::milliseconds grace);

}  // namespace tlvn::testing
