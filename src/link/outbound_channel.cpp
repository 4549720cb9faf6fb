/*
 * Carries outgoing WebSocket messages through a bounded channel that its sender and receiver ends
 * share. Ordinary events are queued at once or dropped, while terminal messages may wait a limited
 * time for room. The receiving end takes messages singly, with or without a deadline, and can
 * close the channel, after which sends report failure. The code also builds the images event and
 * requests a reconnect when a terminal message could not be queued.
 */
#include "link/outbound_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"

namespace tlvn::link {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
constexpr log::Logger kLog{"tolvane_worker::outbound"};
}

std::pair<OutboundSender, OutboundReceiver> make_outbound_channel(const asio::any_io_executor& executor,
                                                                  std::size_t capacity,
                                                                  std::chrono::milliseconds terminal_wait) {
  auto channel = std::make_shared<OutboundChannel>(executor, capacity);
  return {OutboundSender(channel, terminal_wait), OutboundReceiver(channel)};
}

TrySendResult OutboundSender::try_send(WsMessage& message) const {
  if (!channel_) return TrySendResult::Closed;
  // The channel constructs its copy only when it accepts, so a refused
  // message stays with the caller.
  if (channel_->try_send(error_code{}, std::move(message))) return TrySendResult::Queued;
  // A refusal alone does not tell why, so the channel state is read afterwards; a channel closed
  // in between is reported as Closed.
  return channel_->is_open() ? TrySendResult::Full : TrySendResult::Closed;
}

bool OutboundSender::emit_event(WsMessage message) const {
  switch (try_send(message)) {
    case TrySendResult::Queued:
      return true;
    case TrySendResult::Full:
      kLog.warn("outbound WS channel full \u2014 dropping event", {{"event", message.type}});
      return false;
    // A closed channel drops the event without a log record, unlike a full one.
    case TrySendResult::Closed:
      return false;
  }
  return false;
}

asio::awaitable<bool> OutboundSender::send_terminal_message(WsMessage message) const {
  // Copied into the coroutine's own frame so that the wait below does not depend on this sender
  // object still existing.
  auto channel = channel_;
  const auto wait = terminal_wait_;
  if (!channel) co_return false;
  // A refused try_send leaves the message intact, which lets the timed send below move it again.
  if (channel->try_send(error_code{}, std::move(message))) co_return true;
  if (!channel->is_open()) co_return false;
  // The group ends with whichever operation finishes first and cancels the other: if the timer
  // wins, the send reports an error and the result is false.
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  // Both results come back, so a send that completes as the wait runs out
  // still counts as queued.
  auto [order, send_ec, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          channel->async_send(error_code{}, std::move(message), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)timer_ec;
  co_return !send_ec;
}

bool OutboundSender::is_closed() const { return !channel_ || !channel_->is_open(); }

asio::awaitable<std::optional<WsMessage>> OutboundReceiver::receive() const {
  auto channel = channel_;
  if (!channel) co_return std::nullopt;
  auto [ec, message] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::optional<WsMessage>(std::move(message));
}

asio::awaitable<OutboundReceiver::Next> OutboundReceiver::receive_until(
    std::chrono::steady_clock::time_point deadline) const {
  auto channel = channel_;
  if (!channel) co_return Closed{};
  // Tried before the timer is set up, so a queued message is returned even when the deadline has
  // already passed.
  if (auto queued = try_receive()) co_return std::move(*queued);
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // A parallel group hands back both results, so a message that completes in
  // the same instant as the timer is still returned.
  auto [order, receive_ec, message, timer_ec] =
      co_await asio::experimental::make_parallel_group(channel->async_receive(asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_ec;
  if (!receive_ec) co_return std::move(message);
  // Without a message, a closed channel is told apart from a receive that the expired timer
  // cancelled; any other receive error also ends as Deadline.
  if (receive_ec == asio::experimental::error::channel_closed) co_return Closed{};
  (void)order;
  co_return Deadline{};
}

std::optional<WsMessage> OutboundReceiver::try_receive() const {
  if (!channel_) return std::nullopt;
  std::optional<WsMessage> out;
  // The handler runs inside this call, before it returns, so capturing the local by reference is
  // sound; with nothing queued, out stays empty.
  channel_->try_receive([&](error_code ec, WsMessage message) {
    if (!ec) out = std::move(message);
  });
  return out;
}

void OutboundReceiver::close() const {
  if (!channel_) return;
  // Cancel first: waiting senders are completed as failed only while the
  // channel is still open (closing first would strand them).
  channel_->cancel();
  channel_->close();
}

// Counts by draining: the messages are gone afterwards, and a second call gives 0 if nothing was
// sent in between.
std::size_t OutboundReceiver::queued_for_tests() const {
  std::size_t n = 0;
  while (try_receive()) ++n;
  return n;
}

void report_terminal_failure(std::string_view kind, ReconnectSignal& reconnect) {
  kLog.warn("terminal worker event could not be queued \u2014 reconnecting", {{"event", kind}});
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
    // An optional field without a value is left out rather than sent as null, so below an absent
    // truncated stays distinct from false.
    if (image.manifest_digest) entry["manifestDigest"] = *image.manifest_digest;
    list.push_back(std::move(entry));
  }
  Json payload = Json::object();
  payload["nodeId"] = std::string(node_id);
  payload["images"] = std::move(list);
  if (truncated) payload["truncated"] = *truncated;
  return outbound_message("worker:images_event", std::move(payload));
}

bool emit_images_event(const OutboundSender& sender, std::string_view node_id,
                       const std::vector<ImagesEventImage>& images, std::optional<bool> truncated) {
  return sender.emit_event(images_event_message(node_id, images, truncated));
}

}  // namespace tlvn::link
