#include "fake_controller/gateway_registration.hpp"

#include <chrono>

namespace tlvn::testing {

void answer_registrations_with_gateway_credentials(FakeController& controller, const TestPki& pki,
                                                   GatewayAckTokens tokens) {
  controller.on_text([&pki, tokens = std::move(tokens)](FakeController& self, const std::string& text) {
    const auto frame = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!frame.is_object() || frame.value("type", "") != "worker:register") return;
    const auto& payload = frame["payload"];
    if (!payload.is_object() || !payload.contains("dataGatewayCsr") || !payload["dataGatewayCsr"].is_string()) return;
    nlohmann::ordered_json ack;
    ack["dataGatewayCert"] = pki.sign_server_csr(payload["dataGatewayCsr"].get<std::string>());
    ack["dataToken"] = tokens.data_token;
    if (tokens.metrics_scrape_token) ack["metricsScrapeToken"] = *tokens.metrics_scrape_token;
    if (tokens.model_transfer_token) ack["modelTransferToken"] = *tokens.model_transfer_token;
    nlohmann::ordered_json reply;
    reply["type"] = "controller:register_ack";
    reply["payload"] = std::move(ack);
    reply["timestamp"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    self.send_json(reply);
  });
}

}  // namespace tlvn::testing
