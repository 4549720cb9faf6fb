#pragma once
// The node asks before it deletes: it offers the controller the models it
// could remove and deletes only what the answer allows. One request is one
// worker:eviction_advice_request; the connection's reader completes the
// pending entry with cmd:eviction_advice_response.
//
// worker:eviction_advice_request payload (no requestId in the envelope):
//   {"requestId":"<node>-<unix ms>-<seq>","diskId":"<root>","neededGb":1.5,
//    "candidates":[{"hfRepo","revision" (left out when none),"sizeGb",
//                   "lastUsedAt","owned"}]}
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cache/cache_repositories.hpp"
#include "link/commands/module_context.hpp"
#include "link/session/controller_payloads.hpp"

namespace tlvn::cache {

inline constexpr std::chrono::seconds kEvictionAdviceWait{15};

// The payload of one request.
[[nodiscard]] nlohmann::ordered_json eviction_advice_request_payload(const std::string& request_id,
                                                                     const std::string& disk_id, double needed_gb,
                                                                     const std::vector<EvictionCandidate>& candidates);

// What the controller allowed, in its order; empty when no answer came within
// `limit` (on ctx->clock), or the request could not be queued. The pending
// entry is gone when this returns.
[[nodiscard]] boost::asio::awaitable<std::vector<link::EvictionAllowedModel>> request_eviction_advice(
    std::shared_ptr<const link::ModuleContext> ctx, std::string disk_id, std::vector<EvictionCandidate> candidates,
    std::chrono::milliseconds limit, double needed_gb);

}  // namespace tlvn::cache
