#pragma once
// A small client of containerd's gRPC API over its Unix socket: the four
// calls the LAN image registry needs (Images/List, Images/Get, Content/Info,
// Content/Read), each stamped with the namespace Docker keeps its images in.
// No long-lived connection: every operation connects, calls and drops its
// client, which closes the socket. Unary calls run on the blocking pool
// (gRPC's synchronous API) and resume the caller on its own executor; a
// content read runs on a thread of its own (see ContainerdContentStream).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tlvn::gateway {

inline constexpr std::string_view kContainerdNamespace = "moby";

// An error of one call: gRPC's status code and the text to show.
struct ContainerdCallError {
  int code = 0;
  std::string text;
};

template <class T>
using ContainerdResult = std::expected<T, ContainerdCallError>;

// The data bytes of one Content/Read message, left where gRPC received
// them: `buffers()` point into the message's slices, which the chunk holds
// until it goes. A chunk handed back to its stream lends its room (the lists
// of slices and buffers) to a later message, so a long stream costs no
// allocation of ours per message.
class ContainerdChunk {
 public:
  struct Room;
  ContainerdChunk() noexcept;
  explicit ContainerdChunk(std::unique_ptr<Room> room) noexcept;
  ContainerdChunk(ContainerdChunk&&) noexcept;
  ContainerdChunk& operator=(ContainerdChunk&&) noexcept;
  ~ContainerdChunk();

  [[nodiscard]] std::span<const boost::asio::const_buffer> buffers() const;
  [[nodiscard]] std::size_t size() const;
  // The bytes appended to `out`, for a caller that wants them in one piece.
  void append_to(std::string& out) const;
  [[nodiscard]] std::unique_ptr<Room> take_room() &&;

 private:
  std::unique_ptr<Room> room_;
};

// The chunks of one Content/Read, in stream order. Dropping it before the
// end abandons the read.
//
// A reader thread of the stream's own takes the messages off gRPC's
// synchronous reader one after another and keeps up to `kReadAhead` of them
// waiting for the caller, so that containerd's stream never waits on the
// caller's turn and no message costs a trip through the blocking pool. The
// caller sleeps only when nothing is waiting; the thread only while the
// queue is full. The messages are taken as gRPC's raw byte buffers and their
// one field of data is found in place: nothing copies the bytes on their way
// to the caller.
class ContainerdContentStream {
 public:
  struct State;
  explicit ContainerdContentStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ContainerdContentStream(ContainerdContentStream&&) noexcept = default;
  ContainerdContentStream& operator=(ContainerdContentStream&&) noexcept = default;
  ContainerdContentStream(const ContainerdContentStream&) = delete;
  ContainerdContentStream& operator=(const ContainerdContentStream&) = delete;
  ~ContainerdContentStream();

  // The next chunk, nothing at the end; a status mid-stream is its error.
  // `reuse`: a spent chunk whose room the next one may take.
  [[nodiscard]] boost::asio::awaitable<ContainerdResult<std::optional<ContainerdChunk>>> next(
      ContainerdChunk reuse = {});
  // A spent chunk handed back at any time, for the room of a later one.
  void give_back(ContainerdChunk spent);

  static constexpr std::size_t kReadAhead = 4;

 private:
  std::shared_ptr<State> state_;
};

class ContainerdClient {
 public:
  struct Channel;
  explicit ContainerdClient(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

  // Succeeds when the namespace can be listed; the list itself is not read.
  // A containerd that holds its metadata lock (garbage collection, a large
  // import) lets the call wait: past `limit` it fails with DEADLINE_EXCEEDED
  // and "images List gave no answer within {limit} ms".
  [[nodiscard]] boost::asio::awaitable<ContainerdResult<void>> list_images(std::chrono::milliseconds limit) const;
  // The digest of the image's target; empty when the answer names none.
  [[nodiscard]] boost::asio::awaitable<ContainerdResult<std::string>> image_target_digest(std::string name) const;
  // The content's size; nothing when the answer holds no info.
  [[nodiscard]] boost::asio::awaitable<ContainerdResult<std::optional<std::int64_t>>> content_size(
      std::string digest) const;
  // Reads the whole content from offset 0; the request goes out with the
  // first `next()`.
  [[nodiscard]] ContainerdContentStream read_content(std::string digest) const;

 private:
  std::shared_ptr<Channel> channel_;
};

struct ContainerdConnectOptions {
  // How long one candidate may take to become ready: a socket that accepts
  // and never speaks HTTP/2 must not hold the caller for ever.
  std::chrono::milliseconds connect_limit{3000};
};

// TLVN_CONTAINERD_SOCKET (when set and not blank, used untrimmed), then
// "/run/containerd/containerd.sock", then "/run/docker/containerd/containerd.sock".
[[nodiscard]] std::vector<std::filesystem::path> containerd_socket_candidates();

// The first candidate that exists and becomes ready. Errors: "containerd
// socket not found" when none exists, else "containerd socket unavailable ("
// and each failed candidate's "path: reason" joined with "; ", and ")".
[[nodiscard]] boost::asio::awaitable<std::expected<ContainerdClient, std::string>> connect_containerd(
    ContainerdConnectOptions options = {});

}  // namespace tlvn::gateway
