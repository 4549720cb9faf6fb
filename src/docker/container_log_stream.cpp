#include "docker/container_log_stream.hpp"
#include "core/race.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <span>
#include <string_view>
#include <vector>

#include "core/wake_signal.hpp"
#include "util/text.hpp"

namespace tlvn::docker {

namespace asio = boost::asio;

namespace {

using namespace asio::experimental::awaitable_operators;
using SteadyTime = std::chrono::steady_clock::time_point;

ContainerLogsOptions logs_options(bool follow, std::uint64_t tail) {
  ContainerLogsOptions options;
  options.follow = follow;
  options.tail = std::to_string(tail);
  return options;
}

// How much of the log's body one read takes: a busy container's output moves
// in blocks of this size, one wake-up of the stream loop each, whatever its
// line length.
constexpr std::size_t kLogReadBlock = 64 * 1024;
// Blocks kept for reuse once the loop has taken them.
constexpr std::size_t kSpareLogBlocks = 4;

// One read of the log's body: its bytes, or nothing at the end of the body.
struct LogBlock {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
};
using LogRead = DockerResult<std::optional<LogBlock>>;

// What the stream's reader has taken from Docker and the stream loop has not
// handled yet. Reader and loop run on the task's strand, one at a time.
struct LogPump {
  std::deque<LogRead> reads;
  std::vector<std::unique_ptr<char[]>> spare;
  WakeSignal wake;
};

// Reads the body in blocks until it ends or fails, then waits to be
// cancelled: the stream loop ends the pair, never the reader, so no bytes
// are lost.
asio::awaitable<void> read_log_blocks(DockerStream& stream, LogPump& pump) {
  for (;;) {
    std::unique_ptr<char[]> block;
    if (pump.spare.empty()) {
      block = std::make_unique_for_overwrite<char[]>(kLogReadBlock);
    } else {
      block = std::move(pump.spare.back());
      pump.spare.pop_back();
    }
    auto next = stream.read_some(std::span<char>(block.get(), kLogReadBlock));
    auto got = co_await std::move(next);
    bool last = true;
    if (!got) {
      pump.reads.emplace_back(std::unexpected(std::move(got).error()));
    } else if (*got == 0) {
      pump.reads.emplace_back(std::optional<LogBlock>());
    } else {
      pump.reads.emplace_back(std::optional<LogBlock>(LogBlock{std::move(block), *got}));
      last = false;
    }
    pump.wake.notify();
    if (last) break;
  }
  asio::steady_timer park(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await park.async_wait(asio::use_awaitable);
}

// How a stream loop ended.
enum class StreamEnd { ByItself, ChannelClosed };

asio::awaitable<StreamEnd> pump_log_chunks(const LogStreamSink& sink, LogPump& pump, SteadyTime started) {
  LogBatch batch;
  batch.last_flush = started;
  LogFrameSplitter frames;
  auto flush = [&](SteadyTime now, bool eof, const std::optional<std::string>& error) {
    auto [seq, text] = take_log_batch(batch, now, eof);
    sink.send(seq, std::move(text), eof, error);
    // The next chunk fills its buffer without growing it step by step.
    if (!eof) batch.buffer.reserve(kLogFlushBytes + kLogReadBlock);
  };
  batch.buffer.reserve(kLogFlushBytes + kLogReadBlock);
  for (;;) {
    while (!pump.reads.empty()) {
      LogRead read = std::move(pump.reads.front());
      pump.reads.pop_front();
      if (!read) {
        flush(sink.now(), true, read.error().display());
        co_return StreamEnd::ByItself;
      }
      if (!*read) {
        std::optional<std::string> error;
        if (!frames.between_frames()) {
          error = DockerError::transport("the log stream of the Docker daemon ended inside a frame").display();
        }
        flush(sink.now(), true, error);
        co_return StreamEnd::ByItself;
      }
      LogBlock& block = **read;
      // The items of one block came at once: one reading of the clock
      // serves them all.
      const SteadyTime now = sink.now();
      const bool open = frames.split(std::string_view(block.bytes.get(), block.size), [&](std::string_view item) {
        batch.buffer.append(item);
        if (now - batch.last_flush >= kLogFlushInterval || batch.buffer.size() >= kLogFlushBytes) {
          flush(now, false, std::nullopt);
          if (sink.closed()) return false;
        }
        return true;
      });
      if (pump.spare.size() < kSpareLogBlocks) pump.spare.push_back(std::move(block.bytes));
      if (!open) co_return StreamEnd::ChannelClosed;
    }
    // Quiet: wait half a second; pending data waits at most half a second
    // after the previous flush.
    auto wait = kLogFlushInterval;
    if (!batch.buffer.empty()) {
      const auto due = batch.last_flush + kLogFlushInterval;
      const auto now = sink.now();
      wait =
          due > now ? std::chrono::duration_cast<std::chrono::milliseconds>(due - now) : std::chrono::milliseconds(0);
    }
    auto woken = pump.wake.wait();
    auto timer = sink.sleep(wait);
    auto first = co_await tlvn::race(std::move(woken), std::move(timer));
    if (first.index() == 1) {
      if (!batch.buffer.empty()) flush(sink.now(), false, std::nullopt);
      if (sink.closed()) co_return StreamEnd::ChannelClosed;
    }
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
  // The buffer becomes the chunk's text as it is; only a character carried
  // over from the previous chunk, or invalid UTF-8, costs a copy.
  std::string bytes;
  if (batch.carried.empty()) {
    bytes = std::move(batch.buffer);
  } else {
    bytes = std::move(batch.carried);
    bytes += batch.buffer;
  }
  batch.carried.clear();
  batch.buffer.clear();
  if (!last) {
    const std::size_t cut = bytes.size() - incomplete_utf8_tail(bytes);
    batch.carried.assign(bytes, cut);
    bytes.resize(cut);
  }
  std::string text = util::is_valid_utf8(bytes) ? std::move(bytes) : util::lossy_utf8(bytes);
  batch.last_flush = now;
  return {batch.seq++, std::move(text)};
}

asio::awaitable<DockerResult<std::string>> read_container_logs_capped(DockerClient client, std::string container_id,
                                                                   std::uint64_t tail) {
  auto open = client.container_logs(std::move(container_id), logs_options(false, tail));
  auto opened = co_await std::move(open);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  std::string out;
  for (;;) {
    auto next = opened->next_log_frame();
    auto item = co_await std::move(next);
    if (!item) co_return std::unexpected(std::move(item).error());
    if (!*item) break;
    const std::string& bytes = (*item)->bytes;
    const std::size_t room = kDockerLogsCap - out.size();
    if (bytes.size() > room) {
      out.append(bytes, 0, room);
      // Leaving drops the stream, which closes the request at once.
      std::string text = util::lossy_utf8(out);
      text += kLogsTruncatedMarker;
      co_return text;
    }
    out += bytes;
  }
  co_return util::lossy_utf8(out);
}

asio::awaitable<void> stream_container_logs(DockerClient client, std::string container_id, std::uint64_t tail,
                                            LogStreamSink sink) {
  const SteadyTime started = sink.now();
  auto open = client.container_logs(container_id, logs_options(true, tail));
  auto opened = co_await std::move(open);
  if (!opened) {
    LogBatch batch;
    auto [seq, text] = take_log_batch(batch, started, true);
    sink.send(seq, std::move(text), true, opened.error().display());
    co_return;
  }
  LogPump pump;
  auto reader = read_log_blocks(*opened, pump);
  auto loop = pump_log_chunks(sink, pump, started);
  try {
    (void)co_await tlvn::race(std::move(reader), std::move(loop));
  } catch (const asio::multiple_exceptions& e) {
    // Both halves stopped by a cancellation: end as the cancellation does.
    std::rethrow_exception(e.first_exception());
  }
}

}  // namespace tlvn::docker
