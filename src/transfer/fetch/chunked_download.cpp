/*
 * Downloads one file of known size as byte ranges fetched side by side, or as one stream when the
 * plan has fewer than two parts or the source ignores ranges. The calling coroutine takes
 * connections, prepares the destination with its sidecar and runs an event loop; the parts and a
 * ticker run on a strand and report to that loop through a channel. A hasher works alongside and
 * hands over the digest at the end. Progress is shared through per-part counters, from which the
 * sidecar is written so that a later call can resume.
 */
#include "transfer/fetch/chunked_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "cache/repo_copy.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/use_tuple.hpp"
#include "transfer/fetch/prefix_hasher.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::transfer {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr log::Logger kChunkedLog{"tolvane_worker::modules::staging::chunked"};
constexpr std::chrono::seconds kSidecarSavePeriod{2};

// A part that ended, or the sidecar ticker.
struct ChunkedEvent {
  // When set, the event is a tick, and index and result carry nothing.
  bool tick = false;
  std::size_t index = 0;
  std::expected<void, ChunkedDownloadError> result;
};

using ChunkedEventChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, ChunkedEvent)>;
using PrefixHashChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, PrefixHashResult)>;

// What the parts, the ticker and the hasher share with the download. Each
// holds it, so a part still ending after the download returned touches
// nothing freed. The signals, the running marks and the ticker are used on
// the strand only.
struct ChunkedRun {
  // Each part sends one event and tick_pending lets at most one tick wait, so with parts + 2 slots
  // try_send does not find the channel full; a lost part event would leave the loop waiting for
  // ever. The hasher may finish before anyone receives, hence the one slot of hash_done.
  ChunkedRun(const asio::any_io_executor& executor, std::size_t parts)
      : strand(asio::make_strand(executor)),
        events(executor, parts + 2),
        hash_done(executor, 1),
        ticker(strand),
        running(parts, 0) {
    signals.reserve(parts);
    for (std::size_t i = 0; i < parts; ++i) signals.push_back(std::make_unique<asio::cancellation_signal>());
  }

  asio::strand<asio::any_io_executor> strand;
  ChunkedEventChannel events;
  PrefixHashChannel hash_done;
  asio::steady_timer ticker;
  // Held by pointer because a cancellation_signal can be neither copied nor moved.
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
  // One mark per part, set just before its coroutine is spawned and cleared when it ends, so that
  // a drop signals only parts still running.
  std::vector<char> running;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<PrefixHashCells> cells = std::make_shared<PrefixHashCells>();
  std::atomic<bool> tick_pending{false};
};

// Raises two flags and returns without waiting. The cells outlive this call because the hasher's
// completion handler holds the run.
void stop_prefix_hasher(ChunkedRun& run) {
  run.cells->download_finished.store(true);
  run.cells->abandon.store(true);
}

// Ends every running part (its request aborted at libcurl's next call, a
// wait ended) and the ticker.
void drop_running_parts(const std::shared_ptr<ChunkedRun>& run) {
  // Set before the post: the ticker then either sees the flag at its next check or is already
  // waiting when the cancel runs on the strand. The other way round, it could start one more wait
  // after the cancel.
  run->stop->store(true);
  asio::post(run->strand, [run] {
    for (std::size_t i = 0; i < run->running.size(); ++i) {
      if (run->running[i] != 0) run->signals[i]->emit(asio::cancellation_type::terminal);
    }
    run->ticker.cancel();
  });
}

asio::awaitable<void> tick_chunk_sidecar(std::shared_ptr<ChunkedRun> run) {
  while (!run->stop->load()) {
    run->ticker.expires_after(kSidecarSavePeriod);
    auto waiting = run->ticker.async_wait(use_tuple);
    auto [ec] = co_await std::move(waiting);
    // A cancelled wait returns an error. The flag is checked as well, because the timer may have
    // expired just before the cancel, which then has nothing left to end.
    if (ec || run->stop->load()) co_return;
    // One tick waits at a time: a late loop does not get a burst of them.
    if (!run->tick_pending.exchange(true)) (void)run->events.try_send(boost::system::error_code{}, ChunkedEvent{true});
  }
}

void report_unsaved_sidecar(const fs::path& destination, const std::expected<void, std::string>& saved) {
  if (!saved) {
    kChunkedLog.warn("resume state of a partial file not saved", {{"path", destination.string()}, {"error", saved.error()}});
  }
}

// The flush before a save may take as long as the disk needs for the bytes of
// the last seconds, so it runs on the blocking pool. The job owns what it
// reads: it may outlive the download's frame when the context goes.
struct SidecarSaveJob {
  fs::path destination;
  std::uint64_t size = 0;
  std::vector<PartRange> ranges;
  std::shared_ptr<PartCounters> counters;
  std::expected<void, std::string> operator()() const {
    return save_chunk_sidecar(destination, size, ranges, *counters);
  }
};

// A failed save is logged and goes no further: it costs resumable progress, not the download.
asio::awaitable<void> save_sidecar_durably(const DownloadRequest& r, const std::vector<PartRange>& ranges,
                                           const std::shared_ptr<PartCounters>& counters) {
  // The path and ranges are copied but the counters are shared, so the save records what they hold
  // when the pool runs the job, not when it was asked for.
  SidecarSaveJob job{r.destination, r.size, ranges, counters};
  auto saving = spawn_blocking(std::move(job));
  const auto saved = co_await std::move(saving);
  report_unsaved_sidecar(r.destination, saved);
}

void start_part(const std::shared_ptr<ChunkedRun>& run, const DownloadRequest& request, PartRange range,
                std::size_t index, const std::shared_ptr<PartCounters>& counters) {
  // Posted so that the mark and the signal are touched on the strand. A drop posted later runs
  // behind this one, finds the part marked and can signal it.
  asio::post(run->strand, [run, request, range, index, counters] {
    run->running[index] = 1;
    auto on_end = [run, index](std::exception_ptr failure, std::expected<void, ChunkedDownloadError> result) {
      run->running[index] = 0;
      // An exception still becomes an event, because the loop expects one end for each part it
      // started; without it in_flight would stay above zero.
      if (failure) result = std::unexpected(ChunkedDownloadError::failed("part task failed"));
      (void)run->events.try_send(boost::system::error_code{}, ChunkedEvent{false, index, std::move(result)});
    };
    asio::co_spawn(run->strand, copy_part(request, run->stop, range, index, counters),
                   asio::bind_cancellation_slot(run->signals[index]->slot(), std::move(on_end)));
  });
}

// On every way out of the part loop: the parts, the ticker and the hasher
// stop, and the latest counters are saved when the loop was left early.
struct ChunkedRunGuard {
  std::shared_ptr<ChunkedRun> run;
  // These raw pointers lead into the coroutine's frame, so the guard must be declared after what
  // they point to and is then destroyed first.
  const DownloadRequest* request;
  const std::vector<PartRange>* ranges;
  std::shared_ptr<PartCounters> counters;
  // Cleared once the loop has drained. Left set, the destructor would write the sidecar again
  // after a finished download had removed it.
  bool save_on_exit = true;
  // A destructor cannot wait for the pool: the flush of this last save runs
  // here, once, when the download is left early.
  ~ChunkedRunGuard() {
    drop_running_parts(run);
    stop_prefix_hasher(*run);
    if (save_on_exit) {
      report_unsaved_sidecar(request->destination,
                             save_chunk_sidecar(request->destination, request->size, *ranges, *counters));
    }
  }
};

// Each thread seeds its own engine once, so concurrent calls share no state and need no lock.
bool fair_coin() {
  thread_local std::minstd_rand bits(std::random_device{}());
  return (bits() & 1u) != 0;
}

}  // namespace

// A full-length file reads as complete to a single stream and to an origin
// copy: hence the sidecar first.
std::expected<RangedStart, ChunkedDownloadError> prepare_ranged_destination(const fs::path& destination,
                                                                           std::uint64_t size,
                                                                           const std::vector<PartRange>& ranges,
                                                                           PartCounters& counters,
                                                                           const ChunkPlanConfig& config) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at this path counts as not present and leads
  // to a fresh start.
  const bool present = ::lstat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                       static_cast<std::uint64_t>(st.st_size) == size;
  auto sidecar = load_chunk_sidecar(destination, size);
  if (present && sidecar && sidecar->parts.size() == ranges.size()) {
    std::uint64_t resumed = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      const auto& part = sidecar->parts[i];
      // The last bytes of an unfinished part are fetched again. With the default rewind of 8 MiB,
      // a part with 20 of 25 MiB done goes on from 12 MiB, one with 5 MiB done from 0, and a
      // complete one keeps its full count.
      std::uint64_t done = part.done;
      if (done < PartRange{part.start, part.end}.length()) {
        done = done > config.resume_rewind ? done - config.resume_rewind : 0;
      }
      // Keeps the counter within this plan's range, whatever the sidecar recorded.
      done = std::min(done, ranges[i].length());
      counters[i].store(done);
      resumed += done;
    }
    return RangedStart{.resumed = resumed};
  }
  // Each step may be the last one reached: with the sidecar saved but the file not yet at full
  // length, the next call finds the size wrong and starts over again.
  if (auto reset = reset_partial_download(destination); !reset) return std::unexpected(reset.error());
  for (auto& counter : counters) counter.store(0);
  if (auto saved = save_chunk_sidecar(destination, size, ranges, counters); !saved) {
    return std::unexpected(ChunkedDownloadError::failed(saved.error()));
  }
  auto opened = cache::open_staging_file(destination, true);
  if (!opened)
    return std::unexpected(ChunkedDownloadError::failed("create destination file: " + opened.error().display()));
  util::UniqueFd fd(*opened);
  // Gives the file its final length at once, so parts can write at their own offsets in any order.
  // Bytes not yet written read as zeros; only the counters tell them from data.
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
    return std::unexpected(
        ChunkedDownloadError::failed("preallocate destination file: " + util::IoError::last().display()));
  }
  return RangedStart{.fresh = true};
}

namespace {

// The preparation waits for the disk, so it runs on the blocking pool and
// owns what it reads.
struct PrepareRangedJob {
  fs::path destination;
  std::uint64_t size = 0;
  std::vector<PartRange> ranges;
  // Shared, not copied: the job fills these counters for the coroutine waiting on it.
  std::shared_ptr<PartCounters> counters;
  ChunkPlanConfig config;
  std::expected<RangedStart, ChunkedDownloadError> operator()() const {
    return prepare_ranged_destination(destination, size, ranges, *counters, config);
  }
};

// Works on its own copy of the request, which leaves the caller's intact for the one-stream
// fallback. A failed preparation returns before the guard exists, as no task is running yet.
asio::awaitable<DownloadResult> run_ranged_parts(DownloadRequest r, std::uint32_t part_count,
                                                 std::uint64_t connections) {
  const ChunkPlanConfig config;
  const std::vector<PartRange> ranges = plan_part_ranges(r.size, part_count);
  auto counters = std::make_shared<PartCounters>(ranges.size());
  bool fresh = false;
  {
    PrepareRangedJob job{r.destination, r.size, ranges, counters, config};
    auto preparing = spawn_blocking(std::move(job));
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return std::unexpected(prepared.error());
    if (r.progress) r.progress->resume_at(prepared->resumed);
    fresh = prepared->fresh;
  }
  // A resumed plan is saved with its counters as resumed (rewound, and in
  // this plan's ranges); a fresh one was saved as it was made.
  if (!fresh) {
    auto saving = save_sidecar_durably(r, ranges, counters);
    co_await std::move(saving);
  }

  const auto executor = co_await asio::this_coro::executor;
  auto run = std::make_shared<ChunkedRun>(executor, ranges.size());
  // From here on every way out, an exception from a co_await included, passes through the guard.
  ChunkedRunGuard guard{run, &r, &ranges, counters};

  PrefixHasher hasher(r.destination, r.size, ranges, counters, r.progress, run->cells, r.clock);
  asio::co_spawn(executor, PrefixHasher::run(std::move(hasher)),
                 [run](std::exception_ptr failure, PrefixHashResult result) {
                   // A hasher that threw yields an empty digest, not an error, so the download can
                   // still succeed without one.
                   if (failure) result = std::optional<std::string>{};
                   (void)run->hash_done.try_send(boost::system::error_code{}, std::move(result));
                 });
  asio::co_spawn(run->strand, tick_chunk_sidecar(run), [](std::exception_ptr) {});

  // At least one, or no part would start and the loop below would be skipped.
  const std::size_t most = std::max<std::uint64_t>(connections, 1);
  std::size_t next = 0;
  std::size_t in_flight = 0;
  // Hands out ranges in file order, each one once, until the limit is reached. A failed part is
  // not started again here; the sidecar leaves it to a later call.
  auto start_more = [&] {
    while (next < ranges.size() && in_flight < most) {
      start_part(run, r, ranges[next], next, counters);
      ++next;
      ++in_flight;
    }
  };
  start_more();
  std::optional<ChunkedDownloadError> first_error;
  bool range_ignored = false;
  // A source whose file has another size cannot complete any part: the
  // parts still running stop and none more is started.
  bool size_differs = false;
  std::vector<ChunkedEvent> batch;
  // in_flight counts started parts whose end has not been handled yet, so after an error the loop
  // still runs until the last part has reported. Ticks do not change it.
  while (in_flight > 0) {
    auto receiving = run->events.async_receive(asio::use_awaitable);
    batch.clear();
    batch.push_back(co_await std::move(receiving));
    // Takes whatever else is ready, so several ended parts and a tick are handled in one round.
    while (run->events.try_receive([&](boost::system::error_code, ChunkedEvent e) { batch.push_back(std::move(e)); })) {
    }
    const bool ticked = std::any_of(batch.begin(), batch.end(), [](const ChunkedEvent& e) { return e.tick; });
    // Both kinds ready at once: which is served first is left to chance.
    const bool tick_first = ticked && fair_coin();
    auto save_tick = [&]() -> asio::awaitable<void> {
      // Cleared before the save, so a tick that falls during a slow flush is queued for the next
      // round.
      run->tick_pending.store(false);
      if (range_ignored || size_differs) co_return;
      auto saving = save_sidecar_durably(r, ranges, counters);
      co_await std::move(saving);
    };
    // Going first, the save holds back start_more() until the flush is done; going last, it lets
    // freed connections be used again before it.
    if (tick_first) {
      auto saving = save_tick();
      co_await std::move(saving);
    }
    for (auto& event : batch) {
      if (event.tick) continue;
      --in_flight;
      if (range_ignored || size_differs) continue;  // parts being dropped
      if (!event.result) {
        const auto kind = event.result.error().kind();
        if (kind == ChunkedDownloadError::Kind::RangeIgnored || kind == ChunkedDownloadError::Kind::SourceSizeDiffers) {
          // Neither kind of error leaves a part worth continuing. The hasher stops, the counters
          // are saved and the parts are dropped; later rounds only count their ends.
          stop_prefix_hasher(*run);
          {
            auto saving = save_sidecar_durably(r, ranges, counters);
            co_await std::move(saving);
          }
          drop_running_parts(run);
          if (kind == ChunkedDownloadError::Kind::RangeIgnored) {
            range_ignored = true;
          } else {
            size_differs = true;
            // Replaces an ordinary error kept earlier: the size mismatch is what the caller gets.
            first_error = std::move(event.result.error());
          }
          continue;
        }
        // An ordinary failure does not stop the others. The first is kept for the caller while the
        // remaining ranges are still fetched, which leaves less for the next call.
        if (!first_error) first_error = std::move(event.result.error());
      }
      start_more();
    }
    if (ticked && !tick_first) {
      auto saving = save_tick();
      co_await std::move(saving);
    }
  }
  guard.save_on_exit = false;
  // The dropped parts have ended: nothing writes to the file any more.
  if (range_ignored) co_return std::unexpected(ChunkedDownloadError::range_ignored());
  if (size_differs) co_return std::unexpected(std::move(*first_error));

  {
    auto saving = save_sidecar_durably(r, ranges, counters);
    co_await std::move(saving);
  }
  if (first_error) co_return std::unexpected(std::move(*first_error));
  // The sum checks that parts which ended without an error also covered the whole file; if not,
  // the sidecar stays.
  std::uint64_t done = 0;
  for (const auto& c : *counters) done += c.load();
  if (done != r.size)
    co_return std::unexpected(ChunkedDownloadError::failed("parts ended before the planned file size"));
  // Without its sidecar a full-length file counts as complete, so this must stay behind the check
  // above.
  remove_chunk_sidecar(r.destination);
  // The hasher may lag behind the parts: with 200 MiB fetched and 150 MiB hashed, progress
  // switches to verifying while the rest is hashed.
  if (run->cells->hashed.load() < r.size && r.progress) r.progress->begin_verify_now();
  run->cells->download_finished.store(true);
  auto hashing = run->hash_done.async_receive(asio::use_awaitable);
  auto digest = co_await std::move(hashing);
  co_return digest;
}

}  // namespace

// With the defaults, 200 MiB over 8 connections wants 4 parts of up to 64 MiB, is raised to 8 to
// use every connection, and stays under the 12 that min_part_size allows. For 64 MiB over 8, the
// wanted 8 is cut to 4 parts of 16 MiB.
std::uint32_t plan_part_count(std::uint64_t size, std::uint64_t connections, const ChunkPlanConfig& config) {
  if (connections < 2 || size < config.min_parallel_size) return 1;
  const std::uint64_t min_part = std::max<std::uint64_t>(config.min_part_size, 1);
  const std::uint64_t target = std::max<std::uint64_t>(config.target_part_size, 1);
  // Rounded down, so an even split into this many parts makes none smaller than min_part_size.
  const std::uint64_t most = std::max<std::uint64_t>(size / min_part, 1);
  std::uint64_t wanted = size / target + (size % target != 0 ? 1 : 0);
  // Spread over every connection while the parts stay large enough.
  if (wanted < std::min(most, connections)) wanted = connections;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(std::min(wanted, most), 1, kMaxDownloadParts));
}

// For 10 bytes in 4 parts, q and r are both 2, which gives [0,3), [3,6), [6,8) and [8,10). Zero
// parts give an empty list.
std::vector<PartRange> plan_part_ranges(std::uint64_t size, std::uint32_t parts) {
  std::vector<PartRange> out;
  if (parts == 0) return out;
  out.reserve(parts);
  const std::uint64_t q = size / parts;
  const std::uint64_t r = size % parts;
  std::uint64_t start = 0;
  for (std::uint32_t i = 0; i < parts; ++i) {
    const std::uint64_t length = q + (i < r ? 1 : 0);
    out.push_back({start, start + length});
    start += length;
  }
  return out;
}

asio::awaitable<TransferConnections> acquire_transfer_connections(std::shared_ptr<staging::ConnectionLimit> pool,
                                                                  std::uint64_t size) {
  TransferConnections got;
  if (!pool) co_return got;
  // Room for both permits is made before anything is taken, so adding one cannot fail for memory
  // and lose connections already taken.
  got.permits.reserve(2);
  auto taking = pool->take();
  co_await std::move(taking);
  got.permits.emplace_back(pool, 1);
  // The slot just taken is counted too. With 7 more free, 200 MiB plans 8 parts and asks for the
  // other 7; if try_take refuses, count stays 1 and the file goes as one stream.
  const std::uint64_t wanted = plan_part_count(size, pool->free_slots() + 1);
  if (wanted >= 2 && pool->try_take(wanted - 1)) {
    got.permits.emplace_back(pool, wanted - 1);
    got.count = wanted;
  }
  co_return got;
}

asio::awaitable<DownloadResult> download_ranged_parts(DownloadRequest r) {
  // Held until the call returns, the one-stream fallback included.
  auto taking = acquire_transfer_connections(r.connections, r.size);
  const TransferConnections connections = co_await std::move(taking);
  const std::uint32_t parts = plan_part_count(r.size, connections.count);
  if (parts < 2) {
    auto single = download_single_stream(std::move(r));
    co_return co_await std::move(single);
  }
  auto parallel = run_ranged_parts(r, parts, connections.count);
  auto outcome = co_await std::move(parallel);
  if (outcome || outcome.error().kind() != ChunkedDownloadError::Kind::RangeIgnored) co_return outcome;
  kChunkedLog.warn("source does not honour byte ranges — falling back to one stream", {{"url", loggable_url(r.url)}});
  // The file may already have its full length with gaps in it, which a single stream would take
  // for complete, so it is reset first and progress goes back to zero.
  if (auto reset = reset_partial_download(r.destination); !reset) co_return std::unexpected(reset.error());
  if (r.progress) r.progress->resume_at(0);
  auto single = download_single_stream(std::move(r));
  co_return co_await std::move(single);
}

asio::awaitable<std::expected<std::optional<std::string>, PeerFetchError>> fetch_file_chunked_or_single(
    DownloadRequest r) {
  // Copied out before the request is moved away, as both are needed to classify a failure.
  // progress may be null; abandon must not be.
  auto progress = r.progress;
  auto abandon = r.abandon;
  auto download = download_ranged_parts(std::move(r));
  auto result = co_await std::move(download);
  // A finished download is returned even if a cancellation arrived meanwhile.
  if (result) co_return std::move(*result);
  if ((progress && progress->is_cancelled()) || abandon->load()) {
    co_return std::unexpected(
        PeerFetchError(PeerFetchError::Kind::Cancelled, std::string(staging::kTransferCancelledText)));
  }
  co_return std::unexpected(PeerFetchError(PeerFetchError::Kind::Transfer, result.error().display()));
}

}  // namespace tlvn::transfer
