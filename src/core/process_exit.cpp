#include "core/process_exit.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/log.hpp"
#include "util/state_write.hpp"

namespace tlvn {

void exit_process_now(int status, const std::function<void(int status)>& hook) {
  if (hook) {
    hook(status);
    return;
  }
  // A file update under way on another thread (a renewed identity, the
  // manifest, the worker state) is finished rather than cut between its
  // steps; a disk that hangs does not hold the exit past the bound.
  if (!util::wait_for_state_writes(std::chrono::seconds(5)))
    log::warn("exiting while a file update is still under way");
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace tlvn
