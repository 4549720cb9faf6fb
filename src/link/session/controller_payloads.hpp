#pragma once
// Payloads of the controller messages that the link consumes itself: the two
// registration replies and the replies to the node's own requests.
//
// Each is a JSON object, or an array holding exactly as many values as the
// record has members, in the order below. "string or null" members may be
// absent; other members are ignored; a member of another JSON type (no
// conversion is ever made) or a missing required member makes the record
// unreadable.
#include <optional>
#include <string>
#include <vector>

#include "link/json_dom.hpp"

namespace tlvn::link {

// controller:register_ack
struct ControllerRegisterAckPayload {
  std::optional<std::string> data_gateway_cert;     // dataGatewayCert
  std::optional<std::string> data_token;            // dataToken
  std::optional<std::string> model_transfer_token;  // modelTransferToken
  std::optional<std::string> metrics_scrape_token;  // metricsScrapeToken
  std::optional<std::string> release_base;          // releaseBase
};

// controller:register_rejected
struct ControllerRegisterRejectedPayload {
  std::optional<std::string> type;  // "protocol_mismatch" has a meaning of its own
  std::optional<std::string> reason;
  std::optional<std::string> leader_addr;        // leader_addr
  std::optional<std::string> expected_revision;  // expectedRevision
  std::optional<std::string> received_revision;  // receivedRevision
};

struct EvictionAllowedModel {
  std::string hf_repo;                  // hfRepo, required
  std::optional<std::string> revision;  // absent: the repository as a whole
};

// cmd:eviction_advice_response
struct CmdEvictionAdviceResponsePayload {
  std::string request_id;                     // requestId, required
  std::vector<EvictionAllowedModel> allowed;  // required, may be empty
};

// cmd:transfer_grant_refresh_response
struct CmdTransferGrantRefreshResponsePayload {
  std::string request_id;            // requestId, required
  std::optional<std::string> grant;  // token form of the renewed grant
  std::optional<std::string> error;
};

[[nodiscard]] std::optional<ControllerRegisterAckPayload> read_register_ack(const Json& payload);
[[nodiscard]] std::optional<ControllerRegisterRejectedPayload> read_register_rejected(const Json& payload);
[[nodiscard]] std::optional<CmdEvictionAdviceResponsePayload> read_eviction_advice_response(const Json& payload);
[[nodiscard]] std::optional<CmdTransferGrantRefreshResponsePayload> read_transfer_grant_refresh_response(
    const Json& payload);

}  // namespace tlvn::link
