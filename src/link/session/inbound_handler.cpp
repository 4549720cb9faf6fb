/*
 * Acts on one text message from the controller at a time. `handle_controller_message` picks the
 * branch by message type, and a rejected registration is the only one that returns an end for the
 * connection. An acknowledgement stores credentials in the identity folder and then wakes their
 * users through `LinkState`; replies to the node's own requests complete entries waiting in that
 * same state. Commands are answered through the context's outbound channel, either at once or from
 * a task in the given list, so a long command does not hold up the next message.
 */
#include "link/session/inbound_handler.hpp"

#include <filesystem>
#include <system_error>

#include "core/build_constants.hpp"
#include "core/handover_flags.hpp"
#include "core/health.hpp"
#include "core/identity_store.hpp"
#include "core/log.hpp"
#include "handover/systemd_notify.hpp"
#include "link/commands/command_router.hpp"
#include "link/session/controller_url.hpp"
#include "link/session/ws_message.hpp"
#include "util/io_error.hpp"

namespace tlvn::link {

namespace {

namespace fs = std::filesystem;
constexpr log::Logger kInboundHandlerLog{"tolvane_worker::connection"};

// Chooses the end in order of precedence: a protocol mismatch wins even when a leader address is
// present, a leader address wins over a plain rejection, and only the plain rejection is logged
// here.
ConnectionEnd on_register_rejected(const Json& payload) {
  // An unreadable payload counts as one with every member absent.
  const auto rejected = read_register_rejected(payload).value_or(ControllerRegisterRejectedPayload{});
  // An absent type compares unequal, so it falls through to the other two cases.
  if (rejected.type == "protocol_mismatch") {
    return connection_end::ProtocolMismatch{rejected.expected_revision.value_or("unknown"),
                                            rejected.received_revision.value_or(build::kProtocolRevision)};
  }
  // The placeholder form always yields a URL, so an address that cannot be parsed still ends in a
  // redirect and not in an error here.
  if (rejected.leader_addr) return connection_end::LeaderRedirect{controller_url_or_placeholder(*rejected.leader_addr)};
  kInboundHandlerLog.warn("controller rejected registration", {{"reason", rejected.reason.value_or("unknown")}});
  return connection_end::RegistrationRejected{};
}

// Removes every trailing slash, so "base//" becomes "base". A value of slashes alone, or an empty
// one, counts as none.
std::optional<std::string> normalized_release_base(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string base = *value;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return std::nullopt;
  return base;
}

// Creates the identity folder (missing parents too) and writes one secret
// file; the error's display text on failure.
std::optional<std::string> persist_secret(const fs::path& dir, std::string_view name, std::string_view bytes) {
  // With an error code the call reports failure without throwing, and a folder that already exists
  // is no error.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return util::IoError(ec).display();
  if (auto written = write_secret_file(dir / name, bytes); !written) return written.error().display();
  return std::nullopt;
}

void on_register_ack(const Json& payload, LinkState& state) {
  // The controller accepted this build's revision: a mismatch recorded by an
  // earlier connection no longer describes the node.
  clear_protocol_mismatch();
  // No service manager, or a failed send: nothing to do about it here.
  (void)handover::sd_notify_status("Protocol compatible; worker connected");
  const auto ack = read_register_ack(payload);
  // An unreadable acknowledgement still clears the mismatch above, but leaves the release base and
  // the stored credentials alone.
  if (!ack) return;

  // Set on each readable acknowledgement, so an absent value replaces the earlier one with none.
  // The secrets below differ: an absent one leaves its file untouched.
  state.release_base.set(normalized_release_base(ack->release_base));

  const fs::path dir = identity_dir();
  bool wake_gateway = false;
  bool wake_transfer = false;

  // The certificate and token are taken only as a pair; one without the other is ignored.
  if (ack->data_gateway_cert && ack->data_token) {
    auto failure = persist_secret(dir, "data_gateway_cert.pem", *ack->data_gateway_cert);
    // Skipped when the certificate could not be written, so `failure` keeps the first error. The
    // gateway is woken for this pair only if both writes succeeded.
    if (!failure) failure = persist_secret(dir, "data_token", *ack->data_token);
    if (failure) {
      kInboundHandlerLog.error("failed to persist data-gateway credentials", {{"error", *failure}});
    } else {
      kInboundHandlerLog.info("data-gateway credentials updated");
      wake_gateway = true;
    }
  }
  if (ack->metrics_scrape_token) {
    if (auto failure = persist_secret(dir, "metrics_scrape_token", *ack->metrics_scrape_token)) {
      kInboundHandlerLog.error("failed to persist metrics-scrape token", {{"error", *failure}});
    } else {
      wake_gateway = true;
    }
  }
  if (ack->model_transfer_token) {
    if (auto failure = persist_secret(dir, "model_transfer_token", *ack->model_transfer_token)) {
      kInboundHandlerLog.error("failed to persist model-transfer credentials", {{"error", *failure}});
    } else {
      kInboundHandlerLog.info("model-transfer credentials updated");
      wake_transfer = true;
    }
  }
  // Notified after all the writes, so whoever wakes and rereads the folder finds the new files.
  // The flag also merges the pair and the scrape token into one notification.
  if (wake_gateway) state.data_gateway_credentials->notify();
  if (wake_transfer) state.model_transfer_credentials->notify();
}

void on_eviction_advice(const Json& payload, LinkState& state) {
  auto advice = read_eviction_advice_response(payload);
  // An unreadable reply and one whose request id `complete` does not accept end in the same
  // warning; neither closes the connection.
  if (!advice || !state.eviction_advice.complete(advice->request_id, std::move(advice->allowed))) {
    kInboundHandlerLog.warn("ignored malformed, unknown or late eviction advice response");
  }
}

void on_grant_refresh(const Json& payload, LinkState& state) {
  auto refresh = read_transfer_grant_refresh_response(payload);
  // Equal flags mean both or neither of grant and error are present, and such a reply has no
  // single meaning. The request it names is then not completed here.
  if (!refresh || refresh->grant.has_value() == refresh->error.has_value()) {
    kInboundHandlerLog.warn("ignored malformed, unknown or late transfer grant refresh response");
    return;
  }
  // A grant becomes the value of the reply, an error text its error side.
  GrantRefreshReply reply =
      refresh->grant ? GrantRefreshReply(*refresh->grant) : GrantRefreshReply(std::unexpect, *refresh->error);
  if (!state.grant_refreshes.complete(refresh->request_id, std::move(reply))) {
    kInboundHandlerLog.warn("ignored malformed, unknown or late transfer grant refresh response");
  }
}

}  // namespace

std::chrono::seconds reconnect_delay_for(const ConnectionEnd& end) {
  // Indexed by the position of the alternative held in `ConnectionEnd`, so the entries must stay
  // in the order of its alternatives. Adding or moving an alternative means changing this table
  // too; an index past the fifth entry would read outside it.
  static constexpr std::chrono::seconds kDelays[] = {std::chrono::seconds(1), std::chrono::seconds(30),
                                                     std::chrono::seconds(30), std::chrono::seconds(1),
                                                     std::chrono::seconds(900)};
  return kDelays[end.index()];
}

std::optional<ConnectionEnd> handle_controller_message(std::string_view text,
                                                       const std::shared_ptr<const ModuleContext>& ctx,
                                                       const std::shared_ptr<const ModuleRegistry>& registry,
                                                       CommandTaskList& tasks) {
  auto message = parse_ws_message(text);
  // Text that cannot be parsed is dropped and the link stays up.
  if (!message) return std::nullopt;
  // A reference into `message`: it stays valid below because only the request id, payload and
  // frame are moved out, not the type.
  const std::string& type = message->type;
  if (type == "controller:register_rejected") return on_register_rejected(message->payload);
  if (type == "controller:register_ack") {
    on_register_ack(message->payload, ctx->state->part<LinkState>());
    return std::nullopt;
  }
  // This reply and the next also begin with "cmd:", so they must be matched before the general
  // command branch, which would treat them as commands to run and answer.
  if (type == "cmd:eviction_advice_response") {
    on_eviction_advice(message->payload, ctx->state->part<LinkState>());
    return std::nullopt;
  }
  if (type == "cmd:transfer_grant_refresh_response") {
    on_grant_refresh(message->payload, ctx->state->part<LinkState>());
    return std::nullopt;
  }
  if (type.starts_with("cmd:")) {
    // A command without an id is still handled, under an empty one.
    std::string request_id = message->request_id.value_or("");
    // The handover has committed: the replacement answers from now on, and
    // this process's link closes once what is already running has answered.
    if (handover_committing()) {
      auto reply = command_response_message(
          std::move(request_id),
          std::unexpected(ModuleError::other("this worker is handing the node over to its replacement")));
      // The reply is passed without a move, so that it is still whole for the waiting task when
      // the channel did not queue it.
      if (ctx->outbound.try_send(reply) != TrySendResult::Queued)
        tasks.spawn(send_command_reply(std::move(reply), ctx), type);
      return std::nullopt;
    }
    // A reply known at once is queued here; only when the channel has no
    // room does it wait, in a task of its own like any reply.
    if (auto result = immediate_command_result(type, *registry, *ctx)) {
      auto reply = command_response_message(std::move(request_id), std::move(*result));
      if (ctx->outbound.try_send(reply) != TrySendResult::Queued)
        tasks.spawn(send_command_reply(std::move(reply), ctx), type);
      return std::nullopt;
    }
    // Requests of one host status build share one task (the controller may
    // poll it hundreds at a time).
    if (type == kHostStatusKind) {
      // Tested after the handover and immediate-result branches, so a status request that either
      // of them answers never joins the shared build.
      queue_host_status(std::move(request_id), registry, ctx, tasks);
      return std::nullopt;
    }
    CommandPayload payload(std::move(message->payload), std::move(message->frame));
    // Remaining commands each get their own task. Payload and frame are moved into it, since
    // `message` is gone once this function returns.
    tasks.spawn(run_command_task(type, std::move(request_id), std::move(payload), registry, ctx), type);
  }
  // Types that match no branch are ignored without a reply or a log line.
  return std::nullopt;
}

}  // namespace tlvn::link
