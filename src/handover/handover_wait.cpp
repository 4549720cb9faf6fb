/*
 * Reads the record on the blocking pool, compares its generation, asks the caller's classifier
 * about its state, and looks at the deadline last. With that order even a zero slice gets one
 * read, and a state that arrives just before the end counts instead of a Timeout.
 */
#include "handover/handover_wait.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"
#include "handover/handover_store.hpp"

namespace tlvn::handover {
namespace {

struct RecordReadJob {
  std::filesystem::path path;
  HandoverResult<HandoverRecord> operator()() const { return read_handover_record(path); }
};

}  // namespace

boost::asio::awaitable<HandoverResult<void>> await_handover_record(HandoverRecordWait wait, ClockPtr clock) {
  const auto deadline = clock->steady_now() + wait.slice;
  for (;;) {
    // The runtime's threads never block on the file.
    auto read = spawn_blocking(RecordReadJob{wait.record_path});
    auto record = co_await std::move(read);
    if (!record) co_return std::unexpected(std::move(record).error());
    if (record->generation != wait.generation) {
      co_return std::unexpected(HandoverError::state("handover record was replaced by another generation"));
    }
    auto verdict = wait.classify(record->state);
    if (verdict.kind == HandoverWaitVerdict::Kind::Done) co_return HandoverResult<void>{};
    if (verdict.kind == HandoverWaitVerdict::Kind::Fail) co_return std::unexpected(std::move(*verdict.error));
    const auto now = clock->steady_now();
    if (now >= deadline) {
      co_return std::unexpected(
          HandoverError::timeout(wait.generation, wait.slice, wait.operation, wait.remediation, record->state));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // With a 250 ms poll and 40 ms left this sleeps 40 ms, so the last read falls near the
    // deadline. A remainder below 1 ms truncates to 0, and the 1 ms floor keeps the loop from
    // spinning on it.
    auto nap = clock->sleep(std::max(std::min(wait.poll, left), std::chrono::milliseconds(1)));
    co_await std::move(nap);
  }
}

}  // namespace tlvn::handover
