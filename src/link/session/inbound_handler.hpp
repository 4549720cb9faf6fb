#pragma once
// What the node does with one text frame from the controller: the two
// registration replies, the replies to the node's own pending requests, and
// one command task per `cmd:` kind. Called inline by the connection routine,
// one frame at a time; it writes small files inline and never waits on the
// network or on a command.
//
// How the connection uses it:
//   CommandTaskList tasks{executor};
//   if (auto end = handle_controller_message(text, ctx, registry, tasks)) { ... end the link with *end ... }
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/use_tuple.hpp"
#include "link/commands/command_task_list.hpp"
#include "link/commands/module_context.hpp"
#include "link/commands/module_registry.hpp"
#include "link/session/controller_payloads.hpp"
#include "link/session/reconnect_signal.hpp"

namespace tlvn::link {

// How a connection ended without an error. Produced by the connection routine
// and by handle_controller_message; read by the connection manager.
namespace connection_end {
struct Ended {
  bool operator==(const Ended&) const = default;
};
struct RegistrationRejected {
  bool operator==(const RegistrationRejected&) const = default;
};
struct Refused {
  std::string reason;
  bool operator==(const Refused&) const = default;
};
struct LeaderRedirect {
  std::string url;
  bool operator==(const LeaderRedirect&) const = default;
};
struct ProtocolMismatch {
  std::string expected_revision;
  std::string received_revision;
  bool operator==(const ProtocolMismatch&) const = default;
};
}  // namespace connection_end

using ConnectionEnd = std::variant<connection_end::Ended, connection_end::RegistrationRejected, connection_end::Refused,
                                   connection_end::LeaderRedirect, connection_end::ProtocolMismatch>;

// The wait before the next attempt: 1, 30, 30, 1 and 900 seconds in the order
// Ended, RegistrationRejected, Refused, LeaderRedirect, ProtocolMismatch.
[[nodiscard]] std::chrono::seconds reconnect_delay_for(const ConnectionEnd& end);

// Nothing: go on reading. A value: the connection ends with it.
[[nodiscard]] std::optional<ConnectionEnd> handle_controller_message(
    std::string_view text, const std::shared_ptr<const ModuleContext>& ctx,
    const std::shared_ptr<const ModuleRegistry>& registry, CommandTaskList& tasks);

// ---- The node's own requests to the controller that wait for a reply ----

// One reply slot: the requester inserts it before sending its request, waits
// with its own time limit, and gives up (after which the slot accepts nothing).
template <class T>
class ReplySlot {
 public:
  explicit ReplySlot(const boost::asio::any_io_executor& executor) : channel_(executor, 1) {}
  // False when the requester has given up or the slot is already filled.
  bool fill(T value) { return channel_.try_send(boost::system::error_code{}, std::move(value)); }
  void give_up() { channel_.close(); }
  // The reply, or nothing when the slot was given up.
  [[nodiscard]] boost::asio::awaitable<std::optional<T>> wait() {
    auto [ec, value] = co_await channel_.async_receive(use_tuple);
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(value));
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)> channel_;
};

template <class T>
class PendingReplies {
 public:
  void insert(const std::string& request_id, std::shared_ptr<ReplySlot<T>> slot) {
    std::lock_guard lock(mutex_);
    slots_[request_id] = std::move(slot);
  }
  void remove(const std::string& request_id) {
    std::lock_guard lock(mutex_);
    slots_.erase(request_id);
  }
  [[nodiscard]] std::size_t size() {
    std::lock_guard lock(mutex_);
    return slots_.size();
  }
  // Removes the entry, then (outside the lock) fills its slot. False when no
  // entry has the id or its requester already gave up.
  bool complete(const std::string& request_id, T value) {
    std::shared_ptr<ReplySlot<T>> slot;
    {
      std::lock_guard lock(mutex_);
      auto it = slots_.find(request_id);
      if (it == slots_.end()) return false;
      slot = std::move(it->second);
      slots_.erase(it);
    }
    return slot->fill(std::move(value));
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ReplySlot<T>>> slots_;
};

// A grant refresh reply: the renewed grant, or the controller's refusal text.
using GrantRefreshReply = std::expected<std::string, std::string>;

// The release endpoint base the controller last announced (trailing "/"
// removed; empty counts as absent). Read by the self-update.
class ControllerReleaseBase {
 public:
  [[nodiscard]] std::optional<std::string> get() const {
    std::shared_lock lock(mutex_);
    return base_;
  }
  void set(std::optional<std::string> value) {
    std::unique_lock lock(mutex_);
    base_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<std::string> base_;
};

// What the controller's acknowledgements and replies leave for the rest of
// the process: one per process, in its CommandState, since a reconnection
// clears none of it (a request sent before it still waits out its limit).
//
//   auto& link_state = ctx->state->part<link::LinkState>();
struct LinkState {
  ControllerReleaseBase release_base;
  // Raised after new credentials were written into the identity folder: the
  // data gateway waits on the first (certificate, data token, metrics-scrape
  // token), the model-transfer listener on the second. Shared, since those
  // listeners hold them for as long as they run.
  std::shared_ptr<WakeSignal> data_gateway_credentials = std::make_shared<WakeSignal>();
  std::shared_ptr<WakeSignal> model_transfer_credentials = std::make_shared<WakeSignal>();
  PendingReplies<std::vector<EvictionAllowedModel>> eviction_advice;
  PendingReplies<GrantRefreshReply> grant_refreshes;
};

}  // namespace tlvn::link
