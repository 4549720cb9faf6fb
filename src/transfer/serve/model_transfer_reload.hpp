#pragma once
// The task that follows model-transfer token rotation and identity renewal
// under a running model-transfer listener: every 30 seconds, or at once when
// the controller link stored a new token, it swaps a changed token or worker
// id into the listener's holders and logs each change once.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "gateway/serve/gateway_credentials.hpp"
#include "core/clock.hpp"
#include "core/wake_signal.hpp"

namespace tlvn::transfer {

inline constexpr std::string_view kModelTransferTokenFile = "model_transfer_token";

// The trimmed token, or nothing when the file is missing, unreadable or blank.
[[nodiscard]] std::optional<std::string> read_model_transfer_token(const std::filesystem::path& identity_dir);

// One pass (the work after each wake-up); exposed for tests.
class ModelTransferReloader {
 public:
  ModelTransferReloader(std::filesystem::path identity_dir, std::shared_ptr<gateway::TextHolder> token,
                        std::shared_ptr<gateway::TextHolder> node_id);
  void pass();

 private:
  std::filesystem::path identity_dir_;
  std::shared_ptr<gateway::TextHolder> token_;
  std::shared_ptr<gateway::TextHolder> node_id_;
  std::optional<gateway::CredentialFingerprint> fingerprint_;
};

// Runs until cancelled; the listener attempt that started it ends it. A pass
// runs every 30 s and each time `changed` is raised.
[[nodiscard]] boost::asio::awaitable<void> model_transfer_reload_task(std::filesystem::path identity_dir,
                                                                      std::shared_ptr<gateway::TextHolder> token,
                                                                      std::shared_ptr<gateway::TextHolder> node_id,
                                                                      ClockPtr clock,
                                                                      std::shared_ptr<WakeSignal> changed);

}  // namespace tlvn::transfer
