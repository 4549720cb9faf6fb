/*
 * Wraps a weights verification as a callable for the blocking pool, with a check that stops it on
 * cancellation and reports progress, and turns an exception from the job into an error value.
 */
#include "staging/verification_job.hpp"

#include <exception>

#include "core/runtime.hpp"

namespace tlvn::staging {

namespace {

using VerificationResult = std::expected<void, cache::WeightsError>;

struct BlockingVerification {
  VerificationJob job;

  VerificationResult operator()() {
    // Both pointers lead into `job`, which lives in this object until the call returns.
    const StageOperation* op = job.operation ? job.operation->operation().get() : nullptr;
    const ActivityProgressHandle* activity = job.activity ? &*job.activity : nullptr;
    const auto total = job.total_bytes;
    const cache::HashCheck progress =
        [op, activity, total](std::optional<std::uint64_t> bytes) -> std::expected<void, cache::WeightsError> {
      if (op != nullptr && op->cancelled()) return std::unexpected(cache::WeightsError::cancelled());
      // A call without a byte count is a cancellation check alone.
      if (activity != nullptr && bytes) activity_add_progress(*activity, kVerifyingWeightsDetail, *bytes, total);
      return {};
    };
    // The manifest is moved out, so the object serves one call.
    const cache::VerificationInputs inputs{job.repository_dir, job.files_dir, std::move(job.manifest), job.node_id,
                                           job.force};
    return cache::run_weights_verification(inputs, progress);
  }
};

}  // namespace

boost::asio::awaitable<VerificationResult> verify_weights_manifest_task(VerificationJob job) {
  BlockingVerification work{std::move(job)};
  try {
    auto run = spawn_blocking(std::move(work));
    co_return co_await std::move(run);
  } catch (const std::exception& e) {
    co_return std::unexpected(cache::WeightsError::task_failed(e.what()));
  }
}

}  // namespace tlvn::staging
