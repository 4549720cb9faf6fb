#pragma once
// The task that keeps a running data gateway's credentials fresh: every 30
// seconds, or at once when the controller link stored new ones, it reads the
// gateway files and the enrolled identity and swaps what changed into the
// holders (data token, metrics-scrape token, server leaf, worker CA, node
// id), logging each change once. Listeners never restart for a rotation.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "gateway/serve/gateway_context.hpp"
#include "gateway/serve/gateway_credentials.hpp"
#include "core/clock.hpp"
#include "core/wake_signal.hpp"

namespace tlvn::gateway {

struct CredentialReloadState {
  std::filesystem::path identity_dir;
  std::string cert_pem_in_service;
  std::string ca_pem_in_service;
  std::shared_ptr<LeafHolder> leaf;
  std::shared_ptr<TextHolder> data_token;
  std::shared_ptr<OptionalTextHolder> metrics_scrape_token;
  std::shared_ptr<TextHolder> node_id;
  std::shared_ptr<VerifierHolder> worker_ca;
};

// One pass (the work after each wake-up); exposed for tests.
class CredentialReloader {
 public:
  explicit CredentialReloader(CredentialReloadState state) : state_(std::move(state)) {}
  void pass();

 private:
  CredentialReloadState state_;
  bool have_fingerprints_ = false;
  std::array<std::optional<CredentialFingerprint>, 4> fingerprints_;
};

// Runs until cancelled (the listener's attempt ends with it). A pass runs
// every 30 s and each time `changed` is raised.
[[nodiscard]] boost::asio::awaitable<void> gateway_credentials_reload_task(CredentialReloadState state,
                                                                           ClockPtr clock,
                                                                           std::shared_ptr<WakeSignal> changed);

}  // namespace tlvn::gateway
