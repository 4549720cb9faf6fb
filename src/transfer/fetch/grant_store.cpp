/*
 * Renews a peer's transfer grant by asking the controller over the link and waiting for the
 * matching reply. The store's refresh lock is held for the whole exchange, so tasks refused with
 * the same grant queue up and the later ones take over the first one's result. A pending table
 * keyed by request id ties the message sent to the slot that receives the reply.
 */
#include "transfer/fetch/grant_store.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/race.hpp"
#include "link/session/inbound_handler.hpp"
#include "link/session/ws_message.hpp"

namespace tlvn::transfer {

namespace asio = boost::asio;

namespace {
// Shared by all stores, so two requests made in the same millisecond still get different ids.
std::atomic<std::uint64_t> g_grant_refresh_counter{0};
}  // namespace

PeerGrantStore::PeerGrantStore(std::string source_node_id_in, std::string kind_in,
                               std::optional<std::string> hf_repo_in, std::optional<std::string> revision_in,
                               std::string grant)
    : source_node_id(std::move(source_node_id_in)),
      kind(std::move(kind_in)),
      hf_repo(std::move(hf_repo_in)),
      revision(std::move(revision_in)),
      grant_(std::move(grant)),
      refresh_lock_(new_unregistered_target_lock()) {}

std::string PeerGrantStore::current_grant() const {
  // Returns a copy made under the lock, since a renewal on another thread may replace the string
  // at that moment.
  std::lock_guard lock(mutex_);
  return grant_;
}

nlohmann::ordered_json grant_refresh_request_payload(const std::string& request_id, const PeerGrantStore& store) {
  nlohmann::ordered_json payload;
  payload["requestId"] = request_id;
  payload["sourceNodeId"] = store.source_node_id;
  payload["kind"] = store.kind;
  if (store.hf_repo) payload["hfRepo"] = *store.hf_repo;
  if (store.revision) payload["revision"] = *store.revision;
  return payload;
}

asio::awaitable<std::expected<std::string, std::string>> refresh_peer_grant(GrantRefreshLink link,
                                                                            std::shared_ptr<PeerGrantStore> store,
                                                                            std::string rejected) {
  using namespace asio::experimental::awaitable_operators;
  auto guard = co_await acquire_model_target_lock_async(store->refresh_lock_);
  if (!guard) co_return std::unexpected(std::string(kGrantRefreshClosedText));
  // Compared only once the lock is held: a grant other than the refused one means another task
  // renewed it during the wait.
  if (auto current = store->current_grant(); current != rejected) co_return current;

  const std::int64_t millis = link.clock->unix_millis();
  const std::uint64_t counter = g_grant_refresh_counter.fetch_add(1) + 1;
  const std::string request_id = fmt::format("{}-grant-{}-{}", link.node_id, millis < 0 ? 0 : millis, counter);
  auto slot = std::make_shared<link::ReplySlot<link::GrantRefreshReply>>(co_await asio::this_coro::executor);
  auto& pending = link.state->part<link::LinkState>().grant_refreshes;
  // Entered before the message goes out, or a quick reply would find nothing to complete.
  pending.insert(request_id, slot);

  auto message =
      link::outbound_message(std::string(kGrantRefreshRequestKind), grant_refresh_request_payload(request_id, *store));
  message.timestamp = link.clock->unix_millis();
  link.outbound.emit_event(std::move(message));

  auto answer = slot->wait();
  auto expiry = link.clock->sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kGrantRefreshWait));
  auto race = tlvn::race(std::move(answer), std::move(expiry));
  auto outcome = co_await std::move(race);
  // Removed after a reply and after a time-out alike, so an unanswered request leaves no entry
  // behind.
  pending.remove(request_id);
  slot->give_up();
  // Index 1 means the clock finished first.
  if (outcome.index() == 1) co_return std::unexpected(std::string(kGrantRefreshTimedOutText));
  auto& reply = std::get<0>(outcome);
  // An empty outer value is a slot closed without an answer; the inner error is the controller's
  // own refusal.
  if (!reply) co_return std::unexpected(std::string(kGrantRefreshClosedText));
  if (!*reply) co_return std::unexpected(reply->error());
  {
    // Held for the assignment only, never across a co_await.
    std::lock_guard lock(store->mutex_);
    store->grant_ = **reply;
  }
  co_return **reply;
}

}  // namespace tlvn::transfer
