/*
 * Races a command's work against a timer, turning expiry into an error result, and words the
 * refusal of a kind its module lacks.
 */
#include "link/commands/command_table.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/race.hpp"
#include "core/use_tuple.hpp"

namespace tlvn::link {

namespace asio = boost::asio;

asio::awaitable<ModuleResult> run_within_time_limit(std::string kind, asio::awaitable<ModuleResult> work,
                                                    std::chrono::milliseconds limit, double scale) {
  // The scaled product is fractional and the cast truncates it: 1500 ms at scale 0.001 waits 1 ms.
  const auto real_limit = std::chrono::duration_cast<std::chrono::milliseconds>(limit * scale);
  // Callers keep kNoTimeLimit away from here, since its zero wait would expire at once.
  asio::steady_timer timer(co_await asio::this_coro::executor, real_limit);
  auto expiry = timer.async_wait(use_tuple);
  auto outcome = co_await tlvn::race(std::move(work), std::move(expiry));
  // The index follows the race's argument order: 1 is the timer.
  if (outcome.index() == 1) {
    // The handler is dropped where it stands; what it started stays.
    co_return std::unexpected(
        ModuleError::other(fmt::format("{} exceeded worker timeout of {}ms", kind, limit.count())));
  }
  co_return std::move(std::get<0>(outcome));
}

ModuleError unlisted_command(std::string_view module, std::string_view kind) {
  return ModuleError::capability_unavailable(fmt::format("{} owns no command {}", module, kind));
}

}  // namespace tlvn::link
