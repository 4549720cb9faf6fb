#include "engine_launch/earlier_engines.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <string_view>

#include "core/log.hpp"
#include "core/race.hpp"
#include "docker/running_containers.hpp"
#include "engine/engine_metrics.hpp"

namespace tlvn::engine {

namespace {

constexpr log::Logger kEarlierEnginesLog{"tolvane_worker::engine::earlier"};

// The GPU label of an engine container: "0,2". None when it cannot be read.
std::optional<std::set<std::int64_t>> gpu_label_ids(std::string_view text) {
  std::set<std::int64_t> ids;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto piece = text.substr(0, comma);
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), id);
    if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size() || id < 0) return std::nullopt;
    ids.insert(id);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return ids;
}

// How many containers (and requests) a launch's failure names before it
// counts the rest.
constexpr std::size_t kFailureTextNamesMost = 5;

std::string seconds_text(std::chrono::milliseconds limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s";
}

}  // namespace

void EarlierEngines::begin_reclaim(ClockPtr clock, std::chrono::milliseconds limit) {
  {
    const std::lock_guard hold(mu_);
    clock_ = clock ? std::move(clock) : real_clock();
    deadline_ = clock_->steady_now() + limit;
    limit_ = limit;
    reclaiming_ = true;
    ended_ = false;
  }
  changed_.notify_all();
}

ClockPtr EarlierEngines::clock() const {
  const std::lock_guard hold(mu_);
  return clock_;
}

std::optional<EarlierEngines::TimePoint> EarlierEngines::deadline() const {
  const std::lock_guard hold(mu_);
  return deadline_;
}

void EarlierEngines::listed(const std::vector<docker::ContainerSummary>& containers,
                            const std::vector<std::string>& removing) {
  {
    const std::lock_guard hold(mu_);
    listing_ = containers;
    listing_given_ = true;
    removing_.insert(removing.begin(), removing.end());
  }
  changed_.notify_all();
}

void EarlierEngines::unlisted() {
  {
    const std::lock_guard hold(mu_);
    listing_given_ = true;
  }
  changed_.notify_all();
}

void EarlierEngines::noted(const std::vector<std::string>& removing) {
  {
    const std::lock_guard hold(mu_);
    notes_given_ = true;
    removing_.insert(removing.begin(), removing.end());
  }
  changed_.notify_all();
}

void EarlierEngines::answered(const std::string& container) {
  {
    const std::lock_guard hold(mu_);
    refused_.erase(container);
    if (removing_.erase(container) == 0) return;
  }
  changed_.notify_all();
}

void EarlierEngines::refused(const std::string& container) {
  {
    const std::lock_guard hold(mu_);
    if (!removing_.contains(container)) return;
    refused_.insert(container);
  }
  changed_.notify_all();
}

void EarlierEngines::end_reclaim() {
  {
    const std::lock_guard hold(mu_);
    ended_ = true;
    // Ended before its deadline, the pass had an answer to every request it
    // made (or made none: Docker out of reach, the process runtime): only
    // what Docker refused to remove still stands. A pass cut at its
    // deadline leaves what it had no answer for standing too.
    if (clock_ && deadline_ && clock_->steady_now() < *deadline_) {
      listing_given_ = true;
      notes_given_ = true;
      std::erase_if(removing_, [&](const std::string& container) { return !refused_.contains(container); });
    }
    // Nothing refused stands: launches need wait no longer.
    if (removing_.empty() || !clock_ || !deadline_ || clock_->steady_now() >= *deadline_) reclaiming_ = false;
  }
  changed_.notify_all();
}

bool EarlierEngines::holding() const {
  if (!reclaiming_) return false;
  // Ended with a refusal standing: launches wait for a retry only until the
  // deadline, as for a pass that still runs.
  return !ended_ || clock_->steady_now() < *deadline_;
}

bool EarlierEngines::reclaiming() const {
  const std::lock_guard hold(mu_);
  return holding();
}

EarlierEngines::Held EarlierEngines::held_by(const std::string& container) const {
  Held held;
  // A key that is no id of the listing may be a name a note gives: it holds
  // that name whether Docker made the container yet or not.
  held.name = container;
  if (!listing_) return held;
  const auto listed = std::find_if(listing_->begin(), listing_->end(), [&](const docker::ContainerSummary& c) {
    if (c.id == container) return true;
    return !c.names.empty() && docker::strip_leading_slashes(c.names.front()) == container;
  });
  // Not listed: gone, or not made yet; no GPU of it is in use.
  if (listed == listing_->end()) {
    held.gpu_ids.emplace();
    return held;
  }
  if (!listed->names.empty()) held.name = std::string(docker::strip_leading_slashes(listed->names.front()));
  if (const auto label = listed->labels.find(std::string(kEngineMetricsGpuIdsLabel)); label != listed->labels.end())
    held.gpu_ids = gpu_label_ids(label->second);
  return held;
}

bool EarlierEngines::blocks(const LaunchNeeds& needs) const {
  // Until both the listing and the notes are in, what the leftovers hold is
  // not known.
  if (!listing_given_ || !notes_given_) return true;
  return std::any_of(removing_.begin(), removing_.end(), [&](const std::string& container) {
    const Held held = held_by(container);
    if (!needs.name.empty() && held.name == needs.name) return true;
    if (needs.gpu_ids.empty()) return false;
    if (!held.gpu_ids) return true;
    return std::any_of(needs.gpu_ids.begin(), needs.gpu_ids.end(),
                       [&](std::int64_t id) { return held.gpu_ids->contains(id); });
  });
}

std::string EarlierEngines::failure_text() const {
  std::vector<std::string> standing;
  std::vector<std::string> unanswered;
  std::vector<std::string> refused;
  if (!listing_given_) unanswered.emplace_back("the container listing");
  for (const auto& container : removing_) {
    const Held held = held_by(container);
    std::string what = container.substr(0, 12);
    if (held.name && *held.name != container) what = *held.name + " (" + what + ")";
    if (held.name && *held.name == container) what = container;
    standing.push_back(what);
    (refused_.contains(container) ? refused : unanswered).push_back("the removal of " + what);
  }
  if (!listing_given_) standing.emplace_back("any the listing would show");
  // The text goes to the controller in one frame: however many leftovers
  // stand, it names the first few and counts the rest.
  const auto joined = [](const std::vector<std::string>& items) {
    std::string out;
    const std::size_t named = items.size() > kFailureTextNamesMost + 1 ? kFailureTextNamesMost : items.size();
    for (std::size_t i = 0; i < named; ++i) out += (out.empty() ? "" : ", ") + items[i];
    if (named < items.size()) out += " and " + std::to_string(items.size() - named) + " more";
    return out;
  };
  std::string text = "the engines an earlier worker left are not removed within " + seconds_text(limit_) +
                     "; still standing: " + joined(standing);
  if (!unanswered.empty()) text += "; Docker has not answered: " + joined(unanswered);
  if (!refused.empty()) text += "; Docker refused: " + joined(refused);
  return text;
}

boost::asio::awaitable<std::expected<void, std::string>> EarlierEngines::wait_reclaimed(LaunchNeeds needs) {
  const auto executor = co_await boost::asio::this_coro::executor;
  bool waited = false;
  for (;;) {
    auto registration = changed_.register_waiter(executor);
    ClockPtr clock;
    TimePoint deadline;
    {
      // Checked once registered: a change between the check and the
      // registration would ring nobody.
      const std::lock_guard hold(mu_);
      if (!holding()) {
        // A launch that waited when the pass ended at its deadline with
        // what it needs still standing is told so; one that comes later
        // finds the pass over and goes on.
        if (waited && blocks(needs)) co_return std::unexpected(failure_text());
        co_return std::expected<void, std::string>{};
      }
      if (!blocks(needs)) co_return std::expected<void, std::string>{};
      clock = clock_;
      deadline = *deadline_;
      if (clock->steady_now() >= deadline) co_return std::unexpected(failure_text());
    }
    if (!waited) kEarlierEnginesLog.info("engine launch waits for the removal of the engines an earlier worker left");
    waited = true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock->steady_now());
    auto rang = registration.wait();
    auto expiry = clock->sleep(std::max(left, std::chrono::milliseconds(0)));
    auto first = co_await tlvn::race(std::move(rang), std::move(expiry));
    if (first.index() == 1) {
      const std::lock_guard hold(mu_);
      if (!blocks(needs)) co_return std::expected<void, std::string>{};
      co_return std::unexpected(failure_text());
    }
  }
}

}  // namespace tlvn::engine
