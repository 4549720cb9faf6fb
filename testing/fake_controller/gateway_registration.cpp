/*
 * Answers a node's registration frame with a certificate for the key in its request, plus the
 * configured tokens. The session hook passes each text to gateway_credentials_ack, which either
 * builds the complete reply or returns nothing, and the hook sends a reply only in the first case.
 * The hook holds its own tokens but only a reference to the PKI, whose CA signs each request as it
 * arrives.
 */
#include "fake_controller/gateway_registration.hpp"

#include <chrono>

namespace tlvn::testing {

std::optional<nlohmann::ordered_json> gateway_credentials_ack(const TestPki& pki, const GatewayAckTokens& tokens,
                                                             const std::string& text) {
  // Parsing without exceptions turns malformed JSON into a discarded value, which is not an object
  // and so gets no answer.
  const auto frame = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!frame.is_object() || frame.value("type", "") != "worker:register") return std::nullopt;
  const auto& payload = frame["payload"];
  if (!payload.is_object() || !payload.contains("dataGatewayCsr") || !payload["dataGatewayCsr"].is_string()) {
    return std::nullopt;
  }
  nlohmann::ordered_json ack;
  ack["dataGatewayCert"] = pki.sign_server_csr(payload["dataGatewayCsr"].get<std::string>());
  ack["dataToken"] = tokens.data_token;
  // A token that is not set leaves its key out altogether instead of sending null.
  if (tokens.metrics_scrape_token) ack["metricsScrapeToken"] = *tokens.metrics_scrape_token;
  if (tokens.model_transfer_token) ack["modelTransferToken"] = *tokens.model_transfer_token;
  nlohmann::ordered_json reply;
  reply["type"] = "controller:register_ack";
  reply["payload"] = std::move(ack);
  reply["timestamp"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return reply;
}

void answer_registrations_with_gateway_credentials(FakeController& controller, const TestPki& pki,
                                                   GatewayAckTokens tokens) {
  // Each registration is answered on the session that sent it: during a
  // handover two processes of the node are connected.
  controller.on_session_text([&pki, tokens = std::move(tokens)](FakeController& self, int session,
                                                                const std::string& text) {
    if (auto ack = gateway_credentials_ack(pki, tokens, text)) self.send_json_to(session, *ack);
  });
}

}  // namespace tlvn::testing
