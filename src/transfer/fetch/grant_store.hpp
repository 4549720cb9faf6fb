#pragma once
// The fetching side of transfer grants: the current grant of one planned peer
// source, and its renewal through the controller when the serving worker
// refuses it. One renewal of a store runs at a time; a task that finds the
// grant already renewed by another takes the new one without asking again.
//
// worker:transfer_grant_refresh_request payload (no requestId in the envelope):
//   {"requestId":"<node>-grant-<unix ms>-<counter>","sourceNodeId","kind",
//    "hfRepo"? ,"revision"?}
// The reader completes the pending entry with cmd:transfer_grant_refresh_response.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/model_target_lock.hpp"
#include "core/clock.hpp"
#include "core/command_state.hpp"
#include "link/session/outbound_channel.hpp"

namespace tlvn::transfer {

inline constexpr std::chrono::seconds kGrantRefreshWait{15};
inline constexpr std::string_view kGrantRefreshRequestKind = "worker:transfer_grant_refresh_request";
inline constexpr std::string_view kGrantRefreshTimedOutText = "controller timed out refreshing the peer grant";
inline constexpr std::string_view kGrantRefreshClosedText = "controller closed the grant refresh response";

// What a renewal needs of the controller connection.
struct GrantRefreshLink {
  std::string node_id;
  link::OutboundSender outbound;
  ClockPtr clock;
  // Where the pending refreshes wait for the reply the link hands on.
  CommandStatePtr state = std::make_shared<CommandState>();
};

class PeerGrantStore {
 public:
  PeerGrantStore(std::string source_node_id, std::string kind, std::optional<std::string> hf_repo,
                 std::optional<std::string> revision, std::string grant);
  PeerGrantStore(const PeerGrantStore&) = delete;
  PeerGrantStore& operator=(const PeerGrantStore&) = delete;

  const std::string source_node_id;
  const std::string kind;  // "models" or "registry"
  const std::optional<std::string> hf_repo;
  const std::optional<std::string> revision;

  [[nodiscard]] std::string current_grant() const;

 private:
  friend boost::asio::awaitable<std::expected<std::string, std::string>> refresh_peer_grant(
      GrantRefreshLink, std::shared_ptr<PeerGrantStore>, std::string);
  mutable std::mutex mutex_;
  std::string grant_;  // guarded by mutex_
  ModelTargetLock refresh_lock_;
};

// The renewal request's payload.
[[nodiscard]] nlohmann::ordered_json grant_refresh_request_payload(const std::string& request_id,
                                                                   const PeerGrantStore& store);

// The grant to use now, or the failure text (the controller's refusal
// unchanged, or the time-out and closed texts). On success the store holds it.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> refresh_peer_grant(
    GrantRefreshLink link, std::shared_ptr<PeerGrantStore> store, std::string rejected);

}  // namespace tlvn::transfer
