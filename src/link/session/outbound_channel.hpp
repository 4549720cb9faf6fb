#pragma once
// The per-connection outbound channel: many producers (command tasks, module
// tasks, blocking jobs, plain threads), one consumer (the connection's writer
// task), bounded at 2048 messages so a stalled link never grows memory.
//
// - Events are offered without waiting (emit_event); when the channel is full
//   they are dropped with the warning "outbound WS channel full — dropping
//   event"; once the channel is closed they vanish silently.
// - Command replies and a benchmark's final reports use send_terminal_message:
//   it waits for room up to the terminal wait (2 s in production) and reports
//   failure; the caller then logs the terminal warning and notifies the
//   connection's ReconnectSignal (see report_terminal_failure).
//
// How the connection uses it:
//   auto [sender, receiver] = make_outbound_channel(executor);
//   ... sender goes into the ModuleContext, registration events are offered ...
//   writer task: loop { try_receive(); when empty co_await wait_ready(); ... }
//   teardown: receiver.close() once the writer is gone, so every later send
//   sees "closed" (events vanish, replies fail at once).
// receive_until() is the lossless way to wait for a message or a deadline
// (a message is never taken by a wait that then loses a race).
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "link/session/reconnect_signal.hpp"
#include "link/session/ws_message.hpp"

namespace tlvn::link {

inline constexpr std::size_t kOutboundCapacity = 2048;
inline constexpr std::chrono::milliseconds kTerminalSendWait{2000};

using OutboundChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, WsMessage)>;

// The queue plus the bell that wakes the writer. The writer only ever takes
// with try_receive and waits on the bell: a cancelled receive would leave an
// Asio 1.81 channel refusing try_send (events dropped as "full").
struct OutboundShared {
  OutboundShared(const boost::asio::any_io_executor& executor, std::size_t capacity)
      : channel(executor, capacity) {}
  OutboundChannel channel;
  WakeSignal ready;
  // Messages the channel took and messages the writer put on the wire.
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> written{0};
};

enum class TrySendResult { Queued, Full, Closed };

class OutboundSender {
 public:
  OutboundSender() = default;  // a sender with no channel: every send is "closed"

  // Offers without waiting. On Full or Closed the message is left in `message`.
  [[nodiscard]] TrySendResult try_send(WsMessage& message) const;
  // The event pattern: offer; on Full drop with the warning (field `event`,
  // the kind); on Closed drop silently. True when queued.
  bool emit_event(WsMessage message) const;
  // Waits for room at most the terminal wait, counted from the call. False
  // when the wait passed or the channel is (or becomes) closed; the message is
  // then dropped. Cancelling the awaiting task cancels the send.
  [[nodiscard]] boost::asio::awaitable<bool> send_terminal_message(WsMessage message) const;

  [[nodiscard]] bool is_closed() const;
  [[nodiscard]] std::chrono::milliseconds terminal_wait() const { return terminal_wait_; }

 private:
  friend std::pair<class OutboundSender, class OutboundReceiver> make_outbound_channel(
      const boost::asio::any_io_executor&, std::size_t, std::chrono::milliseconds);
  OutboundSender(std::shared_ptr<OutboundShared> shared, std::chrono::milliseconds terminal_wait)
      : shared_(std::move(shared)), terminal_wait_(terminal_wait) {}
  std::shared_ptr<OutboundShared> shared_;
  std::chrono::milliseconds terminal_wait_ = kTerminalSendWait;
};

class OutboundReceiver {
 public:
  OutboundReceiver() = default;

  // The next message in acceptance order; nothing once the channel is closed.
  [[nodiscard]] boost::asio::awaitable<std::optional<WsMessage>> receive() const;

  struct Deadline {};
  struct Closed {};
  using Next = std::variant<WsMessage, Deadline, Closed>;
  // The next message, or Deadline when none came before `deadline`, or Closed.
  // A message that arrives as the deadline passes is returned, never lost.
  [[nodiscard]] boost::asio::awaitable<Next> receive_until(std::chrono::steady_clock::time_point deadline) const;
  // Takes a queued message without waiting.
  [[nodiscard]] std::optional<WsMessage> try_receive() const;
  // Whether a message is queued now (one the writer will take next).
  [[nodiscard]] bool has_queued() const;
  // Waits for the writer's bell: rung when a message is queued, when the
  // channel closes and by wake(). One wait may cover several rings.
  [[nodiscard]] boost::asio::awaitable<void> wait_ready() const;
  // Rings the bell without a message (the writer's own ping timer). Safe
  // from any thread.
  void wake() const;
  [[nodiscard]] bool is_closed() const;
  // The writer's note that one message it took is on the wire.
  void note_written() const;
  // Whether every message taken so far has been written.
  [[nodiscard]] bool all_written() const;

  // Closes the channel for everyone: queued messages are discarded, waiting
  // terminal senders fail at once, later sends see Closed.
  void close() const;
  [[nodiscard]] std::size_t queued_for_tests() const;

 private:
  friend std::pair<class OutboundSender, class OutboundReceiver> make_outbound_channel(
      const boost::asio::any_io_executor&, std::size_t, std::chrono::milliseconds);
  explicit OutboundReceiver(std::shared_ptr<OutboundShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<OutboundShared> shared_;
};

// `terminal_wait` is a seam for tests; production uses the default.
[[nodiscard]] std::pair<OutboundSender, OutboundReceiver> make_outbound_channel(
    const boost::asio::any_io_executor& executor, std::size_t capacity = kOutboundCapacity,
    std::chrono::milliseconds terminal_wait = kTerminalSendWait);

// The terminal-send failure: logs "terminal worker event could not be queued —
// reconnecting" (warning, field `event`) and notifies the reconnect signal once.
void report_terminal_failure(std::string_view kind, ReconnectSignal& reconnect);

// worker:images_event, keys nodeId, images, truncated (only when set); each
// image ref, imageId, sizeBytes, manifestDigest (only when known).
struct ImagesEventImage {
  std::string ref;
  std::string image_id;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> manifest_digest;
};
[[nodiscard]] WsMessage images_event_message(std::string_view node_id, const std::vector<ImagesEventImage>& images,
                                             std::optional<bool> truncated);
bool emit_images_event(const OutboundSender& sender, std::string_view node_id,
                       const std::vector<ImagesEventImage>& images, std::optional<bool> truncated);

}  // namespace tlvn::link
