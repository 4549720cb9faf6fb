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
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache_repositories.hpp"
#include "core/model_target_lock.hpp"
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

// A census of running workloads taken afresh; none when it cannot be taken.
using WorkloadCensusSource = std::function<boost::asio::awaitable<std::optional<std::vector<std::string>>>()>;

// The hold on an allowed candidate for its removal. The answer may come
// seconds after the offer: meanwhile a staging may have begun writing the
// repository (it holds its target lock), a launch may have started an engine
// on it (the census taken after the answer names it), or a staging may have
// used it (its modification time moved on), or a hub writer may have renamed
// another folder onto its name (the folder there is not the one offered) or
// the served folder away from the name the census knows (the node's bound
// markers still tell which repository it is). The target lock, taken only when
// free, keeps stagings, imports and deletions of the repository out until
// the removal is done; the error is the reason the candidate stays.
[[nodiscard]] std::expected<ModelTargetGuard, std::string_view> claim_eviction_victim(
    const ModelTargetLockRegistry& locks, const CacheRepoEntry& victim, const std::vector<std::string>& census);

}  // namespace tlvn::cache
