/*
 * Turns a stage operation's limiter and cancel into the hooks an origin copy calls while it runs,
 * then moves a whole-repository request into the NFS fetch and returns its result unchanged.
 */
#include "staging/origin_whole_fetch.hpp"

namespace tlvn::staging {

namespace asio = boost::asio;

void control_origin_copy(cache::OriginRepoCopy& copy, const std::shared_ptr<transfer::BandwidthLimiter>& limiter,
                         const std::shared_ptr<StageOperation>& operation) {
  // The hooks capture the shared pointers by value, so the limiter and the operation live as long
  // as the copy holds them. Without a limiter or an operation the copy's own defaults stay.
  if (limiter) {
    copy.pacing =
        nfs::NfsReadPacing{[limiter] { return limiter->rate(); },
                           [limiter](std::uint64_t n) { return transfer::bandwidth_limiter_acquire(limiter, n); }};
  }
  if (operation) {
    copy.cancelled = [operation] { return operation->cancelled(); };
    copy.wait_cancelled = [operation] { return wait_stage_operation_cancelled(operation); };
  }
  copy.cancelled_text = std::string(kTransferCancelledText);
}

asio::awaitable<std::expected<void, nfs::OriginTransferError>> fetch_origin_repo_whole(WholeFetchRequest request) {
  cache::NfsWholeFetch fetch;
  control_origin_copy(fetch, request.limiter, request.operation);
  fetch.repo_id = std::move(request.repo_id);
  fetch.repo_dir = std::move(request.repo_dir);
  fetch.observer = std::move(request.observer);
  fetch.wanted_revision = std::move(request.wanted_revision);
  fetch.origin = std::move(request.origin);
  fetch.clock = std::move(request.clock);
  auto fetching = cache::fetch_nfs_repo_whole(std::move(fetch));
  co_return co_await std::move(fetching);
}

}  // namespace tlvn::staging
