#pragma once
// cmd:docker_logs (a container's last lines as one text, capped at 2 MiB) and
// the log streams of cmd:log_stream_start / cmd:log_stream_stop: background
// tasks that follow a container's output and send it in batches as
// worker:log_chunk events.
//
//   worker:log_chunk {"nodeId","streamId","seq","data","eof"?,"error"?}
//   seq counts every chunk produced, sent or dropped; eof (true) and error
//   only in the last chunk of a stream that ended by itself.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "docker/docker_client.hpp"
#include "link/commands/module.hpp"
#include "link/commands/task_handle.hpp"

namespace tlvn::link {
struct ModuleContext;
}

namespace tlvn::modules {

inline constexpr std::size_t kDockerLogsCap = 2u << 20;
inline constexpr std::string_view kLogsTruncatedMarker = "\n[Tolvane: log output truncated at 2 MiB]\n";
inline constexpr std::size_t kMaxLogStreams = 32;
inline constexpr std::chrono::milliseconds kLogFlushInterval{500};
inline constexpr std::size_t kLogFlushBytes = 65536;
inline constexpr std::string_view kLogChunkKind = "worker:log_chunk";

// The running log streams of one docker module (one connection), shared by
// the module and every stream task. Each entry carries a token, so a task
// that ends removes its own entry and never a later stream's of the same id.
struct LogStreamRegistry {
  struct Entry {
    link::TaskHandle task;
    std::uint64_t token = 0;
  };
  std::mutex mutex;
  std::map<std::string, Entry> streams;
  std::uint64_t next_token = 0;

  [[nodiscard]] std::size_t size() {
    std::lock_guard lock(mutex);
    return streams.size();
  }
};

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

// Offers one worker:log_chunk without waiting (a full channel drops it).
void send_log_chunk(const link::ModuleContext& ctx, const std::string& stream_id, std::uint64_t seq, std::string data,
                    bool eof, const std::optional<std::string>& error);

boost::asio::awaitable<link::ModuleResult> read_container_logs(std::optional<docker::DockerClient> client,
                                                               link::CommandPayload payload);

// Answers {"started": true}. Asks for the client before it reads the payload.
// A stream id already running is stopped first, so one task serves each id.
[[nodiscard]] link::ModuleResult start_log_stream(const std::optional<docker::DockerClient>& client,
                                                  const std::shared_ptr<LogStreamRegistry>& registry,
                                                  const std::shared_ptr<const link::ModuleContext>& ctx,
                                                  const link::CommandPayload& payload);
// Answers {"stopped": bool}; needs no client.
[[nodiscard]] link::ModuleResult stop_log_stream(LogStreamRegistry& registry, const link::CommandPayload& payload);

}  // namespace tlvn::modules
