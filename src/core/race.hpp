#pragma once
// `a || b` of Asio's awaitable operators, with both branches on a strand of
// their own. The operator starts its branches on the awaiting coroutine's
// executor; on the runtime's multi-threaded context (no strand) they can end
// on two threads at once, and the loser's cancellation then runs beside its
// own completion. Asio's cancellation slots are not thread-safe: that race
// corrupted the heap. Every race in the daemon goes through here.
//
// A side's own executor is that strand: what a side spawns to run beside it
// (accepted connections, a controller connection's tasks) goes on an
// executor taken before the race, or the strand runs it all one at a time.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

namespace tlvn {

namespace race_detail {

using namespace boost::asio::experimental::awaitable_operators;

template <class A, class B>
using Result = decltype(std::declval<boost::asio::awaitable<A>>() || std::declval<boost::asio::awaitable<B>>());

// The race's own cancellation signal, outliving both sides: the caller's
// cancellation reaches the strand by a post and is passed on there, and only
// while the race still runs (Asio 1.81 passes a cancellation across executors
// by a dispatch that can outlive the operation it cancels).
struct Shared {
  explicit Shared(boost::asio::strand<boost::asio::any_io_executor> s) : strand(std::move(s)) {}
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::cancellation_signal signal;
  bool done = false;  // touched on the strand only
};

// In an optional: co_spawn needs a result it can default-construct, and a
// branch's value (an accepted socket, say) may have no such form.
template <class A, class B>
boost::asio::awaitable<std::optional<typename Result<A, B>::value_type>> race_here(std::shared_ptr<Shared> shared,
                                                                                   boost::asio::awaitable<A> a,
                                                                                   boost::asio::awaitable<B> b) {
  struct MarkDone {
    Shared& s;
    ~MarkDone() { s.done = true; }
  } mark{*shared};
  co_return co_await (std::move(a) || std::move(b));
}

}  // namespace race_detail

// What `a || b` gives: the index of the first branch to finish and its
// value; the other is cancelled and awaited.
template <class A, class B>
race_detail::Result<A, B> race(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  namespace asio = boost::asio;
  const auto executor = co_await asio::this_coro::executor;
  auto shared = std::make_shared<race_detail::Shared>(asio::make_strand(executor));
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected()) {
    caller.assign([shared](asio::cancellation_type type) {
      asio::post(shared->strand, [shared, type] {
        if (!shared->done) shared->signal.emit(type);
      });
    });
  }
  auto raced = race_detail::race_here(shared, std::move(a), std::move(b));
  auto on_strand = asio::co_spawn(shared->strand, std::move(raced),
                                  asio::bind_cancellation_slot(shared->signal.slot(), asio::use_awaitable));
  // The caller's slot is handed back as the race ends, however it ends.
  struct HandBack {
    asio::cancellation_slot slot;
    ~HandBack() {
      if (slot.is_connected()) slot.clear();
    }
  } hand_back{caller};
  auto won = co_await std::move(on_strand);
  co_return std::move(*won);
}

}  // namespace tlvn
