#pragma once
// Large origin files copied by several readers at once, each on a session of
// its own: the file is cut into 1 MiB stripes that readers claim from a shared
// counter. Each reader drives its session from a thread of its own (poll(2)
// on its socket, two READs in flight) and appends the stripes that are then
// in order to the local file itself, so the file only ever holds a prefix of
// whole stripes. One coordinator (the caller's task) reports what was
// appended and, every 0.4 s or so, measures the rate and may add a reader. A
// newcomer that brings no more than 12 % is retired and the fan-out never
// grows again for this file. When the server keeps up (a short look at the
// rate already shows the gain) the next reader comes at once rather than a
// whole window later, so a fast server is met with the fan-out it can serve
// while most of the file is still to be read.
//
//   auto done = co_await read_file_striped(partial, progress, have, size, pacer, origin, handle);
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/manifest.hpp"
#include "core/clock.hpp"
#include "nfs/nfs_session.hpp"

namespace tlvn::nfs {

inline constexpr std::uint64_t kStripeSize = 1u << 20;
inline constexpr std::uint64_t kStripeMaxReaders = 6;
inline constexpr std::uint64_t kStripesInFlight = 32;
inline constexpr std::size_t kStripeResultSlots = 38;
inline constexpr std::chrono::nanoseconds kStripeWindow{400'000'000};
inline constexpr std::uint64_t kStripesLeftToGrow = 33;
inline constexpr double kStripeNewcomerGain = 1.12;
inline constexpr double kStripeCapFactor = 0.9;
inline constexpr std::chrono::seconds kStripeStallLimit{60};
// The early look: at least this long and this many bytes received since the
// window began.
inline constexpr std::chrono::nanoseconds kStripeEarlyWindow{50'000'000};
inline constexpr std::uint64_t kStripeEarlyBytes = 8 * kStripeSize;
// Remainders from this size on go through the striped reader; smaller ones
// through the plain READ loop.
inline constexpr std::uint64_t kStripedReadThreshold = 8'388'608;

// Called with kind 1 and the byte count after each stripe is appended.
using NfsReadProgress = std::function<void(std::uint8_t kind, std::uint64_t bytes)>;
inline constexpr std::uint8_t kNfsBytesWritten = 1;

// The caller's bandwidth limiter, seen from below the area that owns it: its
// configured rate (bytes per second, 0: no limit) for the cap test, and the
// pacing of each append.
struct NfsReadPacing {
  std::function<std::uint64_t()> rate;
  std::function<boost::asio::awaitable<void>(std::uint64_t bytes)> acquire;
};

// The coordinator's measurement: windows of appended bytes, the decision to
// add or retire a reader, and the events that say so.
class StripeRamp {
 public:
  enum class Change { none, grow, retire };

  StripeRamp(std::string file, std::uint64_t stripe_count, std::chrono::steady_clock::time_point now);

  void appended(std::uint64_t bytes) { window_bytes_ += bytes; }
  // Once per handled message. `limiter_rate`: the limiter's configured rate,
  // none without a limiter. `grow`: start the reader numbered readers() - 1.
  // `retire`: the reader numbered readers() stops before its next stripe.
  Change after_message(std::chrono::steady_clock::time_point now, std::uint64_t next_to_write,
                       std::optional<std::uint64_t> limiter_rate);
  // Bytes of stripes that reached the coordinator, in whatever order: what
  // the readers bring, before a late low stripe holds the appends back.
  void received(std::uint64_t bytes) { window_received_ += bytes; }
  // Before after_message, once per handled message: the early look at the
  // window, on the bytes received. Once kStripeEarlyWindow and
  // kStripeEarlyBytes have passed (and before the whole window has), a rate
  // that already shows the gain keeps the pending newcomer (with none
  // pending it counts as a first measurement) and, unless capped, frozen or
  // unable to grow, adds the next reader at once; either way a new window
  // starts. It never retires: a newcomer that shows no gain early is judged
  // on its whole window by after_message.
  Change early_step(std::chrono::steady_clock::time_point now, std::uint64_t next_to_write,
                    std::optional<std::uint64_t> limiter_rate);

  [[nodiscard]] std::uint64_t readers() const { return readers_; }
  [[nodiscard]] double best_rate() const { return best_rate_; }
  [[nodiscard]] bool newcomer_pending() const { return newcomer_pending_; }
  [[nodiscard]] bool ramp_frozen() const { return ramp_frozen_; }

 private:
  // Adds a reader, to be judged on the next window.
  Change grow(double rate);
  void restart_window(std::chrono::steady_clock::time_point now);

  std::string file_;
  std::uint64_t stripe_count_;
  std::chrono::steady_clock::time_point window_start_;
  std::uint64_t window_bytes_ = 0;
  std::uint64_t window_received_ = 0;
  std::uint64_t readers_ = 1;
  double best_rate_ = 0;
  bool newcomer_pending_ = false;
  bool ramp_frozen_ = false;
};

// Megabytes (10^6 bytes) per second, to two decimals, halves away from zero.
[[nodiscard]] double stripe_rate_mbps(double bytes_per_second);

// Copies [start, end) of the origin file into `path` (which holds exactly
// `start` bytes when start > 0: appended to; else truncated; a link in its
// place is refused, never followed). Not flushed to disk: the caller syncs
// before it publishes. Each reader
// opens its own session from `origin`. On failure the file keeps the stripes
// reported through `progress` so far, in order, for a later call to continue
// from. A caller
// that abandons the read (Asio cancellation) stops every reader first.
// `clock`: the stall limit, the NFS call limits and the measurement windows.
// The stall limit counts only time in which the readers bring nothing while
// no stripe waits for `limiter` (its schedule or the inference gate): a read
// held back by pacing is not stalled, and a READ left in flight while its
// reader waited does not count that time against its own limit. With a
// limiter each stripe is appended as soon as its slot has come; a stopped
// read ends the acquire it waits on.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> read_file_striped(
    std::filesystem::path path, NfsReadProgress progress, std::uint64_t start, std::uint64_t end,
    std::optional<NfsReadPacing> limiter, NfsOrigin origin, FileHandle handle,
    ClockPtr clock = real_clock());

// How many striped reads this process started (tests tell a caller's two
// read branches apart).
[[nodiscard]] std::uint64_t striped_reads_started();

}  // namespace tlvn::nfs
