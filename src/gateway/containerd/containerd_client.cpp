#include "gateway/containerd/containerd_client.hpp"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/sync_stream.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <fmt/format.h>

#include <system_error>

#include "core/runtime.hpp"
#include "github.com/containerd/containerd/api/services/content/v1/content.grpc.pb.h"
#include "github.com/containerd/containerd/api/services/images/v1/images.grpc.pb.h"
#include "util/large_blocks.hpp"
#include "util/text.hpp"

namespace tlvn::gateway {

namespace images_api = containerd::services::images::v1;
namespace content_api = containerd::services::content::v1;

struct ContainerdClient::Channel {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<images_api::Images::Stub> images;
  std::unique_ptr<content_api::Content::Stub> content;
};

struct ContainerdChunk::Room {
  grpc::ByteBuffer message;
  std::vector<grpc::Slice> slices;
  std::vector<boost::asio::const_buffer> buffers;  // the data field, into `slices`
  std::size_t size = 0;

  void clear() {
    buffers.clear();
    slices.clear();
    message.Clear();
    size = 0;
  }
  // Finds the data field of the ReadContentResponse in `message`; false when
  // the message is not one.
  bool take_message();
};

struct ContainerdContentStream::State {
  using Result = ContainerdResult<std::optional<ContainerdChunk>>;

  std::shared_ptr<ContainerdClient::Channel> channel;
  content_api::ReadContentRequest request;
  grpc::ClientContext context;
  bool started = false;   // the reader thread runs (or ran)
  bool delivered = false;  // the caller took the end or the error

  // Between the reader thread and the caller, under `mutex`.
  std::mutex mutex;
  std::condition_variable room;  // the reader waits here while the queue is full
  std::deque<Result> results;
  std::vector<std::unique_ptr<ContainerdChunk::Room>> spares;  // the room of chunks the caller spent
  // The caller's wait for a result, when it found none.
  std::function<void(Result)> waiter;
  bool abandoned = false;

  // The reader thread's loop: the whole call, from request to status.
  void read_all();
  // Queues a result, or hands it to the waiting caller.
  void land(Result result);
};

namespace {

constexpr std::array<std::string_view, 17> kGrpcCodeNames = {
    "OK",          "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "NOT_FOUND",
    "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED",
    "OUT_OF_RANGE", "UNIMPLEMENTED", "INTERNAL",        "UNAVAILABLE",      "DATA_LOSS",         "UNAUTHENTICATED"};

std::string grpc_code_name(grpc::StatusCode code) {
  const auto i = static_cast<std::size_t>(code);
  return i < kGrpcCodeNames.size() ? std::string(kGrpcCodeNames[i]) : "code " + std::to_string(i);
}

// A status as the callers show it. UNAVAILABLE is what gRPC reports when the
// channel cannot take a request (the connection broke, the service went).
ContainerdCallError call_error(const grpc::Status& status) {
  std::string text = grpc_code_name(status.error_code()) + ": " + status.error_message();
  if (status.error_code() == grpc::StatusCode::UNAVAILABLE) text = "containerd service unavailable: " + text;
  return {static_cast<int>(status.error_code()), std::move(text)};
}

// The raw message's bytes, read across its slices: just enough of the
// protobuf wire format to find the fields of a ReadContentResponse.
class SliceCursor {
 public:
  explicit SliceCursor(const std::vector<grpc::Slice>& slices) : slices_(slices) { settle(); }

  [[nodiscard]] bool at_end() const { return index_ == slices_.size(); }

  bool varint(std::uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_end()) return false;
      const auto byte = slices_[index_].begin()[offset_];
      step(1);
      out |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }

  // Moves over `n` bytes; with `into`, lists them there in place.
  bool take(std::uint64_t n, std::vector<boost::asio::const_buffer>* into) {
    while (n > 0) {
      if (at_end()) return false;
      const auto& slice = slices_[index_];
      const auto here = std::min<std::uint64_t>(n, slice.size() - offset_);
      if (into != nullptr) into->emplace_back(slice.begin() + offset_, static_cast<std::size_t>(here));
      step(static_cast<std::size_t>(here));
      n -= here;
    }
    return true;
  }

 private:
  void step(std::size_t n) {
    offset_ += n;
    settle();
  }
  void settle() {
    while (index_ < slices_.size() && offset_ >= slices_[index_].size()) {
      ++index_;
      offset_ = 0;
    }
  }

  const std::vector<grpc::Slice>& slices_;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;
};

// Content/Read's method as the generated stub names it; called here with
// raw byte buffers for answers, so that no message is parsed into a copy.
constexpr const char* kContentReadMethod = "/containerd.services.content.v1.Content/Read";

void stamp_namespace(grpc::ClientContext& context) {
  context.AddMetadata("containerd-namespace", std::string(kContainerdNamespace));
}

std::shared_ptr<ContainerdClient::Channel> open_channel(const std::filesystem::path& socket) {
  grpc::ChannelArguments args;
  // A channel of its own connection: dropping it closes the socket.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, "[::]");
  auto out = std::make_shared<ContainerdClient::Channel>();
  std::error_code ec;
  auto absolute = std::filesystem::absolute(socket, ec);
  if (ec) absolute = socket;
  out->channel = grpc::CreateCustomChannel("unix:" + absolute.string(), grpc::InsecureChannelCredentials(), args);
  out->images = images_api::Images::NewStub(out->channel);
  out->content = content_api::Content::NewStub(out->channel);
  return out;
}

// Blocking: waits until the channel is ready, fails at its first transient
// failure or when the limit passes.
std::expected<void, std::string> wait_ready(ContainerdClient::Channel& ch, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::system_clock::now() + limit;
  for (;;) {
    const auto state = ch.channel->GetState(true);
    if (state == GRPC_CHANNEL_READY) return {};
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      // gRPC keeps the failure's text for the calls it refuses: one call that
      // cannot wait for the connection brings it out.
      grpc::ClientContext probe;
      stamp_namespace(probe);
      probe.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
      images_api::ListImagesRequest request;
      images_api::ListImagesResponse response;
      const auto status = ch.images->List(&probe, request, &response);
      if (status.ok()) return {};
      return std::unexpected(status.error_message());
    }
    if (!ch.channel->WaitForStateChange(state, deadline)) {
      return std::unexpected(
          fmt::format("no answer within {} ms (the socket accepts but does not speak gRPC)", limit.count()));
    }
  }
}

}  // namespace

std::vector<std::filesystem::path> containerd_socket_candidates() {
  std::vector<std::filesystem::path> out;
  if (const char* env = std::getenv("TLVN_CONTAINERD_SOCKET")) {
    const std::string_view value(env);
    if (util::is_valid_utf8(value) && !util::trim(value).empty()) out.emplace_back(std::string(value));
  }
  out.emplace_back("/run/containerd/containerd.sock");
  out.emplace_back("/run/docker/containerd/containerd.sock");
  return out;
}

boost::asio::awaitable<std::expected<ContainerdClient, std::string>> connect_containerd(
    ContainerdConnectOptions options) {
  std::vector<std::string> failures;
  for (const auto& candidate : containerd_socket_candidates()) {
    std::error_code ec;
    if (!std::filesystem::exists(candidate, ec)) continue;
    auto job = [candidate, limit = options.connect_limit]()
        -> std::pair<std::shared_ptr<ContainerdClient::Channel>, std::expected<void, std::string>> {
      auto channel = open_channel(candidate);
      auto ready = wait_ready(*channel, limit);
      return {std::move(channel), std::move(ready)};
    };
    auto connect = spawn_blocking(std::move(job));
    auto [channel, ready] = co_await std::move(connect);
    if (ready) co_return ContainerdClient(std::move(channel));
    failures.push_back(candidate.string() + ": " + ready.error());
  }
  if (failures.empty()) co_return std::unexpected(std::string("containerd socket not found"));
  std::string joined;
  for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
  co_return std::unexpected("containerd socket unavailable (" + joined + ")");
}

boost::asio::awaitable<ContainerdResult<void>> ContainerdClient::list_images(std::chrono::milliseconds limit) const {
  auto job = [ch = channel_, limit]() -> ContainerdResult<void> {
    grpc::ClientContext context;
    stamp_namespace(context);
    context.set_deadline(std::chrono::system_clock::now() + limit);
    images_api::ListImagesRequest request;
    images_api::ListImagesResponse response;
    const auto status = ch->images->List(&context, request, &response);
    if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
      return std::unexpected(ContainerdCallError{static_cast<int>(status.error_code()),
                                                 fmt::format("images List gave no answer within {} ms", limit.count())});
    }
    if (!status.ok()) return std::unexpected(call_error(status));
    return {};
  };
  auto call = spawn_blocking(std::move(job));
  co_return co_await std::move(call);
}

boost::asio::awaitable<ContainerdResult<std::string>> ContainerdClient::image_target_digest(std::string name) const {
  auto job = [ch = channel_, name = std::move(name)]() -> ContainerdResult<std::string> {
    grpc::ClientContext context;
    stamp_namespace(context);
    images_api::GetImageRequest request;
    request.set_name(name);
    images_api::GetImageResponse response;
    const auto status = ch->images->Get(&context, request, &response);
    if (!status.ok()) return std::unexpected(call_error(status));
    if (!response.has_image() || !response.image().has_target()) return std::string();
    return response.image().target().digest();
  };
  auto call = spawn_blocking(std::move(job));
  co_return co_await std::move(call);
}

boost::asio::awaitable<ContainerdResult<std::optional<std::int64_t>>> ContainerdClient::content_size(
    std::string digest) const {
  auto job = [ch = channel_, digest = std::move(digest)]() -> ContainerdResult<std::optional<std::int64_t>> {
    grpc::ClientContext context;
    stamp_namespace(context);
    content_api::InfoRequest request;
    request.set_digest(digest);
    content_api::InfoResponse response;
    const auto status = ch->content->Info(&context, request, &response);
    if (!status.ok()) return std::unexpected(call_error(status));
    if (!response.has_info()) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(response.info().size());
  };
  auto call = spawn_blocking(std::move(job));
  co_return co_await std::move(call);
}

ContainerdContentStream ContainerdClient::read_content(std::string digest) const {
  // gRPC takes a fresh block for each message it receives, up to a megabyte,
  // and the caller frees it once sent on.
  util::keep_large_blocks_mapped();
  auto state = std::make_shared<ContainerdContentStream::State>();
  state->channel = channel_;
  state->request.set_digest(std::move(digest));  // offset and size 0: from the start to the end
  stamp_namespace(state->context);
  return ContainerdContentStream(std::move(state));
}

void ContainerdContentStream::State::land(Result result) {
  std::function<void(Result)> wake;
  {
    std::lock_guard lock(mutex);
    if (waiter) {
      wake = std::move(waiter);
      waiter = nullptr;
    } else {
      results.push_back(std::move(result));
      return;
    }
  }
  wake(std::move(result));
}

// ReadContentResponse: field 1 the offset (varint), field 2 the data
// (bytes). As with any protobuf message, a field met twice takes its last
// value, and fields this node does not know are passed over.
bool ContainerdChunk::Room::take_message() {
  if (!message.Dump(&slices).ok()) return false;
  SliceCursor cursor(slices);
  while (!cursor.at_end()) {
    std::uint64_t key = 0;
    if (!cursor.varint(key)) return false;
    const auto field = key >> 3;
    std::uint64_t value = 0;
    switch (key & 7) {
      case 0:
        if (!cursor.varint(value)) return false;
        break;
      case 1:
        if (!cursor.take(8, nullptr)) return false;
        break;
      case 5:
        if (!cursor.take(4, nullptr)) return false;
        break;
      case 2:
        if (!cursor.varint(value)) return false;
        if (field == 2) {
          buffers.clear();
          size = static_cast<std::size_t>(value);
        }
        if (!cursor.take(value, field == 2 ? &buffers : nullptr)) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

ContainerdChunk::ContainerdChunk() noexcept = default;
ContainerdChunk::ContainerdChunk(std::unique_ptr<Room> room) noexcept : room_(std::move(room)) {}
ContainerdChunk::ContainerdChunk(ContainerdChunk&&) noexcept = default;
ContainerdChunk& ContainerdChunk::operator=(ContainerdChunk&&) noexcept = default;
ContainerdChunk::~ContainerdChunk() = default;

std::span<const boost::asio::const_buffer> ContainerdChunk::buffers() const {
  if (!room_) return {};
  return room_->buffers;
}

std::size_t ContainerdChunk::size() const { return room_ ? room_->size : 0; }

std::unique_ptr<ContainerdChunk::Room> ContainerdChunk::take_room() && { return std::move(room_); }

void ContainerdChunk::append_to(std::string& out) const {
  for (const auto& b : buffers()) out.append(static_cast<const char*>(b.data()), b.size());
}

void ContainerdContentStream::State::read_all() {
  const grpc::internal::RpcMethod method(kContentReadMethod, grpc::internal::RpcMethod::SERVER_STREAMING);
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
      grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(channel->channel.get(), method, &context,
                                                                     request));
  bool malformed = false;
  for (;;) {
    std::unique_ptr<ContainerdChunk::Room> next;
    {
      std::unique_lock lock(mutex);
      room.wait(lock, [&] { return abandoned || results.size() < kReadAhead; });
      if (abandoned) break;
      if (!spares.empty()) {
        next = std::move(spares.back());
        spares.pop_back();
      }
    }
    if (!next) next = std::make_unique<ContainerdChunk::Room>();
    next->clear();
    if (!reader->Read(&next->message)) break;
    if (!next->take_message()) {
      malformed = true;
      break;
    }
    land(Result(std::optional<ContainerdChunk>(ContainerdChunk(std::move(next)))));
  }
  bool gone = false;
  {
    std::lock_guard lock(mutex);
    gone = abandoned;
  }
  if (gone || malformed) context.TryCancel();
  const auto status = reader->Finish();
  if (gone) return;
  if (malformed) {
    land(Result(std::unexpected(
        call_error(grpc::Status(grpc::StatusCode::INTERNAL, "Content/Read answered with a malformed message")))));
  } else if (!status.ok()) {
    land(Result(std::unexpected(call_error(status))));
  } else {
    land(Result(std::optional<ContainerdChunk>()));
  }
}

ContainerdContentStream::~ContainerdContentStream() {
  if (!state_ || !state_->started) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->abandoned = true;
    state_->results.clear();
    state_->spares.clear();
  }
  state_->room.notify_one();
  // A read in flight ends at the cancellation; the thread then collects the
  // call's status and goes.
  if (!state_->delivered) state_->context.TryCancel();
}

void ContainerdContentStream::give_back(ContainerdChunk spent) {
  auto room = std::move(spent).take_room();
  if (!room) return;
  // The slices go now, on the caller's side: a parked room holds no bytes.
  room->clear();
  std::lock_guard lock(state_->mutex);
  if (state_->spares.size() < kReadAhead) state_->spares.push_back(std::move(room));
}

boost::asio::awaitable<ContainerdResult<std::optional<ContainerdChunk>>> ContainerdContentStream::next(
    ContainerdChunk reuse) {
  using Result = State::Result;
  if (state_->delivered) co_return std::optional<ContainerdChunk>();
  give_back(std::move(reuse));
  if (!state_->started) {
    state_->started = true;
    try {
      std::thread([state = state_] { state->read_all(); }).detach();
    } catch (const std::system_error& e) {
      state_->delivered = true;
      co_return std::unexpected(ContainerdCallError{static_cast<int>(grpc::StatusCode::RESOURCE_EXHAUSTED),
                                                    std::string("RESOURCE_EXHAUSTED: no thread for the read: ") +
                                                        e.what()});
    }
  }
  std::optional<Result> ready;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->results.empty()) {
      ready.emplace(std::move(state_->results.front()));
      state_->results.pop_front();
    }
  }
  if (!ready) {
    // Nothing waiting: the reader thread hands the next result to this wait,
    // resuming the caller on its own executor, or drops it when the
    // caller's context has gone meanwhile.
    auto start = [](auto handler, std::shared_ptr<State> state) {
      using Pending = detail::PendingBlockingResult<decltype(handler), Result>;
      auto pending = std::make_shared<Pending>(std::move(handler));
      if (!detail::track_blocking_wait(pending->context(), pending)) return;
      std::unique_lock lock(state->mutex);
      if (!state->results.empty()) {
        // Landed between the look and this wait.
        auto result = std::move(state->results.front());
        state->results.pop_front();
        lock.unlock();
        state->room.notify_one();
        pending->complete(nullptr, std::optional<Result>(std::move(result)));
        return;
      }
      state->waiter = [pending](Result result) { pending->complete(nullptr, std::optional<Result>(std::move(result))); };
    };
    auto wait = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                            void(std::exception_ptr, std::optional<Result>)>(
        std::move(start), boost::asio::use_awaitable, state_);
    auto landed = co_await std::move(wait);
    ready = std::move(*landed);
  } else {
    state_->room.notify_one();
  }
  if (!*ready || !**ready) state_->delivered = true;
  co_return std::move(*ready);
}

}  // namespace tlvn::gateway
