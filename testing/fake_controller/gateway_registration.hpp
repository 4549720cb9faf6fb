#pragma once
// The controller's side of the data gateway's enrolment: every
// worker:register that carries a dataGatewayCsr is answered with a
// controller:register_ack holding a certificate the test CA signed for that
// key, and the tokens given here.
#include <optional>
#include <string>

#include "fake_controller/fake_controller.hpp"
#include "fake_controller/test_pki.hpp"

namespace tlvn::testing {

struct GatewayAckTokens {
  std::string data_token;
  std::optional<std::string> metrics_scrape_token;
  std::optional<std::string> model_transfer_token;
};

// The controller:register_ack for `text` when it is a worker:register with a
// dataGatewayCsr; nothing otherwise. For hooks that script more than this.
[[nodiscard]] std::optional<nlohmann::ordered_json> gateway_credentials_ack(const TestPki& pki,
                                                                            const GatewayAckTokens& tokens,
                                                                            const std::string& text);

// Replaces the controller's text hook (as its session text hook). `pki` must outlive the controller.
void answer_registrations_with_gateway_credentials(FakeController& controller, const TestPki& pki,
                                                   GatewayAckTokens tokens);

}  // namespace tlvn::testing
