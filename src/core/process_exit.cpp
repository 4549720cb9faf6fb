#include "core/process_exit.hpp"

#include <cstdio>
#include <cstdlib>

namespace tlvn {

void exit_process_now(int status, const std::function<void(int status)>& hook) {
  if (hook) {
    hook(status);
    return;
  }
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace tlvn
