#include "util/state_write.hpp"

#include <condition_variable>
#include <mutex>

namespace tlvn::util {
namespace {

struct InFlight {
  std::mutex mutex;
  std::condition_variable ended;
  int count = 0;
};

InFlight& in_flight() {
  // Never destroyed: a writer on another thread may still end after the
  // static destructors of an exit through main have run.
  static auto* writes = new InFlight;
  return *writes;
}

thread_local int held_here = 0;

}  // namespace

StateWriteGuard::StateWriteGuard() {
  auto& w = in_flight();
  std::lock_guard lock(w.mutex);
  ++w.count;
  ++held_here;
}

StateWriteGuard::~StateWriteGuard() {
  auto& w = in_flight();
  {
    std::lock_guard lock(w.mutex);
    --w.count;
    --held_here;
  }
  w.ended.notify_all();
}

bool wait_for_state_writes(std::chrono::milliseconds bound) {
  auto& w = in_flight();
  std::unique_lock lock(w.mutex);
  return w.ended.wait_for(lock, bound, [&] { return w.count <= held_here; });
}

}  // namespace tlvn::util
