// The LAN image registry: a read-only subset of the Docker Registry HTTP API
// version 2 under "/v2/", served from containerd's "moby" namespace to the
// worker that a registry grant names. Nothing here logs: a refusal is its
// error answer, and a failure after the credentials were accepted is told
// to nobody but as "no such engine route".
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <cctype>
#include <deque>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/manifest.hpp"
#include "gateway/containerd/containerd_client.hpp"
#include "gateway/registry_v2/lan_registry_switch.hpp"
#include "gateway/relay/gateway_http.hpp"
#include "gateway/relay/gateway_route.hpp"
#include "transfer_rules/pacing.hpp"
#include "util/text.hpp"

namespace tlvn::gateway {

namespace {

constexpr std::size_t kManifestReadCap = 4194304;
constexpr std::string_view kDefaultManifestMediaType = "application/vnd.oci.image.manifest.v1+json";

FullResponse registry_refusal(const GatewayError& error) { return gateway_error_response(error); }

bool is_sha256_digest(std::string_view text) {
  if (text.size() != 71 || !text.starts_with("sha256:")) return false;
  for (const char c : text.substr(7)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool visible_ascii(std::string_view text) {
  for (const char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

FullResponse registry_ok() {
  FullResponse res;
  res.result(http::status::ok);
  res.version(11);
  return res;
}

boost::asio::awaitable<GatewayResponse> serve_manifest(std::string repository, std::string reference) {
  std::string digest;
  if (reference.starts_with("sha256:")) {
    if (!is_sha256_digest(reference)) co_return registry_refusal(GatewayError::no_such_engine_route());
    digest = reference;
  } else {
    auto connect = connect_containerd();
    auto client = co_await std::move(connect);
    if (!client) co_return registry_refusal(GatewayError::no_such_engine_route());
    auto get = client->image_target_digest(repository + ":" + reference);
    auto target = co_await std::move(get);
    if (!target || target->empty()) co_return registry_refusal(GatewayError::no_such_engine_route());
    digest = std::move(*target);
  }

  auto connect = connect_containerd();
  auto client = co_await std::move(connect);
  if (!client) co_return registry_refusal(GatewayError::no_such_engine_route());
  auto stream = client->read_content(digest);
  std::string manifest;
  for (;;) {
    auto next = stream.next();
    auto chunk = co_await std::move(next);
    if (!chunk) co_return registry_refusal(GatewayError::no_such_engine_route());
    if (!*chunk) break;
    if (manifest.size() + (*chunk)->size() > kManifestReadCap)
      co_return registry_refusal(GatewayError::no_such_engine_route());
    (*chunk)->append_to(manifest);
  }

  std::string media_type(kDefaultManifestMediaType);
  {
    auto parsed = nlohmann::json::parse(manifest, nullptr, false);
    if (parsed.is_object()) {
      if (auto it = parsed.find("mediaType"); it != parsed.end() && it->is_string()) media_type = it->get<std::string>();
    }
  }
  if (!visible_ascii(media_type) || media_type.empty())
    co_return registry_refusal(GatewayError::no_such_engine_route());

  auto res = registry_ok();
  res.set(http::field::content_type, media_type);
  res.set(http::field::content_length, std::to_string(manifest.size()));
  res.set("docker-content-digest", digest);
  res.body() = std::move(manifest);
  co_return res;
}

// A blob's bytes as containerd streams them, each message paced on the
// gateway's one blob pacing clock before it leaves. The stream reads ahead
// on a thread of its own while a message goes out: the caller's connection
// and containerd's stream move at once instead of by turns.
class RegistryBlobBody final : public ResponseBodySource {
 public:
  RegistryBlobBody(ContainerdClient client, ContainerdContentStream stream, std::optional<ContainerdChunk> first,
                   std::uint64_t size, std::uint32_t aggregate_mibps, std::shared_ptr<GatewayContext> context)
      : client_(std::move(client)),
        stream_(std::move(stream)),
        first_(std::move(first)),
        size_(size),
        aggregate_mibps_(aggregate_mibps),
        context_(std::move(context)) {}

  boost::asio::awaitable<std::expected<std::optional<Piece>, std::string>> next() override {
    // The piece before this one has gone out: its room serves a later message.
    stream_.give_back(std::move(out_));
    out_ = ContainerdChunk();
    std::optional<ContainerdChunk> chunk;
    if (first_) {
      chunk = std::move(*first_);
      first_.reset();
    } else if (!ended_) {
      auto read = stream_.next();
      auto landed = co_await std::move(read);
      if (!landed) co_return std::unexpected(landed.error().text);
      chunk = std::move(*landed);
    }
    if (!chunk) {
      ended_ = true;
      // Fewer bytes than announced: the caller must not take the answer as whole.
      if (sent_ != size_) co_return std::unexpected(std::string("blob shorter than its size"));
      co_return std::optional<Piece>();
    }
    const std::size_t bytes = chunk->size();
    sent_ += bytes;
    if (sent_ > size_) co_return std::unexpected(std::string("blob longer than its size"));
    auto pace = transfer::pace_on_timeline(
        transfer::PacingTimeline{*context_->clock, context_->blob_pacer_mutex, context_->blob_pacer},
        *context_->traffic_gate, bytes, aggregate_mibps_);
    co_await std::move(pace);
    out_ = std::move(*chunk);
    co_return std::optional<Piece>(out_.buffers());
  }

 private:
  ContainerdClient client_;  // the channel lives as long as the body
  ContainerdContentStream stream_;
  std::optional<ContainerdChunk> first_;
  ContainerdChunk out_;  // the piece handed out last
  std::uint64_t size_ = 0;
  std::uint64_t sent_ = 0;
  bool ended_ = false;
  std::uint32_t aggregate_mibps_ = 0;
  std::shared_ptr<GatewayContext> context_;
};

boost::asio::awaitable<GatewayResponse> serve_blob(std::string digest, bool is_head,
                                                   std::shared_ptr<GatewayContext> context) {
  if (!is_sha256_digest(digest)) co_return registry_refusal(GatewayError::no_such_engine_route());
  auto connect = connect_containerd();
  auto client = co_await std::move(connect);
  if (!client) co_return registry_refusal(GatewayError::no_such_engine_route());
  auto info = client->content_size(digest);
  auto size = co_await std::move(info);
  if (!size || !*size) co_return registry_refusal(GatewayError::no_such_engine_route());
  const std::uint64_t length = **size < 0 ? 0 : static_cast<std::uint64_t>(**size);

  StreamedResponse out;
  out.head = registry_ok();
  out.head.set(http::field::content_length, std::to_string(length));
  out.head.set(http::field::content_type, "application/octet-stream");
  out.head.set("docker-content-digest", digest);
  if (is_head) co_return out;

  // The read must start before the answer does: its first message (or its
  // status) comes back before the head goes out.
  auto stream = client->read_content(digest);
  auto first_read = stream.next();
  auto first = co_await std::move(first_read);
  if (!first) co_return registry_refusal(GatewayError::no_such_engine_route());

  const auto manifest = load_manifest(context->manifest_path);
  const std::uint32_t mibps = manifest ? manifest->peer_serve.aggregate_mibps : 0;
  auto body = std::make_unique<RegistryBlobBody>(std::move(*client), std::move(stream), std::move(*first), length,
                                                 mibps, std::move(context));
  out.body = std::move(body);
  co_return out;
}

}  // namespace

boost::asio::awaitable<GatewayResponse> serve_lan_registry(RequestHead head, std::string path,
                                                           std::optional<std::string> peer_worker_identity,
                                                           std::shared_ptr<GatewayContext> context) {
  if (!lan_registry_enabled()) co_return registry_refusal(GatewayError::no_such_engine_route());
  auto route = choose_registry_route(head, path, peer_worker_identity, *context);
  if (!route) co_return registry_refusal(route.error());
  switch (route->kind) {
    case RegistryRoute::Kind::Base: {
      auto res = registry_ok();
      res.set("docker-distribution-api-version", "registry/2.0");
      res.set(http::field::content_length, "0");
      co_return res;
    }
    case RegistryRoute::Kind::Manifest: {
      auto served = serve_manifest(std::move(route->repository), std::move(route->reference));
      co_return co_await std::move(served);
    }
    case RegistryRoute::Kind::Blob:
      break;
  }
  auto served = serve_blob(std::move(route->reference), route->is_head, std::move(context));
  co_return co_await std::move(served);
}

}  // namespace tlvn::gateway
