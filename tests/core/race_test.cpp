// Races of two awaitables on a context run by many threads: sides that end
// at the same moment, a caller cancelled while its race runs, and values
// that cannot be default-constructed. Run under the sanitizers, a cancellation
// that ran beside its own operation's completion shows as a heap error.
#include "core/race.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace tlvn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<int> after(std::chrono::microseconds delay, int value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

// Movable only, with no default form: what an accepted socket is to a race.
struct Token {
  explicit Token(int v) : value(std::make_unique<int>(v)) {}
  std::unique_ptr<int> value;
};

asio::awaitable<Token> token_after(std::chrono::microseconds delay, int value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  co_return Token(value);
}

TEST(Race, SidesEndingTogetherOnManyThreadsGiveOneWinnerEachTime) {
  asio::io_context io;
  constexpr int kRaces = 4000;
  std::atomic<int> first{0}, second{0}, tokens{0};
  for (int i = 0; i < kRaces; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto raced = race(after(std::chrono::microseconds(i % 7), 1), after(std::chrono::microseconds(i % 5), 2));
          const auto won = co_await std::move(raced);
          (won.index() == 0 ? first : second)++;
          // The other side never ends first, however loaded the machine.
          auto with_tokens = race(token_after(std::chrono::microseconds(i % 3), i), after(1h, -1));
          auto got = co_await std::move(with_tokens);
          if (got.index() == 0 && *std::get<0>(got).value == i) tokens++;
        },
        asio::detached);
  }
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back([&] { io.run(); });
  threads.clear();
  EXPECT_EQ(first + second, kRaces);
  EXPECT_EQ(tokens, kRaces);
}

TEST(Race, ACallerCancelledWhileItsRaceRunsEndsItAndBothSides) {
  asio::io_context io;
  constexpr int kRaces = 2000;
  std::atomic<int> cancelled{0};
  // Each caller on a strand of its own, cancelled there (a signal is not
  // thread-safe) at once or a little later; its race's sides run elsewhere.
  for (int i = 0; i < kRaces; ++i) {
    auto strand = asio::make_strand(io);
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
          auto raced = race(after(10s, 1), after(10s, 2));
          co_await std::move(raced);
        },
        asio::bind_cancellation_slot(signal->slot(), [&, signal](std::exception_ptr e) {
          if (e) cancelled++;
        }));
    auto timer = std::make_shared<asio::steady_timer>(strand, std::chrono::microseconds(i % 50));
    timer->async_wait([timer, signal](boost::system::error_code) { signal->emit(asio::cancellation_type::terminal); });
  }
  std::vector<std::jthread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < 8; ++t) threads.emplace_back([&] { io.run(); });
  threads.clear();
  EXPECT_EQ(cancelled, kRaces);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s) << "a cancelled race waited for its sides' own end";
}

}  // namespace
}  // namespace tlvn
