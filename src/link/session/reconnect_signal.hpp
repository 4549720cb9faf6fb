#pragma once
// The per-connection request to drop the link and reconnect: a wake-up signal
// (core/wake_signal.hpp) that only the connection routine waits on.
//
// Notifiers: the command router when a reply cannot be queued, the benchmark
// module when a final report cannot be queued, the Docker watchdog.
#include "core/wake_signal.hpp"

namespace tlvn::link {

using tlvn::WakeSignal;
using ReconnectSignal = WakeSignal;

}  // namespace tlvn::link
