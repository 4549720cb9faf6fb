/*
 * Serves one-off reads of a container's last lines, and starts and stops background streams that
 * follow its output. A start spawns a task on the context's executor and files its handle in the
 * shared registry under the stream id; the task gives the Docker area's reader a sink whose chunks
 * go out on the connection's outbound channel. The registry's mutex guards both the map and the
 * token counter. An entry leaves the map when its task ends by itself or when a stop takes it out.
 */
#include "modules/docker/container_logs.hpp"

#include "docker/docker_payloads.hpp"
#include "link/commands/command_payload.hpp"
#include "link/commands/module_context.hpp"
#include "link/session/ws_message.hpp"
#include "modules/docker/container_inspection.hpp"

namespace tlvn::modules {

namespace {

namespace asio = boost::asio;
namespace p = docker::payloads;
using link::Json;
using link::ModuleError;
using link::ModuleResult;

constexpr std::uint64_t kMaxLogsTail = 10000;

// Takes its arguments by value, since the coroutine runs on after the start_log_stream call that
// made it and needs them in its own frame.
asio::awaitable<void> container_log_stream_task(docker::DockerClient client, std::string container_id,
                                                std::string stream_id, std::uint64_t tail,
                                                std::shared_ptr<const link::ModuleContext> ctx,
                                                std::shared_ptr<LogStreamRegistry> registry, std::uint64_t token) {
  // The reader reaches the connection through these four callbacks: send a chunk, ask whether the
  // channel is closed, read the time, wait. Each holds ctx by shared pointer, so the context lives
  // as long as the sink.
  docker::LogStreamSink sink{
      [ctx, stream_id](std::uint64_t seq, std::string data, bool eof, const std::optional<std::string>& error) {
        send_log_chunk(*ctx, stream_id, seq, std::move(data), eof, error);
      },
      [ctx] { return ctx->outbound.is_closed(); },
      [ctx] { return ctx->clock->steady_now(); },
      [ctx](std::chrono::milliseconds wait) { return ctx->clock->sleep(wait); }};
  auto stream = docker::stream_container_logs(std::move(client), std::move(container_id), tail, std::move(sink));
  co_await std::move(stream);
  // Reached only when the stream ended by itself or lost its channel; a
  // stopped stream is cancelled before and its entry is gone already.
  std::lock_guard lock(registry->mutex);
  // If stream "a" started with token 1 and was then replaced under token 2, the first task finds 2
  // here and leaves the newer entry alone.
  if (auto it = registry->streams.find(stream_id); it != registry->streams.end() && it->second.token == token) {
    registry->streams.erase(it);
  }
}

}  // namespace

void send_log_chunk(const link::ModuleContext& ctx, const std::string& stream_id, std::uint64_t seq, std::string data,
                    bool eof, const std::optional<std::string>& error) {
  Json chunk = Json::object();
  chunk["nodeId"] = ctx.node_id;
  chunk["streamId"] = stream_id;
  chunk["seq"] = seq;
  chunk["data"] = std::move(data);
  // Both keys are left out when unset, not sent as false or null, so a middle chunk carries just
  // the four fields above.
  if (eof) chunk["eof"] = true;
  if (error) chunk["error"] = *error;
  (void)ctx.outbound.emit_event(link::outbound_message(std::string(kLogChunkKind), std::move(chunk)));
}

asio::awaitable<ModuleResult> read_container_logs(std::optional<docker::DockerClient> client,
                                                  link::CommandPayload payload) {
  auto request = link::read_payload<p::LogsPayload>(payload);
  if (!request) co_return std::unexpected(std::move(request).error());
  auto docker = docker_client_or_unavailable(client);
  if (!docker) co_return std::unexpected(std::move(docker).error());
  // Tested after the client, so a tail of 0 without Docker gets the client's error instead. With
  // Docker, 1 and 10000 pass while 0 and 10001 are refused.
  if (request->tail == 0 || request->tail > kMaxLogsTail) {
    co_return std::unexpected(ModuleError::bad_payload("tail must be between 1 and 10000"));
  }
  auto read = docker::read_container_logs_capped(std::move(*docker), std::move(request->container_id), request->tail);
  auto text = co_await std::move(read);
  if (!text) co_return std::unexpected(ModuleError::other("logs: " + text.error().display()));
  co_return Json(std::move(*text));
}

ModuleResult start_log_stream(const std::optional<docker::DockerClient>& client,
                              const std::shared_ptr<LogStreamRegistry>& registry,
                              const std::shared_ptr<const link::ModuleContext>& ctx,
                              const link::CommandPayload& payload) {
  auto docker = docker_client_or_unavailable(client);
  if (!docker) return std::unexpected(std::move(docker).error());
  auto request = link::read_payload<p::LogStreamStartPayload>(payload);
  if (!request) return std::unexpected(std::move(request).error());
  std::lock_guard lock(registry->mutex);
  if (registry->streams.size() >= kMaxLogStreams) return std::unexpected(ModuleError::other("too many log streams"));
  // A stream id taken again replaces its stream: the earlier task is stopped,
  // so it cannot send under the same id or run on out of reach.
  if (auto existing = registry->streams.find(request->stream_id); existing != registry->streams.end()) {
    existing->second.task.abort();
  }
  // Drawn under the lock, so two streams of one registry cannot share a token. The first is 1, so
  // the default 0 of an Entry matches no task.
  const std::uint64_t token = ++registry->next_token;
  // The task starts on the executor later (spawn posts), so it cannot reach
  // the registry's lock while it is held here.
  auto task =
      link::TaskHandle::spawn(ctx->executor,
                              container_log_stream_task(std::move(*docker), request->container_id, request->stream_id,
                                                        request->tail, ctx, registry, token),
                              "log stream");
  // Overwrites the entry of a replaced stream. The lock has been held since the lookup, so no stop
  // can slip in between the abort and the new entry.
  registry->streams.insert_or_assign(request->stream_id, LogStreamRegistry::Entry{std::move(task), token});
  Json out = Json::object();
  out["started"] = true;
  return out;
}

ModuleResult stop_log_stream(LogStreamRegistry& registry, const link::CommandPayload& payload) {
  auto request = link::read_payload<p::LogStreamStopPayload>(payload);
  if (!request) return std::unexpected(std::move(request).error());
  // The handle is moved out under the lock and aborted after its release. An unknown id, or a
  // stream that has already ended, leaves this empty and is answered with false, not with an
  // error.
  std::optional<link::TaskHandle> task;
  {
    std::lock_guard lock(registry.mutex);
    if (auto it = registry.streams.find(request->stream_id); it != registry.streams.end()) {
      task = std::move(it->second.task);
      registry.streams.erase(it);
    }
  }
  if (task) task->abort();
  Json out = Json::object();
  out["stopped"] = task.has_value();
  return out;
}

}  // namespace tlvn::modules
