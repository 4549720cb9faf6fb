/*
 * Keeps a running listener's token and worker id in step with the identity directory. The task
 * builds one ModelTransferReloader and calls pass after each timer tick or wake-up. A pass writes
 * to the shared holders only when a value differs, so holders of the same objects see the change
 * without a restart.
 */
#include "transfer/serve/model_transfer_reload.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>

#include "core/identity_store.hpp"
#include "core/log.hpp"
#include "core/race.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"

namespace tlvn::transfer {

namespace {

constexpr log::Logger kModelTransferReloadLog{"tolvane_worker::gateway"};
constexpr std::chrono::seconds kTransferReloadPeriod{30};

}  // namespace

// Text that is not valid UTF-8 counts as no token. Surrounding white space is dropped, so a file
// holding "abc" and a newline gives "abc".
std::optional<std::string> read_model_transfer_token(const std::filesystem::path& identity_dir) {
  auto text = util::read_file(identity_dir / kModelTransferTokenFile);
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
  const auto trimmed = util::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Records the token file's fingerprint at construction, so the first pass skips reading the token
// if the file has not changed since.
ModelTransferReloader::ModelTransferReloader(std::filesystem::path identity_dir,
                                             std::shared_ptr<gateway::TextHolder> token,
                                             std::shared_ptr<gateway::TextHolder> node_id)
    : identity_dir_(std::move(identity_dir)),
      token_(std::move(token)),
      node_id_(std::move(node_id)),
      fingerprint_(gateway::credential_fingerprint(identity_dir_ / kModelTransferTokenFile)) {}

void ModelTransferReloader::pass() {
  const auto now = gateway::credential_fingerprint(identity_dir_ / kModelTransferTokenFile);
  if (now != fingerprint_) {
    // Stored before the token is read, so a blank or invalid file is not read again on later
    // passes until its fingerprint changes.
    fingerprint_ = now;
    // A deleted or blanked token leaves the one in service.
    if (auto token = read_model_transfer_token(identity_dir_); token && *token != *token_->load()) {
      token_->store(std::move(*token));
      kModelTransferReloadLog.info("model transfer token rotated");
    }
  }
  // The identity has no fingerprint: it is loaded on every pass and compared by worker id. If it
  // cannot be loaded, the id in service stays.
  auto identity = load_identity(identity_dir_);
  if (!identity) return;
  if (identity->meta.worker_id != *node_id_->load()) {
    node_id_->store(identity->meta.worker_id);
    kModelTransferReloadLog.info("model transfer source identity reloaded");
  }
}

boost::asio::awaitable<void> model_transfer_reload_task(std::filesystem::path identity_dir,
                                                        std::shared_ptr<gateway::TextHolder> token,
                                                        std::shared_ptr<gateway::TextHolder> node_id, ClockPtr clock,
                                                        std::shared_ptr<WakeSignal> changed) {
  using namespace boost::asio::experimental::awaitable_operators;
  ModelTransferReloader reloader(std::move(identity_dir), std::move(token), std::move(node_id));
  for (;;) {
    // Both waits are made anew each round, and whichever ends first leads to the same pass, so a
    // wake-up also restarts the 30 seconds.
    auto timer = clock->sleep(kTransferReloadPeriod);
    auto wake = changed->wait();
    co_await tlvn::race(std::move(timer), std::move(wake));
    reloader.pass();
  }
}

}  // namespace tlvn::transfer
