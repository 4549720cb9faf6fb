#pragma once
// Runs a GPU read where it costs least: in place when no driver stands
// behind the backend (the answer is the recorded failure, and a trip through
// the blocking pool would only cost an idle node two wake-ups), else on the
// blocking pool, where a driver call may take its time.
#include <boost/asio/awaitable.hpp>
#include <type_traits>
#include <utility>

#include "core/runtime.hpp"
#include "gpu/gpu_backend.hpp"

namespace tlvn::telemetry {

template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job>> run_gpu_job(const gpu::GpuBackend* backend, Job job) {
  if (gpu::answers_at_once(backend)) co_return job();
  auto read = spawn_blocking(std::move(job));
  co_return co_await std::move(read);
}

}  // namespace tlvn::telemetry
