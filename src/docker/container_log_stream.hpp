#pragma once
// A container's output: its last lines as one text, capped at 2 MiB, and a
// followed stream of it, handed out in batches (every half second, or at
// 64 KiB) as text that never splits a character.
#include <algorithm>
#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstring>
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

// Cuts a multiplexed log body into its items as its blocks come: the payload
// of each frame (an 8-byte head: the stream, three zero bytes, the length as
// a big-endian 32-bit number), a frame longer than kMaxLogFramePiece in pieces
// of that size, as the client's frame reader delivers them. An item that lies
// whole in one block is handed out as a view into it; only an item cut by the
// end of a block is gathered.
class LogFrameSplitter {
 public:
  // Calls `on_item(std::string_view)` for each item that `block` completes,
  // in order; stops and answers false as soon as `on_item` answers false.
  template <class OnItem>
  bool split(std::string_view block, OnItem&& on_item) {
    std::size_t pos = 0;
    while (pos < block.size()) {
      if (!in_frame_) {
        const std::size_t n = std::min(head_.size() - head_len_, block.size() - pos);
        std::memcpy(head_.data() + head_len_, block.data() + pos, n);
        head_len_ += n;
        pos += n;
        if (head_len_ < head_.size()) break;
        head_len_ = 0;
        frame_left_ = (std::uint64_t{head_[4]} << 24) | (std::uint64_t{head_[5]} << 16) |
                      (std::uint64_t{head_[6]} << 8) | std::uint64_t{head_[7]};
        if (frame_left_ == 0) {
          if (!on_item(std::string_view{})) return false;
          continue;
        }
        in_frame_ = true;
        item_left_ = std::min<std::uint64_t>(frame_left_, kMaxLogFramePiece);
        continue;
      }
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(item_left_, block.size() - pos));
      const std::string_view bytes = block.substr(pos, n);
      pos += n;
      item_left_ -= n;
      frame_left_ -= n;
      if (item_left_ > 0) {
        gathered_.append(bytes);
        break;
      }
      bool go = true;
      if (gathered_.empty()) {
        go = on_item(bytes);
      } else {
        gathered_.append(bytes);
        go = on_item(std::string_view(gathered_));
        gathered_.clear();
      }
      if (frame_left_ == 0) {
        in_frame_ = false;
      } else {
        item_left_ = std::min<std::uint64_t>(frame_left_, kMaxLogFramePiece);
      }
      if (!go) return false;
    }
    return true;
  }

  // Whether the body so far ends between two frames.
  [[nodiscard]] bool between_frames() const { return head_len_ == 0 && !in_frame_; }

 private:
  std::array<unsigned char, 8> head_{};
  std::size_t head_len_ = 0;
  bool in_frame_ = false;
  std::uint64_t frame_left_ = 0;  // payload bytes of the frame not yet taken
  std::uint64_t item_left_ = 0;   // bytes the current item still needs
  std::string gathered_;          // the current item's bytes from earlier blocks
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
