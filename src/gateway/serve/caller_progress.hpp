#pragma once
// How the listeners tell a caller that reads slowly from one that stopped
// reading, or one that trickles a request to hold its slot. A write entering
// the socket says little: with a send buffer of several MiB, a reader at a
// few KiB/s finds room for the next write only after the tens of seconds it
// takes to drain a third of it. What the caller's end acknowledged is what
// it took: its window opens only as it reads. And a byte now and then is no
// progress: a caller must keep to a least rate, as a web server's request
// timeouts ask (Apache's mod_reqtimeout), whether or not it has credentials.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tlvn::gateway {

// Bytes of ours in a socket's send queue that the peer has not acknowledged
// (sent or not); none when the kernel does not say.
[[nodiscard]] std::optional<std::uint64_t> bytes_not_taken(int socket);
// How long ago the caller's side last acknowledged anything on the socket
// (for a kept connection: when it took the last bytes of its answer), or
// nothing where the socket cannot tell.
[[nodiscard]] std::optional<std::chrono::milliseconds> since_last_acknowledgement(int socket);

// What a caller sends while its connection ends, read and dropped from a
// socket in non-blocking mode, `dropped` counting: until it holds no more
// (wait), `dropped` reaches `until` (bound), or the caller ended or the
// socket failed (ended).
enum class DropEnd : std::uint8_t { wait, bound, ended };
[[nodiscard]] DropEnd drop_received(int socket, std::size_t& dropped, std::size_t until);

// Makes the socket's close a reset, which drops what of ours is still in
// its send queue instead of leaving it to a caller that will not take it.
void reset_on_close(int socket);

// The least rate of a listener's callers: a request head or body must
// average `bytes_per_second` once `grace` has passed since it began, and
// an answer must be taken at that rate averaged over the progress limit.
struct RateFloor {
  std::uint64_t bytes_per_second = 500;
  std::chrono::milliseconds grace{10'000};
};

// The listeners' floor: TLVN_LISTENER_MIN_RATE bytes a second after 10 s.
[[nodiscard]] RateFloor listener_rate_floor();

// When the caller last took bytes of ours, from looks at its socket. A look
// that finds the count moved knows only that it moved since the look
// before: counted from the look, a limit would end up to a whole interval
// between looks late. The socket also tells how long ago the caller's side
// last acknowledged anything, which is no earlier than the acknowledgement
// that took the bytes (a later one, such as the answer to a probe of its
// shut window, only makes it later); so the later of that and the look
// before is a time the caller took bytes at or after, and a limit counted
// from it is never short. It cannot see bytes a caller read while its
// window stayed shut: a caller's machine tells of those only when it
// reopens the window (see the README on large receive buffers).
class LastTaken {
 public:
  explicit LastTaken(std::chrono::steady_clock::time_point start) : previous_look_(start) {}
  // One look at `now`: what the caller has taken so far, none where the
  // socket cannot tell.
  std::optional<std::uint64_t> look(int socket, std::chrono::steady_clock::time_point now);
  // When the caller last took bytes, as far as the looks tell: the epoch
  // before a look saw any.
  [[nodiscard]] std::chrono::steady_clock::time_point at() const { return at_; }

 private:
  std::uint64_t taken_ = 0;
  std::chrono::steady_clock::time_point at_{};
  std::chrono::steady_clock::time_point previous_look_;
};

// What a caller took of an answer over the last progress limit, from looks
// at the socket every 1/64 of the limit: one whose answer waits in the
// socket and that took less than the floor's rate over the whole limit is
// ended within one look of the limit. A look that finds the send queue
// empty starts the window again: the caller took all there was, and what
// comes next is ours to send (an engine or a paced file), not its to take.
class TakenWindow {
 public:
  static constexpr std::size_t kLooksPerLimit = 64;
  explicit TakenWindow(std::chrono::milliseconds limit) : limit_(limit) {}
  [[nodiscard]] std::chrono::milliseconds look_interval() const {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(limit_ / kLooksPerLimit),
                    std::chrono::milliseconds(1));
  }
  // Forgets what was seen: the next look begins a window.
  void restart() { count_ = 0; }
  // One look: `taken` acknowledged so far, `caught_up` when nothing of ours
  // waits in the socket. True when the caller took less than `floor` bytes a
  // second over the whole limit up to `now`.
  [[nodiscard]] bool below_floor(std::chrono::steady_clock::time_point now, std::uint64_t taken, bool caught_up,
                                 std::uint64_t floor);

 private:
  struct Look {
    std::chrono::steady_clock::time_point at;
    std::uint64_t taken = 0;
  };
  // The looks of the last limit and one before it, oldest first from `first_`
  // (at least 3/4 of an interval apart).
  static constexpr std::size_t kKept = kLooksPerLimit * 4 / 3 + 4;
  std::chrono::milliseconds limit_;
  std::array<Look, kKept> looks_{};
  std::size_t first_ = 0;
  std::size_t count_ = 0;
};

}  // namespace tlvn::gateway
