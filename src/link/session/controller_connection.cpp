#include "link/session/controller_connection.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/build_constants.hpp"
#include "core/handover_flags.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/use_tuple.hpp"
#include "core/wake_signal.hpp"
#include "docker/docker_client.hpp"
#include "engine/inference_traffic_gate.hpp"
#include "gpu/gpu_backend.hpp"
#include "link/commands/command_task_list.hpp"
#include "link/commands/module_context.hpp"
#include "link/commands/task_handle.hpp"
#include "link/session/controller_connection_startup.hpp"
#include "link/session/controller_url.hpp"
#include "link/session/registration.hpp"
#include "link/trust/pem.hpp"
#include "link/trust/spki_pin.hpp"

namespace tlvn::link {

namespace asio = boost::asio;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr log::Logger kControllerConnectionLog{"tolvane_worker::connection"};

// What the wait loop reacts to arrives through one channel, in arrival order:
// how the reader ended the link, the reconnect request, the writer's end and
// the silence timer. Nothing is raced with `||`, so no completed wait (a
// consumed notification) can be discarded as a losing branch.
struct LinkEvent {
  enum class Kind : std::uint8_t { End, Reconnect, WriterDone, Timer, HandoverCommit };
  Kind kind = Kind::End;
  ConnectionEnd end;
  std::uint64_t timer_generation = 0;
};
// Room for what can come at once (the reader's end, the writer's, a reconnect,
// a timer, a handover commit), so the timer's event is kept even while the
// loop is busy.
constexpr std::size_t kLinkEventRoom = 5;
// How long the old side of a committed handover lets the commands already
// running finish and their replies go out before its link closes.
constexpr std::chrono::seconds kHandoverCommitReplyBound{10};
constexpr std::chrono::milliseconds kHandoverCommitPoll{10};
using EventChannel = asio::experimental::concurrent_channel<void(error_code, LinkEvent)>;

// What the reader and the wait loop share. Both run on the socket's strand,
// so a frame is never handled after the loop has ended the link.
struct ReadState {
  std::atomic<SteadyClock::rep> last_frame{SteadyClock::now().time_since_epoch().count()};
  bool writer_gone = false;      // set by the loop: the frame read next is the last
  bool loop_ended = false;       // set by the loop: no frame is handled any more
  bool handover_commit = false;  // set by the loop: the link ends for a committed handover
};

SteadyClock::time_point deadline_after(std::chrono::nanoseconds d) {
  const auto now = SteadyClock::now();
  if (d >= SteadyClock::time_point::max() - now) return SteadyClock::time_point::max();
  return now + std::chrono::duration_cast<SteadyClock::duration>(d);
}

// Reads every frame and hands each text to the inbound handler inline, on the
// socket's strand: a command reaches its task (or, when it is answered at
// once, its reply reaches the writer) without a hop to another thread. Only
// the end of the link goes to the wait loop.
asio::awaitable<void> read_frames(ControllerSocket socket, std::shared_ptr<EventChannel> events,
                                  std::shared_ptr<ReadState> state, std::shared_ptr<const ModuleContext> ctx,
                                  std::shared_ptr<const ModuleRegistry> registry, CommandTaskList& tasks) {
  std::optional<ConnectionEnd> end;
  while (!end) {
    auto frame = co_await socket.read();
    if (state->loop_ended) co_return;
    // After the writer has gone, one more frame is read, and it is the last.
    const bool last = state->writer_gone;
    switch (frame.kind) {
      case InboundFrame::Kind::Text:
        end = handle_controller_message(frame.text, ctx, registry, tasks);
        break;
      case InboundFrame::Kind::Binary:
        break;
      case InboundFrame::Kind::Close:
        end = connection_end_for_close(frame.close_code, frame.close_reason);
        break;
      case InboundFrame::Kind::Ended:
      case InboundFrame::Kind::Error:
        end = connection_end::Ended{};
        break;
    }
    if (!end && last) end = connection_end::Ended{};
    state->last_frame.store(SteadyClock::now().time_since_epoch().count());
  }
  LinkEvent event{LinkEvent::Kind::End, std::move(*end)};
  auto [ec] = co_await events->async_send(error_code{}, std::move(event), use_tuple);
  (void)ec;
}

asio::awaitable<void> forward_reconnects(std::shared_ptr<ReconnectSignal> reconnect,
                                         std::shared_ptr<EventChannel> events) {
  for (;;) {
    co_await reconnect->wait();
    LinkEvent event{LinkEvent::Kind::Reconnect};
    auto [ec] = co_await events->async_send(error_code{}, std::move(event), use_tuple);
    if (ec) co_return;
  }
}

// Tells the loop once this process, the old side of a handover, commits it:
// from then on the replacement speaks for the node.
asio::awaitable<void> forward_handover_commit(std::shared_ptr<EventChannel> events) {
  co_await wait_until_flag([] { return handover_committing(); });
  LinkEvent event{LinkEvent::Kind::HandoverCommit};
  auto [ec] = co_await events->async_send(error_code{}, std::move(event), use_tuple);
  (void)ec;
}

// The commands that were running when the handover committed finish and
// their replies reach the wire before the link closes, within the bound: the
// controller never loses an answer to the process swap.
asio::awaitable<void> answer_in_flight_commands(const CommandTaskList& tasks, OutboundReceiver receiver) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  const auto deadline = deadline_after(kHandoverCommitReplyBound);
  while (!(tasks.all_finished() && receiver.all_written())) {
    if (receiver.is_closed()) co_return;  // the writer has gone: nothing more reaches the wire
    if (SteadyClock::now() >= deadline) {
      kControllerConnectionLog.warn("commands still running as the handover commits; closing the link");
      co_return;
    }
    tick.expires_after(kHandoverCommitPoll);
    auto [ec] = co_await tick.async_wait(use_tuple);
    (void)ec;
  }
}

// Tells the loop that the writer has ended. A task apart from the writer, so
// teardown can withdraw this send without ever cancelling the writer's own
// waits.
asio::awaitable<void> report_writer_end(TaskHandle writer, std::shared_ptr<EventChannel> events) {
  co_await writer.join();
  LinkEvent event{LinkEvent::Kind::WriterDone};
  auto [ec] = co_await events->async_send(error_code{}, std::move(event), use_tuple);
  (void)ec;
}

// Sends one frame from a coroutine-free place (the timer's handler): only a
// waiting loop takes it; otherwise the loop is busy and arms a new timer anyway.
void arm_timer(asio::steady_timer& timer, SteadyClock::time_point at, std::uint64_t generation,
               const std::shared_ptr<EventChannel>& events) {
  timer.expires_at(at);
  timer.async_wait([events, generation](const error_code& ec) {
    if (ec) return;
    (void)events->try_send(error_code{}, LinkEvent{LinkEvent::Kind::Timer, {}, generation});
  });
}

// The wait loop: the reader's end, a reconnect request, the writer's end
// (then at most one keepalive period for one more frame) or silence.
// The silence timer is not moved for every frame (each move cancels a wait,
// a completion and a thread wake-up per frame): frames only stamp
// `last_frame`, and when the timer fires it is set again from the latest
// frame or control frame seen since it was armed (`armed_from`).
asio::awaitable<ConnectionEnd> wait_for_end(ControllerSocket socket, std::shared_ptr<EventChannel> events,
                                            std::shared_ptr<ReadState> state, std::shared_ptr<const ModuleContext> ctx,
                                            ConnectionTimings timings) {
  const auto silence = 3 * timings.keepalive;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::uint64_t generation = 0;
  auto armed_from = SteadyClock::now();
  arm_timer(timer, deadline_after(silence), ++generation, events);
  std::optional<ConnectionEnd> end;
  while (!end) {
    // A notification given during set-up or between passes ends the link at once.
    if (ctx->reconnect->try_consume()) {
      end = connection_end::Ended{};
      break;
    }
    auto [ec, event] = co_await events->async_receive(use_tuple);
    if (ec) {
      end = connection_end::Ended{};
      break;
    }
    switch (event.kind) {
      case LinkEvent::Kind::End:
        end = std::move(event.end);
        break;
      case LinkEvent::Kind::Reconnect:
        end = connection_end::Ended{};
        break;
      case LinkEvent::Kind::HandoverCommit:
        state->handover_commit = true;
        end = connection_end::Ended{};
        break;
      case LinkEvent::Kind::WriterDone:
        // At most one more frame, within one keepalive period from now.
        state->writer_gone = true;
        arm_timer(timer, deadline_after(timings.keepalive), ++generation, events);
        break;
      case LinkEvent::Kind::Timer: {
        if (event.timer_generation != generation) break;
        if (state->writer_gone) {
          end = connection_end::Ended{};
          break;
        }
        // The controller's Pongs do not reach the reader, but they are frames.
        const auto last_frame = SteadyClock::time_point(SteadyClock::duration(state->last_frame.load()));
        const auto latest = std::max(last_frame, socket.last_control_frame());
        if (latest > armed_from) {
          armed_from = latest;
          arm_timer(timer, latest + std::chrono::duration_cast<SteadyClock::duration>(silence), ++generation, events);
          break;
        }
        kControllerConnectionLog.warn("controller WebSocket silent for three keepalives; reconnecting");
        end = connection_end::Ended{};
        break;
      }
    }
  }
  state->loop_ended = true;
  timer.cancel();
  co_return std::move(*end);
}

}  // namespace

ConnectionEnd connection_end_for_close(std::optional<std::uint16_t> code, std::string_view reason) {
  if (code == 4401)
    return connection_end::Refused{reason.empty() ? std::string("client certificate refused") : std::string(reason)};
  if (code == 4412) return connection_end::ProtocolMismatch{"unknown", build::kProtocolRevision};
  return connection_end::Ended{};
}

asio::awaitable<void> controller_ws_writer(ControllerSocket socket, std::chrono::nanoseconds keepalive,
                                           OutboundReceiver receiver) {
  const auto write_limit = 3 * keepalive;
  auto next_ping = deadline_after(keepalive);
  // One ping timer for the task's life, rung into the queue's own bell: an
  // idle writer then waits on one thing, with no timer set up and cancelled
  // (a completion, so a thread wake-up) around every message.
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  const auto arm_ticker = [&] {
    ticker.expires_at(next_ping);
    ticker.async_wait([receiver](const error_code& ec) {
      if (!ec) receiver.wake();
    });
  };
  arm_ticker();
  for (;;) {
    // A due ping goes before a queued message.
    const bool ping = SteadyClock::now() >= next_ping;
    std::optional<std::string> failure;
    if (!ping) {
      auto next = receiver.try_receive();
      if (!next) {
        if (receiver.is_closed()) co_return;
        // A message, the close or the ticker; a ring that came after the
        // checks above is kept for this wait.
        co_await receiver.wait_ready();
        continue;
      }
      // With another message queued behind it this frame may wait for that
      // one's write and share its TLS record and send. A message someone
      // waits to see written goes out at once.
      const bool more = !next->written && receiver.has_queued();
      auto write = socket.write_text(ws_message_text(*next), write_limit, more);
      failure = co_await std::move(write);
      if (!failure) {
        receiver.note_written();
        if (next->written) next->written->notify();
      }
    } else {
      // One full period after the tick that was taken, however late it was.
      next_ping = deadline_after(keepalive);
      arm_ticker();
      failure = co_await socket.ping(write_limit);
    }
    if (failure) {
      // Closed at once, not at teardown: a reply sent while the connection
      // drains must fail (and warn) rather than be queued for nobody.
      receiver.close();
      if (socket.closed_locally()) co_return;  // the connection is being torn down
      kControllerConnectionLog.warn("controller WebSocket write failed or timed out; reconnecting");
      co_return;
    }
  }
}

asio::awaitable<WorkerResult<ConnectionEnd>> run_controller_connection(ConnectionTimings timings, std::string url,
                                                                       Identity identity, WorkerSettings settings,
                                                                       std::shared_ptr<gpu::GpuBackend> gpu,
                                                                       ModuleRegistryFactory registry_factory,
                                                                       InventoryBaseline inventory_baseline,
                                                                       LanRegistryCheck lan_registry_check,
                                                                       CommandStatePtr state) {
  auto executor = co_await asio::this_coro::executor;
  auto run = run_controller_connection(std::move(executor), timings, std::move(url), std::move(identity),
                                       std::move(settings), std::move(gpu), std::move(registry_factory),
                                       std::move(inventory_baseline), std::move(lan_registry_check),
                                       std::move(state));
  co_return co_await std::move(run);
}

asio::awaitable<WorkerResult<ConnectionEnd>> run_controller_connection(
    asio::any_io_executor executor, ConnectionTimings timings, std::string url, Identity identity,
    WorkerSettings settings, std::shared_ptr<gpu::GpuBackend> gpu, ModuleRegistryFactory registry_factory,
    InventoryBaseline inventory_baseline, LanRegistryCheck lan_registry_check, CommandStatePtr state) {
  // Steps that fail before anything reaches the network.
  auto parsed = parse_controller_url(url);
  if (!parsed) co_return std::unexpected(std::move(parsed).error());
  const auto endpoint = std::move(*parsed);
  const auto pin = pem_first_cert_spki_pin(identity.ca_pem);
  if (!pin) co_return std::unexpected(WorkerError::identity_store("persisted CA has no SPKI"));
  auto chain = parse_pem_certificates(identity.cert_pem);
  auto key = parse_pem_private_key(identity.key_pem);
  if (!key) co_return std::unexpected(WorkerError::identity_store("persisted key not PKCS#8"));
  auto tls = build_pinned_tls_client_config(*pin, ClientIdentity{std::move(chain), std::move(*key)});
  if (!tls) co_return std::unexpected(std::move(tls).error());

  // Awaitables are made in a statement of their own throughout: g++ 12
  // destroys class temporaries of a co_await expression twice.
  auto connect = connect_controller_websocket(executor, url, endpoint.host, endpoint.port, *tls,
                                              deadline_after(timings.connect_timeout));
  auto connected = co_await std::move(connect);
  if (!connected) co_return std::unexpected(std::move(connected).error());
  ControllerSocket socket = std::move(*connected);
  kControllerConnectionLog.info("connected (mTLS)", {{"worker_id", identity.meta.worker_id}});

  auto [sender, receiver] = make_outbound_channel(executor, kOutboundCapacity, timings.terminal_wait);
  const auto ctx = make_module_context(executor, identity.meta.worker_id, settings, gpu, sender, std::move(state));

  auto reconcile = reconcile_connection_startup(ctx, std::move(inventory_baseline), std::move(lan_registry_check));
  auto startup = co_await std::move(reconcile);

  auto registration_job = [node_id = ctx->node_id, settings, gpu, url, has_docker = startup.has_docker,
                           containerd = startup.containerd_image_store] {
    return build_registration_info(node_id, settings, *gpu, url, has_docker, containerd);
  };
  auto registration_op = spawn_blocking(std::move(registration_job));
  auto registration = co_await std::move(registration_op);
  if (!registration) {
    receiver.close();
    socket.close_transport();
    co_return std::unexpected(std::move(registration).error());
  }

  // Queued before the writer exists, so they are the first frames on the link.
  sender.emit_event(outbound_message(std::string(kRegisterKind), registration_payload(*registration)));
  auto inventory_job = [gpu] { return gpu->inventory(); };
  auto inventory_op = spawn_blocking(std::move(inventory_job));
  auto inventory = co_await std::move(inventory_op);
  sender.emit_event(outbound_message(std::string(kGpuInventoryKind), gpu_inventory_payload(ctx->node_id, inventory)));
  auto list = startup_images(startup.docker.client, startup.docker_deadline);
  if (auto images = co_await std::move(list)) {
    const auto record = images_record(*images);
    emit_images_event(sender, ctx->node_id, record.images, record.truncated);
  }

  auto cut_steps = finish_cut_startup_steps(startup.docker.client, startup.cut, ctx->state);
  const auto registry = registry_factory(std::move(startup.docker));
  auto start_handles = start_modules(*registry, ctx);
  CommandTaskList tasks{executor};

  auto events = std::make_shared<EventChannel>(executor, kLinkEventRoom);
  auto read_state = std::make_shared<ReadState>();
  const auto writer = TaskHandle::spawn(socket.executor(), controller_ws_writer(socket, timings.keepalive, receiver),
                                        "controller_ws_writer");
  const auto writer_end = TaskHandle::spawn(executor, report_writer_end(writer, events), "writer_end_watch");
  const auto reader = TaskHandle::spawn(
      socket.executor(), read_frames(socket, events, read_state, ctx, registry, tasks), "controller_ws_reader");
  const auto reconnects = TaskHandle::spawn(executor, forward_reconnects(ctx->reconnect, events), "reconnect_watch");
  const auto cut_startup = TaskHandle::spawn(executor, std::move(cut_steps), "startup_steps_beside_link");
  const auto commit_watch = TaskHandle::spawn(executor, forward_handover_commit(events), "handover_commit_watch");

  // The wait loop runs on the socket's strand beside the reader, which then
  // sees its end before handling another frame.
  auto loop =
      asio::co_spawn(socket.executor(), wait_for_end(socket, events, read_state, ctx, timings), asio::use_awaitable);
  ConnectionEnd end = co_await std::move(loop);
  if (read_state->handover_commit) {
    auto answered = answer_in_flight_commands(tasks, receiver);
    co_await std::move(answered);
  }

  // Teardown, in order. The writer is stopped by closing its channel and the
  // transport (a write stuck on a stalled link ends too); it then ends on its
  // own, without a cancellation racing its waits.
  receiver.close();
  socket.close_transport();
  co_await writer.join();
  // Every task that hands events to the loop is withdrawn and awaited while
  // the event channel is still open: Asio 1.81's close() does not complete a
  // send that is already waiting, and cancelling one after the close is
  // undefined, so closing first could leave a join waiting for ever.
  writer_end.abort();
  reconnects.abort();
  commit_watch.abort();
  reader.abort();
  co_await writer_end.join();
  co_await reader.join();
  co_await reconnects.join();
  co_await commit_watch.join();
  cut_startup.abort();
  co_await cut_startup.join();
  events->close();
  co_await tasks.abort_and_join_all();
  auto disconnect = disconnect_modules(registry);
  co_await std::move(disconnect);
  // A task stuck in a blocking job (a hung driver call) cannot be stopped:
  // the connection ends without it, and what it may use stays with it.
  auto started_end = abort_and_join(std::move(start_handles), timings.start_task_wait,
                                    std::make_shared<std::pair<std::shared_ptr<const ModuleRegistry>,
                                                               std::shared_ptr<const ModuleContext>>>(registry, ctx));
  co_await std::move(started_end);
  // The controller's pressure mark holds for one connection; its active flag
  // and floor stay in force until the next push.
  ctx->state->part<engine::InferenceTrafficGate>().clear_pressure_pushed();
  co_return std::move(end);
}

}  // namespace tlvn::link
