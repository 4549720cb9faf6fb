#pragma once
// The model-transfer listener: plain HTTP on 0.0.0.0:<TLVN_MODEL_TRANSFER_PORT>
// through which peer workers fetch model files under transfer grants. It
// waits for the model-transfer token and the identity, binds (retrying every
// 5 s), then admits connections under its own cap; its status record follows
// every transition. During a self-update handover it gives its port up to the
// replacement and binds again once the handover is over.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>

#include "core/clock.hpp"
#include "core/wake_signal.hpp"
#include "engine/inference_traffic_gate.hpp"

namespace tlvn::transfer {

struct ModelTransferOptions {
  // Every wait of the listener, its reload task and its pacing.
  ClockPtr clock;
  // Raised by the link after it stored a new model-transfer token; one of
  // its own (raised by nobody) when absent.
  std::shared_ptr<WakeSignal> credentials_changed;
  // The process's inference traffic gate (a part of its command state),
  // whose cap the pacing keeps to; one of its own when absent.
  std::shared_ptr<engine::InferenceTrafficGate> traffic_gate;
  // Shorter limits for tests; 15 s for a head and 60 s without progress
  // otherwise.
  std::optional<std::chrono::milliseconds> header_read_timeout;
  std::optional<std::chrono::milliseconds> io_progress_timeout;
  // A shorter time before a request head must keep to the rate floor (10 s
  // otherwise), for tests.
  std::optional<std::chrono::milliseconds> rate_floor_grace;
};

// One listener task from its start (status "waiting_for_credentials"); never
// ends by itself. Its acceptor runs on `executor`, not on the executor that
// awaits the task: that is the strand of a race. Its connections go on the
// connection loops of `executor`'s context, each on one loop for its life.
[[nodiscard]] boost::asio::awaitable<void> model_transfer_listener_task(ModelTransferOptions options,
                                                                        boost::asio::any_io_executor executor);

// Started once per process: runs the listener task, aborts it when the
// handover releases the listeners and starts a fresh one after the handover.
[[nodiscard]] boost::asio::awaitable<void> run_model_transfer_listener(ModelTransferOptions options = {});

}  // namespace tlvn::transfer
