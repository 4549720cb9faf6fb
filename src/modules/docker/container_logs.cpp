#include "modules/docker/container_logs.hpp"
#include "core/race.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

#include "core/wake_signal.hpp"
#include "link/commands/command_payload.hpp"
#include "link/commands/module_context.hpp"
#include "link/session/ws_message.hpp"
#include "modules/docker/container_inspection.hpp"
#include "modules/docker/docker_payloads.hpp"
#include "util/text.hpp"

namespace tlvn::modules {

namespace {

namespace asio = boost::asio;
namespace p = docker_payloads;
using namespace asio::experimental::awaitable_operators;
using link::Json;
using link::ModuleError;
using link::ModuleResult;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::uint64_t kMaxLogsTail = 10000;

docker::ContainerLogsOptions logs_options(bool follow, std::uint64_t tail) {
  docker::ContainerLogsOptions options;
  options.follow = follow;
  options.tail = std::to_string(tail);
  return options;
}

using LogItem = docker::DockerResult<std::optional<docker::LogFrame>>;

// What the stream's reader has taken from Docker and the stream loop has not
// handled yet. Reader and loop run on the task's strand, one at a time.
struct LogPump {
  explicit LogPump(const asio::any_io_executor& ex) : wake(ex) {}
  std::deque<LogItem> items;
  WakeSignal wake;
};

// Reads items until the log ends or fails, then waits to be cancelled: the
// stream loop ends the pair, never the reader, so no item is lost.
asio::awaitable<void> read_log_items(docker::DockerStream& stream, LogPump& pump) {
  for (;;) {
    auto next = stream.next_log_frame();
    auto item = co_await std::move(next);
    const bool last = !item || !*item;
    pump.items.push_back(std::move(item));
    pump.wake.notify();
    if (last) break;
  }
  asio::steady_timer park(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await park.async_wait(asio::use_awaitable);
}

// How a stream loop ended.
enum class StreamEnd { ByItself, ChannelClosed };

asio::awaitable<StreamEnd> pump_log_chunks(std::shared_ptr<const link::ModuleContext> ctx, std::string stream_id,
                                           LogPump& pump, SteadyTime started) {
  auto& clock = *ctx->clock;
  LogBatch batch;
  batch.last_flush = started;
  auto flush = [&](bool eof, const std::optional<std::string>& error) {
    auto [seq, text] = take_log_batch(batch, clock.steady_now(), eof);
    send_log_chunk(*ctx, stream_id, seq, std::move(text), eof, error);
  };
  for (;;) {
    while (!pump.items.empty()) {
      LogItem item = std::move(pump.items.front());
      pump.items.pop_front();
      if (!item) {
        flush(true, item.error().display());
        co_return StreamEnd::ByItself;
      }
      if (!*item) {
        flush(true, std::nullopt);
        co_return StreamEnd::ByItself;
      }
      batch.buffer += (*item)->bytes;
      if (clock.steady_now() - batch.last_flush >= kLogFlushInterval || batch.buffer.size() >= kLogFlushBytes) {
        flush(false, std::nullopt);
        if (ctx->outbound.is_closed()) co_return StreamEnd::ChannelClosed;
      }
    }
    // Quiet: wait half a second; pending data waits at most half a second
    // after the previous flush.
    auto wait = kLogFlushInterval;
    if (!batch.buffer.empty()) {
      const auto due = batch.last_flush + kLogFlushInterval;
      const auto now = clock.steady_now();
      wait =
          due > now ? std::chrono::duration_cast<std::chrono::milliseconds>(due - now) : std::chrono::milliseconds(0);
    }
    auto woken = pump.wake.wait();
    auto timer = clock.sleep(wait);
    auto first = co_await tlvn::race(std::move(woken), std::move(timer));
    if (first.index() == 1) {
      if (!batch.buffer.empty()) flush(false, std::nullopt);
      if (ctx->outbound.is_closed()) co_return StreamEnd::ChannelClosed;
    }
  }
}

asio::awaitable<void> container_log_stream_task(docker::DockerClient client, std::string container_id,
                                                std::string stream_id, std::uint64_t tail,
                                                std::shared_ptr<const link::ModuleContext> ctx,
                                                std::shared_ptr<LogStreamRegistry> registry, std::uint64_t token) {
  const SteadyTime started = ctx->clock->steady_now();
  auto open = client.container_logs(container_id, logs_options(true, tail));
  auto opened = co_await std::move(open);
  if (!opened) {
    LogBatch batch;
    auto [seq, text] = take_log_batch(batch, started, true);
    send_log_chunk(*ctx, stream_id, seq, std::move(text), true, opened.error().display());
  } else {
    LogPump pump(co_await asio::this_coro::executor);
    auto reader = read_log_items(*opened, pump);
    auto loop = pump_log_chunks(ctx, stream_id, pump, started);
    try {
      (void)co_await tlvn::race(std::move(reader), std::move(loop));
    } catch (const asio::multiple_exceptions& e) {
      // Both halves stopped by a cancellation: end as the cancellation does.
      std::rethrow_exception(e.first_exception());
    }
  }
  // Reached only when the stream ended by itself or lost its channel; a
  // stopped stream is cancelled before and its entry is gone already.
  std::lock_guard lock(registry->mutex);
  if (auto it = registry->streams.find(stream_id); it != registry->streams.end() && it->second.token == token) {
    registry->streams.erase(it);
  }
}

// The length of a character's beginning at the end of `bytes` that needs
// more bytes to be whole; 0 when the end is whole (or plainly invalid, which
// the decoding replaces as it is).
std::size_t incomplete_utf8_tail(std::string_view bytes) {
  for (std::size_t k = 1; k <= 3 && k <= bytes.size(); ++k) {
    const auto c = static_cast<unsigned char>(bytes[bytes.size() - k]);
    if ((c & 0xC0) == 0x80) continue;
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > k ? k : 0;
  }
  return 0;
}

}  // namespace

std::pair<std::uint64_t, std::string> take_log_batch(LogBatch& batch, SteadyTime now, bool last) {
  std::string bytes = std::move(batch.carried) + batch.buffer;
  batch.carried.clear();
  batch.buffer.clear();
  if (!last) {
    const std::size_t cut = bytes.size() - incomplete_utf8_tail(bytes);
    batch.carried = bytes.substr(cut);
    bytes.resize(cut);
  }
  std::string text = util::lossy_utf8(bytes);
  batch.last_flush = now;
  return {batch.seq++, std::move(text)};
}

void send_log_chunk(const link::ModuleContext& ctx, const std::string& stream_id, std::uint64_t seq, std::string data,
                    bool eof, const std::optional<std::string>& error) {
  Json chunk = Json::object();
  chunk["nodeId"] = ctx.node_id;
  chunk["streamId"] = stream_id;
  chunk["seq"] = seq;
  chunk["data"] = std::move(data);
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
  if (request->tail == 0 || request->tail > kMaxLogsTail) {
    co_return std::unexpected(ModuleError::bad_payload("tail must be between 1 and 10000"));
  }
  auto logs_failed = [](const docker::DockerError& e) { return ModuleError::other("logs: " + e.display()); };
  auto open = docker->container_logs(std::move(request->container_id), logs_options(false, request->tail));
  auto opened = co_await std::move(open);
  if (!opened) co_return std::unexpected(logs_failed(opened.error()));
  std::string out;
  for (;;) {
    auto next = opened->next_log_frame();
    auto item = co_await std::move(next);
    if (!item) co_return std::unexpected(logs_failed(item.error()));
    if (!*item) break;
    const std::string& bytes = (*item)->bytes;
    const std::size_t room = kDockerLogsCap - out.size();
    if (bytes.size() > room) {
      out.append(bytes, 0, room);
      // Leaving drops the stream, which closes the request at once.
      std::string text = util::lossy_utf8(out);
      text += kLogsTruncatedMarker;
      co_return Json(std::move(text));
    }
    out += bytes;
  }
  co_return Json(util::lossy_utf8(out));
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
  const std::uint64_t token = ++registry->next_token;
  // The task starts on the executor later (spawn posts), so it cannot reach
  // the registry's lock while it is held here.
  auto task =
      link::TaskHandle::spawn(ctx->executor,
                              container_log_stream_task(std::move(*docker), request->container_id, request->stream_id,
                                                        request->tail, ctx, registry, token),
                              "log stream");
  registry->streams.insert_or_assign(request->stream_id, LogStreamRegistry::Entry{std::move(task), token});
  Json out = Json::object();
  out["started"] = true;
  return out;
}

ModuleResult stop_log_stream(LogStreamRegistry& registry, const link::CommandPayload& payload) {
  auto request = link::read_payload<p::LogStreamStopPayload>(payload);
  if (!request) return std::unexpected(std::move(request).error());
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
