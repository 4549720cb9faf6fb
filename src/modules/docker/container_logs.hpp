#pragma once
// cmd:docker_logs (a container's last lines as one text, capped at 2 MiB) and
// the log streams of cmd:log_stream_start / cmd:log_stream_stop: background
// tasks that follow a container's output (read and batched by the Docker
// area) and send it as worker:log_chunk events.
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

#include "docker/container_log_stream.hpp"
#include "docker/docker_client.hpp"
#include "link/commands/module.hpp"
#include "link/commands/task_handle.hpp"

namespace tlvn::link {
struct ModuleContext;
}

namespace tlvn::modules {

// The Docker area reads and batches the output; these are its figures.
using docker::kDockerLogsCap;
using docker::kLogFlushBytes;
using docker::kLogFlushInterval;
using docker::kLogsTruncatedMarker;
inline constexpr std::size_t kMaxLogStreams = 32;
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

using docker::LogBatch;
using docker::take_log_batch;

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
