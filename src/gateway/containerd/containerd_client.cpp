#include "gateway/containerd/containerd_client.hpp"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <array>
#include <cstdlib>
#include <fmt/format.h>

#include <system_error>

#include "core/runtime.hpp"
#include "github.com/containerd/containerd/api/services/content/v1/content.grpc.pb.h"
#include "github.com/containerd/containerd/api/services/images/v1/images.grpc.pb.h"
#include "util/text.hpp"

namespace tlvn::gateway {

namespace images_api = containerd::services::images::v1;
namespace content_api = containerd::services::content::v1;

struct ContainerdClient::Channel {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<images_api::Images::Stub> images;
  std::unique_ptr<content_api::Content::Stub> content;
};

struct ContainerdContentStream::State {
  std::shared_ptr<ContainerdClient::Channel> channel;
  content_api::ReadContentRequest request;
  grpc::ClientContext context;
  std::unique_ptr<grpc::ClientReader<content_api::ReadContentResponse>> reader;
  bool finished = false;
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
  auto state = std::make_shared<ContainerdContentStream::State>();
  state->channel = channel_;
  state->request.set_digest(std::move(digest));  // offset and size 0: from the start to the end
  stamp_namespace(state->context);
  return ContainerdContentStream(std::move(state));
}

ContainerdContentStream::~ContainerdContentStream() {
  if (!state_ || state_->finished || !state_->reader) return;
  // Abandoned mid-stream: cancel, then let the pool collect the call's status.
  state_->context.TryCancel();
  boost::asio::post(blocking_pool(), [state = std::move(state_)] { (void)state->reader->Finish(); });
}

boost::asio::awaitable<ContainerdResult<std::optional<std::string>>> ContainerdContentStream::next(std::string reuse) {
  if (state_->finished) co_return std::optional<std::string>();
  auto job = [state = state_, reuse = std::move(reuse)]() mutable -> ContainerdResult<std::optional<std::string>> {
    if (!state->reader) state->reader = state->channel->content->Read(&state->context, state->request);
    content_api::ReadContentResponse message;
    // Parsing assigns into the string it finds, keeping its room.
    reuse.clear();
    message.mutable_data()->swap(reuse);
    if (state->reader->Read(&message)) return std::optional<std::string>(std::move(*message.mutable_data()));
    state->finished = true;
    const auto status = state->reader->Finish();
    if (!status.ok()) return std::unexpected(call_error(status));
    return std::optional<std::string>();
  };
  auto read = spawn_blocking(std::move(job));
  co_return co_await std::move(read);
}

}  // namespace tlvn::gateway
