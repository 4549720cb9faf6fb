#pragma once
// The removal of the engines an earlier worker left on their GPUs (the
// benchmark engines of runs it was cut from, the containers of launches it
// never reported) runs beside the controller link: a Docker that does not
// answer must not keep the node from its controller. Until the start's first
// pass over them has ended, an engine launch of this worker waits for it:
// the leftovers still hold their GPUs, and a launch by a name noted for an
// unanswered create would race the pass, which removes a container of that
// name when it carries the note's labels.
//
// A part of the process's command state; a state whose daemon never began a
// pass (a test's own) lets launches through at once.
#include <atomic>
#include <boost/asio/awaitable.hpp>

#include "core/wake_all_signal.hpp"

namespace tlvn::engine {

class EarlierEngines {
 public:
  // Before the link starts: launches wait from now on.
  void begin_reclaim();
  // The first pass has ended, whatever it could remove.
  void end_reclaim();
  [[nodiscard]] bool reclaiming() const { return reclaiming_.load(); }
  // Completes once no first pass is under way; cancellable.
  [[nodiscard]] boost::asio::awaitable<void> wait_reclaimed();

 private:
  std::atomic<bool> reclaiming_{false};
  WakeAllSignal ended_;
};

}  // namespace tlvn::engine
