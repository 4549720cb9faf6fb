#include "transfer/serve/model_transfer_listener.hpp"

#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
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
#include "core/settings.hpp"
#include "core/use_tuple.hpp"
#include "gateway/serve/connection_loops.hpp"
#include "gateway/serve/gateway_tls.hpp"
#include "transfer/serve/model_transfer_connection.hpp"
#include "transfer/serve/model_transfer_reload.hpp"
#include "transfer/serve/model_transfer_status.hpp"
#include "transfer/serve/peer_serve_context.hpp"

namespace tlvn::transfer {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr log::Logger kModelTransferListenerLog{"tolvane_worker::gateway"};

constexpr std::chrono::milliseconds kTokenPoll{250};
constexpr std::chrono::seconds kIdentityRetry{3};
constexpr std::chrono::seconds kBindRetry{5};
// An accept error is usually descriptor exhaustion: retrying at once would
// spin a core until a descriptor frees.
constexpr std::chrono::milliseconds kTransferAcceptErrorPause{100};

// Each connection lives on one of the context's connection loops (those of
// `ex`, the context's own executor: the accept loop itself runs on a race's
// strand, which must not hold them), from its accept to its end: its socket
// waits, stall timer and pacing sleeps complete on the thread that polls
// that loop, with no strand and no hand-over to another thread per chunk.
asio::awaitable<void> transfer_accept_loop(tcp::acceptor& acceptor, gateway::ListenerLimits limits,
                                           std::shared_ptr<PeerServeContext> context, ClockPtr clock,
                                           asio::any_io_executor ex) {
  auto& loops = gateway::connection_loops(ex);
  for (;;) {
    auto [ec, accepted] = co_await acceptor.async_accept(use_tuple);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
      co_await clock->sleep(kTransferAcceptErrorPause);
      continue;
    }
    boost::system::error_code pec;
    const auto peer = accepted.remote_endpoint(pec);
    // At a full listener this may be the slot of its longest-idle kept
    // connection, or of the busiest source's oldest connection without an
    // accepted grant: that one is ended on its own loop.
    auto slot = gateway::admit_connection(limits, "model_transfer",
                                          pec ? std::nullopt : std::optional<asio::ip::address>(peer.address()));
    // A peer's first bytes often come before its connection's loop takes it
    // up: they keep it from a flood's silent connections all the same.
    if (slot) slot->note_descriptor(accepted.native_handle());
    if (!slot) {
      boost::system::error_code ignored;
      accepted.close(ignored);
      continue;
    }
    if (const auto pec = gateway::apply_gateway_socket_priority(accepted.native_handle(), true)) {
      kModelTransferListenerLog.debug("could not apply model-transfer socket priority", {{"error", pec.message()}});
    }
    auto lease = loops.lease();
    if (!lease) throw boost::system::system_error(asio::error::operation_aborted);
    // The accepted descriptor moves onto the loop's own reactor.
    auto moved = gateway::move_onto_loop(accepted, acceptor, lease);
    if (!moved) continue;
    tcp::socket socket = std::move(*moved);
    const auto loop = lease.executor();
    asio::co_spawn(
        loop,
        serve_model_transfer_connection(std::move(socket), std::move(*slot), std::move(lease),
                                        limits.header_read_timeout, limits.io_progress_timeout, limits.rate_floor,
                                        context),
        [](std::exception_ptr e) {
          if (!e) return;
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            kModelTransferListenerLog.error("model-transfer connection task failed", {{"error", ex.what()}});
          }
        });
  }
}

}  // namespace

asio::awaitable<void> model_transfer_listener_task(ModelTransferOptions options, asio::any_io_executor ex) {
  if (!options.clock) options.clock = real_clock();
  if (!options.credentials_changed) options.credentials_changed = std::make_shared<WakeSignal>();
  if (!options.traffic_gate) options.traffic_gate = std::make_shared<engine::InferenceTrafficGate>();
  init_model_transfer_listener_state();
  const auto dir = identity_dir();
  const auto port = model_transfer_port();
  set_model_transfer_listener_status(kTransferWaitingForCredentials, port, std::nullopt, std::nullopt);
  for (;;) {
    auto token = read_model_transfer_token(dir);
    while (!token) {
      set_model_transfer_listener_status(kTransferWaitingForCredentials, port, std::nullopt, std::nullopt);
      co_await options.clock->sleep(kTokenPoll);
      token = read_model_transfer_token(dir);
    }
    set_model_transfer_listener_status(kTransferStarting, port, std::nullopt, std::nullopt);
    auto identity = load_identity(dir);
    if (!identity) {
      const auto text = identity.error().display();
      set_model_transfer_listener_status(kTransferStarting, port, std::nullopt, "worker identity unavailable: " + text);
      kModelTransferListenerLog.error("model transfer identity unavailable", {{"error", text}});
      co_await options.clock->sleep(kIdentityRetry);
      continue;
    }
    auto acceptor = gateway::bind_listener_port(ex, port);
    if (!acceptor) {
      set_model_transfer_listener_status(kTransferBindFailed, port, std::nullopt, acceptor.error());
      kModelTransferListenerLog.error("model transfer listener bind failed — retrying in 5s",
                                      {{"port", port}, {"error", acceptor.error()}});
      co_await options.clock->sleep(kBindRetry);
      continue;
    }
    auto token_holder = std::make_shared<gateway::TextHolder>(std::move(*token));
    auto node_holder = std::make_shared<gateway::TextHolder>(identity->meta.worker_id);
    set_model_transfer_listener_status(kTransferReady, port, port, std::nullopt);
    kModelTransferListenerLog.info("model transfer listener listening on http://0.0.0.0", {{"port", port}});

    auto limits = model_transfer_limits();
    if (options.header_read_timeout) limits.header_read_timeout = *options.header_read_timeout;
    if (options.io_progress_timeout) limits.io_progress_timeout = *options.io_progress_timeout;
    if (options.rate_floor_grace) limits.rate_floor.grace = *options.rate_floor_grace;
    auto context = std::make_shared<PeerServeContext>(manifest_path(), token_holder, node_holder, options.clock);
    context->traffic_gate = options.traffic_gate;
    // The reload task ends with the accept loop that it serves.
    auto serving = transfer_accept_loop(*acceptor, limits, context, options.clock, ex);
    auto reloading = model_transfer_reload_task(dir, token_holder, node_holder, options.clock, options.credentials_changed);
    co_await tlvn::race(std::move(serving), std::move(reloading));
  }
}

asio::awaitable<void> run_model_transfer_listener(ModelTransferOptions options) {
  // Taken here, outside the races, whose strands would otherwise hold the
  // acceptor and every connection.
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto listener = model_transfer_listener_task(options, ex);
    auto released = wait_until_flag([] { return handover_link_parked(); });
    co_await tlvn::race(std::move(listener), std::move(released));
    co_await wait_until_flag([] { return !handover_active() && !handover_link_parked(); });
  }
}

}  // namespace tlvn::transfer
