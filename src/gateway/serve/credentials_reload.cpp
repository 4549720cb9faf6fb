/*
 * Reads the gateway files and the enrolled identity again after a timer or a wake-up, and stores
 * into the shared holders only values that differ from those in service. The task owns one
 * reloader for its whole life, so fingerprints and the PEM texts in service carry over between
 * passes. The gateway files' values are compared only after a fingerprint changed, the identity's
 * on each pass that loads both.
 */
#include "gateway/serve/credentials_reload.hpp"
#include "core/race.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>

#include "core/identity_store.hpp"
#include "core/log.hpp"

namespace tlvn::gateway {

namespace {

constexpr log::Logger kCredentialsReloadLog{"tolvane_worker::gateway"};
constexpr std::chrono::seconds kReloadPeriod{30};

}  // namespace

void CredentialReloader::pass() {
  auto& s = state_;
  // Taken before the files are read: a write landing in between leaves the older fingerprint
  // recorded, so the next pass compares again instead of missing it.
  const std::array<std::optional<CredentialFingerprint>, 4> now{
      credential_fingerprint(s.identity_dir / kGatewayKeyFile),
      credential_fingerprint(s.identity_dir / kGatewayCertFile),
      credential_fingerprint(s.identity_dir / kDataTokenFile),
      credential_fingerprint(s.identity_dir / kMetricsScrapeTokenFile)};
  const auto creds = load_gateway_credentials(s.identity_dir);
  if (!creds) return;

  // The flag forces a comparison on the first pass, even when all four fingerprints are empty like
  // the initial array. They are recorded before the leaf is built, so a certificate that fails to
  // load is tried again only after one of the four files changes.
  if (!have_fingerprints_ || fingerprints_ != now) {
    have_fingerprints_ = true;
    fingerprints_ = now;
    if (*s.data_token->load() != creds->data_token) {
      s.data_token->store(creds->data_token);
      kCredentialsReloadLog.info("data gateway: data token rotated");
    }
    if (*s.metrics_scrape_token->load() != creds->metrics_scrape_token) {
      s.metrics_scrape_token->store(creds->metrics_scrape_token);
      kCredentialsReloadLog.info("data gateway: metrics-scrape token updated");
    }
    // A new key alone does not rebuild the leaf: the certificate for it
    // follows from the controller.
    if (creds->cert_pem != s.cert_pem_in_service) {
      auto leaf = load_gateway_server_cert(creds->cert_pem, creds->key_pem);
      if (leaf) {
        s.leaf->store_shared(std::move(*leaf));
        s.cert_pem_in_service = creds->cert_pem;
        kCredentialsReloadLog.info("data gateway: server leaf reloaded");
      } else {
        kCredentialsReloadLog.error("data gateway: leaf reload failed", {{"error", leaf.error().display()}});
      }
    }
  }

  auto identity = load_identity(s.identity_dir);
  if (!identity) {
    kCredentialsReloadLog.error("data gateway: worker identity reload failed", {{"error", identity.error().display()}});
    return;
  }
  // The CA text in service advances only with a built verifier: a failing CA leaves the old one in
  // use and is tried again on the next pass.
  if (identity->ca_pem != s.ca_pem_in_service) {
    auto verifier = build_worker_client_verifier(identity->ca_pem);
    if (verifier) {
      s.worker_ca->store_shared(std::move(*verifier));
      s.ca_pem_in_service = identity->ca_pem;
      kCredentialsReloadLog.info("data gateway: worker client CA reloaded");
    } else {
      kCredentialsReloadLog.error("data gateway: worker client CA reload failed",
                                  {{"error", verifier.error().display()}});
    }
  }
  if (*s.node_id->load() != identity->meta.worker_id) {
    s.node_id->store(identity->meta.worker_id);
    kCredentialsReloadLog.info("data gateway: source node identity reloaded");
  }
}

boost::asio::awaitable<void> gateway_credentials_reload_task(CredentialReloadState state, ClockPtr clock,
                                                             std::shared_ptr<WakeSignal> changed) {
  using namespace boost::asio::experimental::awaitable_operators;
  CredentialReloader reloader(std::move(state));
  for (;;) {
    auto timer = clock->sleep(kReloadPeriod);
    auto wake = changed->wait();
    co_await tlvn::race(std::move(timer), std::move(wake));
    reloader.pass();
  }
}

}  // namespace tlvn::gateway
