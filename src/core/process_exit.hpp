#pragma once
// Ending the process from inside the running daemon.
#include <functional>

namespace tlvn {

// Ends the process with `status`: through `hook` when one is set (tests record
// the status and carry on), else by flushing the standard streams and leaving
// as soon as the file updates in flight on other threads have ended (a few
// seconds at most). Other runtime threads still run and blocking jobs hold
// references into the daemon's objects, so static destructors and the
// runtime's teardown are skipped. Returns only when a hook is set.
void exit_process_now(int status, const std::function<void(int status)>& hook = {});

}  // namespace tlvn
