/*
 * Joins many sending tasks to one writer through a bounded Asio channel and a separate bell, both
 * held in a shared state that each sender and receiver co-owns. A send first tries the channel
 * without waiting, then counts the message and rings the bell; the writer empties the queue,
 * sleeps on the bell and looks again. Terminal sends may also wait for room against a timer.
 * Closing cancels waiting senders before it shuts the channel, and objects without shared state
 * behave as closed. The end of the file builds the image list event and offers it like other
 * events.
 */
#include "link/session/outbound_channel.hpp"
#include "core/race.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"

namespace tlvn::link {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
constexpr log::Logger kOutboundChannelLog{"tolvane_worker::outbound"};
}

std::pair<OutboundSender, OutboundReceiver> make_outbound_channel(const asio::any_io_executor& executor,
                                                                  std::size_t capacity,
                                                                  std::chrono::milliseconds terminal_wait) {
  // Both halves hold the same shared state, so it lives until the last copy of either is gone.
  // Dropping the receiver does not close the channel; senders see Closed only after close().
  auto shared = std::make_shared<OutboundShared>(executor, capacity);
  return {OutboundSender(shared, terminal_wait), OutboundReceiver(shared)};
}

TrySendResult OutboundSender::try_send(WsMessage& message) const {
  if (!shared_) return TrySendResult::Closed;
  // The channel constructs its copy only when it accepts, so a refused
  // message stays with the caller.
  if (shared_->channel.try_send(error_code{}, std::move(message))) {
    // Count before ringing, so a writer woken by this bell already finds the message in accepted.
    ++shared_->accepted;
    shared_->ready.notify();
    return TrySendResult::Queued;
  }
  // A refusal has two causes, told apart by asking whether the channel is still open. Callers rely
  // on the difference: Full is logged as a dropped event, Closed stays silent.
  return shared_->channel.is_open() ? TrySendResult::Full : TrySendResult::Closed;
}

bool OutboundSender::emit_event(WsMessage message) const {
  switch (try_send(message)) {
    case TrySendResult::Queued:
      return true;
    case TrySendResult::Full:
      kOutboundChannelLog.warn("outbound WS channel full \u2014 dropping event", {{"event", message.type}});
      return false;
    case TrySendResult::Closed:
      return false;
  }
  return false;
}

asio::awaitable<bool> OutboundSender::send_terminal_message(WsMessage message) const {
  // The shared state and the limit are copied into the coroutine frame, so nothing after a
  // suspension reads the sender object, and the channel stays alive for the whole wait.
  auto shared = shared_;
  const auto wait = terminal_wait_;
  if (!shared) co_return false;
  // The quick path needs no timer. A refused try leaves the message whole, so the same object can
  // be given to async_send below.
  if (shared->channel.try_send(error_code{}, std::move(message))) {
    ++shared->accepted;
    shared->ready.notify();
    co_return true;
  }
  if (!shared->channel.is_open()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  // Both results come back, so a send that completes as the wait runs out
  // still counts as queued. A waiting send enters the queue only while the
  // writer is taking messages, so it needs no bell.
  auto [order, send_ec, timer_ec] = co_await asio::experimental::make_parallel_group(
                                        shared->channel.async_send(error_code{}, std::move(message), asio::deferred),
                                        timer.async_wait(asio::deferred))
                                        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)timer_ec;
  // When the timer wins, the group cancels the send, which then reports an error and the result is
  // false; a close() during the wait ends the same way. Only a send without error is counted,
  // which keeps accepted in step with what the writer can take.
  if (!send_ec) ++shared->accepted;
  co_return !send_ec;
}

bool OutboundSender::is_closed() const { return !shared_ || !shared_->channel.is_open(); }

asio::awaitable<std::optional<WsMessage>> OutboundReceiver::receive() const {
  auto shared = shared_;
  if (!shared) co_return std::nullopt;
  // A ring is only a hint: wake() rings with no message, and one ring can stand for several. The
  // queue is therefore tried again after each ring, before going back to sleep.
  for (;;) {
    if (auto message = try_receive()) co_return message;
    if (!shared->channel.is_open()) co_return std::nullopt;
    co_await shared->ready.wait();
  }
}

asio::awaitable<OutboundReceiver::Next> OutboundReceiver::receive_until(
    std::chrono::steady_clock::time_point deadline) const {
  using namespace asio::experimental::awaitable_operators;
  auto shared = shared_;
  if (!shared) co_return Closed{};
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  for (;;) {
    // The queue is tried before the clock, so when a message and the deadline come together, the
    // message wins. The timer only ends the wait; the result is decided by the next pass of the
    // loop.
    if (auto message = try_receive()) co_return std::move(*message);
    if (!shared->channel.is_open()) co_return Closed{};
    if (std::chrono::steady_clock::now() >= deadline) co_return Deadline{};
    // Only the bell is waited for; no message is ever held by the losing side.
    co_await tlvn::race(shared->ready.wait(), timer.async_wait(asio::use_awaitable));
  }
}

std::optional<WsMessage> OutboundReceiver::try_receive() const {
  if (!shared_) return std::nullopt;
  std::optional<WsMessage> out;
  // With nothing to take, the handler is not run and out stays empty; when it runs with an error,
  // as for a closed channel, out stays empty too.
  shared_->channel.try_receive([&](error_code ec, WsMessage message) {
    if (!ec) out = std::move(message);
  });
  return out;
}

bool OutboundReceiver::has_queued() const { return shared_ && shared_->channel.ready(); }

asio::awaitable<void> OutboundReceiver::wait_ready() const {
  auto shared = shared_;
  if (!shared) co_return;
  co_await shared->ready.wait();
}

void OutboundReceiver::wake() const {
  if (shared_) shared_->ready.notify();
}

void OutboundReceiver::note_written() const {
  if (shared_) ++shared_->written;
}

// Uses at least rather than equal because the writer can take and count a message before its
// sender has raised accepted, so written may briefly be ahead. Without a channel there is nothing
// outstanding and the answer is true.
bool OutboundReceiver::all_written() const { return !shared_ || shared_->written.load() >= shared_->accepted.load(); }

bool OutboundReceiver::is_closed() const { return !shared_ || !shared_->channel.is_open(); }

void OutboundReceiver::close() const {
  if (!shared_) return;
  // Cancel first: waiting senders are completed as failed only while the
  // channel is still open (closing first would strand them).
  shared_->channel.cancel();
  shared_->channel.close();
  // Rung last, so a writer asleep on the bell wakes to a channel that is already closed and can
  // stop.
  shared_->ready.notify();
}

// Counts by taking: the queue is empty afterwards, and the messages are gone.
std::size_t OutboundReceiver::queued_for_tests() const {
  std::size_t n = 0;
  while (try_receive()) ++n;
  return n;
}

void report_terminal_failure(std::string_view kind, ReconnectSignal& reconnect) {
  kOutboundChannelLog.warn("terminal worker event could not be queued \u2014 reconnecting", {{"event", kind}});
  reconnect.notify();
}

WsMessage images_event_message(std::string_view node_id, const std::vector<ImagesEventImage>& images,
                               std::optional<bool> truncated) {
  Json list = Json::array();
  for (const auto& image : images) {
    Json entry = Json::object();
    entry["ref"] = image.ref;
    entry["imageId"] = image.image_id;
    entry["sizeBytes"] = image.size_bytes;
    if (image.manifest_digest) entry["manifestDigest"] = *image.manifest_digest;
    list.push_back(std::move(entry));
  }
  Json payload = Json::object();
  payload["nodeId"] = std::string(node_id);
  payload["images"] = std::move(list);
  // Tests whether a value was given, not what it is: a given false is written as false, and only
  // an unset value leaves the key out.
  if (truncated) payload["truncated"] = *truncated;
  return outbound_message("worker:images_event", std::move(payload));
}

bool emit_images_event(const OutboundSender& sender, std::string_view node_id,
                       const std::vector<ImagesEventImage>& images, std::optional<bool> truncated) {
  return sender.emit_event(images_event_message(node_id, images, truncated));
}

}  // namespace tlvn::link
