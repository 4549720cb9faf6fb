#include "gateway/serve/data_gateway_listener.hpp"

#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <expected>
#include <string>

#include "core/handover_flags.hpp"
#include "core/identity_store.hpp"
#include "core/log.hpp"
#include "core/manifest.hpp"
#include "core/race.hpp"
#include "core/use_tuple.hpp"
#include "gateway/serve/connection_loops.hpp"
#include "gateway/serve/credentials_reload.hpp"
#include "gateway/serve/gateway_connection.hpp"
#include "gateway/serve/gateway_tls.hpp"
#include "handover/handover_start.hpp"
#include "link/session/registration.hpp"

namespace tlvn::gateway {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr log::Logger kDataGatewayListenerLog{"tolvane_worker::gateway"};

constexpr std::chrono::seconds kCredentialPoll{3};
constexpr std::chrono::seconds kRestartPause{5};
// An accept error is usually descriptor exhaustion: retrying at once would
// spin a core until a descriptor frees.
constexpr std::chrono::milliseconds kAcceptErrorPause{100};

// Each connection lives wholly on one of the connection loops; the accept
// loop itself stays on the context that runs it. The loop is chosen once the
// connection is there, by the loops' counts at that moment, and the socket
// moves onto it before any byte of it is read.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, ListenerLimits limits, std::shared_ptr<GatewayTlsConfig> tls,
                                  std::shared_ptr<GatewayContext> context, ClockPtr clock,
                                  asio::any_io_executor ex) {
  auto& loops = connection_loops(ex);
  for (;;) {
    // The caller's address comes with the accept: a flood's connections,
    // most of them refused, cost the loop no call to ask for it.
    tcp::endpoint peer;
    auto [ec, accepted] = co_await acceptor.async_accept(peer, use_tuple);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
      co_await clock->sleep(kAcceptErrorPause);
      continue;
    }
    // At a full listener this may be the slot of a connection whose
    // credentials were not accepted, from the source that holds the most of
    // them: that one is ended on its own loop.
    auto slot = admit_connection(limits, "data_gateway", std::optional<asio::ip::address>(peer.address()));
    // A caller's first bytes often come before its connection's loop takes
    // it up: they keep it from the flood's silent connections all the same.
    if (slot) slot->note_descriptor(accepted.native_handle());
    if (!slot) {
      boost::system::error_code ignored;
      accepted.close(ignored);  // before any TLS byte
      continue;
    }
    auto lease = loops.lease();
    if (!lease) throw boost::system::system_error(asio::error::operation_aborted);
    auto moved = move_onto_loop(accepted, acceptor, lease);
    if (!moved) continue;
    tcp::socket socket = std::move(*moved);
    const auto loop = lease.executor();
    asio::co_spawn(loop,
                   serve_gateway_tls_connection(std::move(socket), std::move(*slot), std::move(lease), tls,
                                                limits.tls_handshake_timeout, limits.header_read_timeout,
                                                limits.io_progress_timeout, limits.rate_floor, context),
                   [](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       kDataGatewayListenerLog.error("data-gateway connection task failed", {{"error", ex.what()}});
                     }
                   });
  }
}

// One attempt: returns the failure text, or runs for ever.
asio::awaitable<std::string> gateway_attempt(const std::filesystem::path& dir, std::uint16_t port,
                                             const DataGatewayOptions& options, bool& published) {
  auto creds = load_gateway_credentials(dir);
  if (!creds) co_return "no data-gateway identity on disk";
  auto leaf = load_gateway_server_cert(creds->cert_pem, creds->key_pem);
  if (!leaf) co_return leaf.error().display();
  auto leaf_holder = std::make_shared<LeafHolder>(std::move(*leaf));
  auto token_holder = std::make_shared<TextHolder>(creds->data_token);
  auto scrape_holder = std::make_shared<OptionalTextHolder>(creds->metrics_scrape_token);

  auto identity = load_identity(dir);
  if (!identity) co_return "load worker identity: " + identity.error().display();
  auto node_holder = std::make_shared<TextHolder>(identity->meta.worker_id);
  auto verifier = build_worker_client_verifier(identity->ca_pem);
  if (!verifier) co_return verifier.error().display();
  auto verifier_holder = std::make_shared<VerifierHolder>(std::move(*verifier));

  auto tls = build_gateway_tls_config(leaf_holder, verifier_holder);
  if (!tls) co_return tls.error().display();

  const auto ex = co_await asio::this_coro::executor;
  auto acceptor = bind_listener_port(ex, port);
  if (!acceptor) co_return acceptor.error();
  boost::system::error_code ec;
  const auto bound = acceptor->local_endpoint(ec);
  if (ec) co_return "inspect bound data gateway address: " + ec.message();
  set_gateway_bound_port(bound.port());
  published = true;

  CredentialReloadState reload{dir,          creds->cert_pem, identity->ca_pem, leaf_holder,
                               token_holder, scrape_holder,   node_holder,      verifier_holder};
  kDataGatewayListenerLog.info("data gateway listening on https://0.0.0.0", {{"port", bound.port()}});

  auto limits = data_gateway_limits();
  if (options.tls_handshake_timeout) limits.tls_handshake_timeout = *options.tls_handshake_timeout;
  if (options.header_read_timeout) limits.header_read_timeout = *options.header_read_timeout;
  if (options.io_progress_timeout) limits.io_progress_timeout = *options.io_progress_timeout;
  if (options.rate_floor_grace) limits.rate_floor.grace = *options.rate_floor_grace;
  auto context = std::make_shared<GatewayContext>();
  context->manifest_path = manifest_path();
  context->data_token = token_holder;
  context->metrics_scrape_token = scrape_holder;
  context->node_id = node_holder;
  context->clock = options.clock;
  context->traffic_gate = options.traffic_gate;

  // The reload task lives exactly as long as this attempt's accept loop.
  auto serving = accept_loop(*acceptor, limits, *tls, context, options.clock, ex);
  auto reloading = gateway_credentials_reload_task(std::move(reload), options.clock, options.credentials_changed);
  co_await tlvn::race(std::move(serving), std::move(reloading));
  co_return "data gateway listener stopped";
}

}  // namespace

bool read_data_gateway_switch() { return link::data_gateway_enabled(); }

std::uint16_t handover_gateway_port() {
  if (const auto start = handover::read_handover_env()) return start->gateway_port;
  return link::default_data_gateway_port();
}

asio::awaitable<void> start_data_gateway(DataGatewayOptions options) {
  if (!options.clock) options.clock = real_clock();
  if (!options.credentials_changed) options.credentials_changed = std::make_shared<WakeSignal>();
  if (!options.traffic_gate) options.traffic_gate = std::make_shared<engine::InferenceTrafficGate>();
  if (!read_data_gateway_switch()) {
    kDataGatewayListenerLog.info("data gateway disabled (TLVN_DATA_GATEWAY=off)");
    co_return;
  }
  const auto dir = identity_dir();
  const auto port = handover_gateway_port();
  for (;;) {
    while (!load_gateway_credentials(dir)) co_await options.clock->sleep(kCredentialPoll);
    bool published = false;
    std::string failure;
    try {
      auto attempt = gateway_attempt(dir, port, options, published);
      failure = co_await std::move(attempt);
    } catch (...) {
      // Cancelled with the process: no port stays published for a listener
      // that is gone.
      if (published) set_gateway_bound_port(0);
      throw;
    }
    if (published) set_gateway_bound_port(0);
    kDataGatewayListenerLog.error("data gateway failed — restarting in 5s", {{"port", port}, {"error", failure}});
    co_await options.clock->sleep(kRestartPause);
  }
}

}  // namespace tlvn::gateway
