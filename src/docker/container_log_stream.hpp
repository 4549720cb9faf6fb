#pragma once
// A container's output: its last lines as one text, capped at 2 MiB, and a
// followed stream of it, handed out in batches (every half second, or at
// 64 KiB) as text that never splits a character.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "docker/docker_client.hpp"

namespace tlvn::docker {

inline constexpr std::size_t kDockerLogsCap = 2u << 20;
inline constexpr std::string_view kLogsTruncatedMarker = "\n[Tolvane: log output truncated at 2 MiB]\n";
inline constexpr std::chrono::milliseconds kLogFlushInterval{500};
inline constexpr std::size_t kLogFlushBytes = 65536;

// One stream's pending output.
struct LogBatch {
  std::string buffer;
  std::chrono::steady_clock::time_point last_flush;
  std::uint64_t seq = 0;
  // The start of a character that the previous chunk ended inside: Docker's
  // frames cut output anywhere, and a character decoded in two halves would
  // become two U+FFFD.
  std::string carried;
};

// The buffer as text (invalid UTF-8 replaced), emptied; `now` becomes the last
// flush. Yields the chunk's seq and text. An incomplete character at the end
// waits for the next chunk, unless this is the `last` one.
[[nodiscard]] std::pair<std::uint64_t, std::string> take_log_batch(LogBatch& batch,
                                                                   std::chrono::steady_clock::time_point now,
                                                                   bool last = false);

// The last `tail` lines of both streams as text (invalid UTF-8 replaced); past
// kDockerLogsCap bytes the text is cut there and ends with kLogsTruncatedMarker.
[[nodiscard]] boost::asio::awaitable<DockerResult<std::string>> read_container_logs_capped(
    DockerClient client, std::string container_id, std::uint64_t tail);

// Where a followed stream's chunks go, and the time it batches them by.
struct LogStreamSink {
  // One chunk: its seq (counting every chunk), text, and for the last chunk
  // of a stream that ended by itself eof and the error that ended it, if any.
  std::function<void(std::uint64_t seq, std::string data, bool eof, const std::optional<std::string>& error)> send;
  // True once no chunk can be delivered any more: the stream stops.
  std::function<bool()> closed;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
};

// Follows the container's output from its last `tail` lines until the stream
// ends by itself (its last chunk sent with eof) or the sink is closed. A
// cancellation ends it as a cancellation.
[[nodiscard]] boost::asio::awaitable<void> stream_container_logs(DockerClient client, std::string container_id,
                                                                 std::uint64_t tail, LogStreamSink sink);

}  // namespace tlvn::docker
