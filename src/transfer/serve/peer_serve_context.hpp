#pragma once
// What every request of one bound model-transfer listener shares: where the
// manifest is, the grant key and this node's id (swapped by the reload task
// while requests run), the list of fetching sessions and the pacing clock.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gateway/serve/gateway_credentials.hpp"
#include "core/clock.hpp"
#include "engine/inference_traffic_gate.hpp"

namespace tlvn::transfer {

// One fetching session: the four grant fields that name it and the number
// of its responses in progress.
struct PeerServeSession {
  std::string dest_node_id;
  std::string kind;
  std::optional<std::string> hf_repo;
  std::optional<std::string> revision;
  std::uint64_t count = 0;
};

struct PeerServeContext {
  PeerServeContext(std::filesystem::path manifest, std::shared_ptr<gateway::TextHolder> token,
                   std::shared_ptr<gateway::TextHolder> node, ClockPtr pacing_clock)
      : manifest_path(std::move(manifest)),
        model_transfer_token(std::move(token)),
        node_id(std::move(node)),
        clock(std::move(pacing_clock)),
        pacing_next(clock->steady_now()) {}

  std::filesystem::path manifest_path;
  std::shared_ptr<gateway::TextHolder> model_transfer_token;
  std::shared_ptr<gateway::TextHolder> node_id;
  // The time seam of the pacing waits.
  ClockPtr clock;
  // The process's inference traffic gate, whose cap the pacing keeps to; set
  // by the listener.
  std::shared_ptr<engine::InferenceTrafficGate> traffic_gate;

  std::mutex sessions_mutex;
  std::vector<PeerServeSession> sessions;

  // The earliest time the next paced chunk of any response may leave.
  std::mutex pacing_mutex;
  std::chrono::steady_clock::time_point pacing_next;
};

}  // namespace tlvn::transfer
