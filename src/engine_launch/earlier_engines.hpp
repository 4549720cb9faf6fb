#pragma once
// The removal of the engines an earlier worker left on their GPUs (the
// benchmark engines of runs it was cut from, the containers of launches it
// never reported) runs beside the controller link: a Docker that does not
// answer must not keep the node from its controller. The start's first pass
// over them lists the containers once and asks for every removal at once,
// all within one deadline (kFirstPassLimit); what Docker has not answered by
// then is left to the retries that follow it, beside the link.
//
// Until that first pass has ended, a launch of this worker whose GPUs or
// name an earlier engine still holds waits for it: the leftovers still hold
// their GPUs, and a launch by a name noted for an unanswered create would
// race the pass, which removes a container of that name when it carries the
// note's labels. What an earlier engine holds is read from the pass's
// listing (its GPU label, its name) and from the notes; until the listing is
// answered nothing is known, and every launch waits. A launch waits at most
// until the pass's deadline: past it, it fails with a text that names the
// earlier containers still standing and what Docker has not answered, so the
// controller can try again. A launch that needs nothing of theirs goes on at
// once.
//
// A part of the process's command state; a state whose daemon never began a
// pass (a test's own) lets launches through at once.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "core/race.hpp"
#include "core/wake_all_signal.hpp"
#include "docker/docker_types.hpp"

namespace tlvn::engine {

inline constexpr std::chrono::seconds kFirstPassLimit{30};

// What a launch takes that an earlier engine might hold.
struct LaunchNeeds {
  std::string name;                   // the container name; empty: none asked for
  std::vector<std::int64_t> gpu_ids;  // none: no GPU
};

class EarlierEngines {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Before the link starts: launches wait from now on, until the pass ends
  // and at most `limit` on `clock`.
  void begin_reclaim(ClockPtr clock = real_clock(), std::chrono::milliseconds limit = kFirstPassLimit);
  // The pass's clock and deadline (for the pass's own requests); none while
  // no pass runs.
  [[nodiscard]] ClockPtr clock() const;
  [[nodiscard]] std::optional<TimePoint> deadline() const;

  // Docker's listing of every container, and the containers (by id) the
  // pass removes of it now. Given once.
  void listed(const std::vector<docker::ContainerSummary>& containers, const std::vector<std::string>& removing);
  // The pass has no listing to give (Docker out of reach, its listing
  // refused): nothing more will be known of what the leftovers hold.
  void unlisted();
  // The noted containers (ids, or names of unanswered creates) the pass
  // removes now. Given once.
  void noted(const std::vector<std::string>& removing);
  // The container of the pass (`container` as it was given: an id, or the
  // noted name) is removed or gone: Docker has answered so now, or a retry
  // has removed it since.
  void answered(const std::string& container);
  // Docker has answered the removal of a container of the pass with a
  // refusal: it still stands.
  void refused(const std::string& container);
  // The first pass has ended, whatever it could remove.
  void end_reclaim();

  [[nodiscard]] bool reclaiming() const;
  // Completes at once when no first pass is under way or no earlier engine
  // the pass still removes holds what the launch needs; else once that
  // changes, or at the deadline with the failure's text. Cancellable.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> wait_reclaimed(LaunchNeeds needs = {});

 private:
  struct Held {
    std::optional<std::string> name;                 // none: not known
    std::optional<std::set<std::int64_t>> gpu_ids;   // none: not known (any GPU)
  };
  // What keeps the launch waiting now; none when nothing does. Under mu_.
  [[nodiscard]] bool blocks(const LaunchNeeds& needs) const;
  // Whether launches still wait: the pass runs, or it has ended with a
  // refused removal standing and its deadline not yet come. Under mu_.
  [[nodiscard]] bool holding() const;
  [[nodiscard]] std::string failure_text() const;
  [[nodiscard]] Held held_by(const std::string& container) const;

  mutable std::mutex mu_;
  bool reclaiming_ = false;                                        // under mu_
  ClockPtr clock_;                                                 // under mu_
  std::optional<TimePoint> deadline_;                              // under mu_
  std::chrono::milliseconds limit_{0};                             // under mu_
  std::optional<std::vector<docker::ContainerSummary>> listing_;  // under mu_
  bool listing_given_ = false;                                     // under mu_
  bool notes_given_ = false;                                       // under mu_
  bool ended_ = false;                                             // under mu_: end_reclaim was called
  std::set<std::string> removing_;                                 // under mu_: containers still standing
  std::set<std::string> refused_;                                  // under mu_: of removing_, refused by Docker
  WakeAllSignal changed_;
};

// What `step` gives, or none when `deadline` on `clock` comes first: the step
// is then cancelled, and with it its Docker request.
template <class T>
boost::asio::awaitable<std::optional<T>> before_deadline(ClockPtr clock, EarlierEngines::TimePoint deadline,
                                                         boost::asio::awaitable<T> step) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock->steady_now());
  auto expiry = clock->sleep(std::max(left, std::chrono::milliseconds(0)));
  auto first = co_await tlvn::race(std::move(step), std::move(expiry));
  if (first.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

// The step within the first pass's deadline, as above; without a pass (or
// one never begun), the step's own answer, however long it takes.
template <class T>
boost::asio::awaitable<std::optional<T>> within_first_pass(std::shared_ptr<EarlierEngines> first_pass,
                                                           boost::asio::awaitable<T> step) {
  const auto deadline = first_pass ? first_pass->deadline() : std::nullopt;
  if (!deadline) {
    T done = co_await std::move(step);
    co_return std::optional<T>(std::move(done));
  }
  auto cut = before_deadline(first_pass->clock(), *deadline, std::move(step));
  co_return co_await std::move(cut);
}

}  // namespace tlvn::engine
