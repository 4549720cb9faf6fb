#pragma once
// The Docker Engine API client: HTTP/1.1 over the daemon's Unix socket, every
// path under a fixed API version prefix (no negotiation with the daemon), one
// time limit per request. The handle is cheap to copy and sends nothing until
// a request is made. Each request opens its own connection: the node asks
// Docker a few times a minute, and no pooled socket can outlive the
// io_context it was made on.
//
// Every operation is a coroutine on the caller's executor; aborting it (as
// `op() || timer` does) closes its connection at once. Failures are values:
// a refusal displays as "Docker responded with status code {}: {}".
//
// Inside a coroutine, build a Request or options with strings in them as a
// named variable: g++ 12 miscompiles braced aggregates in a co_await
// expression (refused, or destroyed twice).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docker/docker_types.hpp"

namespace tlvn::docker {

inline constexpr std::string_view kDefaultDockerHost = "unix:///var/run/docker.sock";
inline constexpr std::string_view kDockerApiVersion = "1.45";
inline constexpr std::chrono::seconds kDockerRequestTimeout{120};

struct DockerClientSettings {
  std::string socket_path = "/var/run/docker.sock";
  std::string api_version = std::string(kDockerApiVersion);
  std::chrono::milliseconds request_timeout = kDockerRequestTimeout;

  // DOCKER_HOST when it begins with "unix://" (every "unix://" in it removed),
  // else the default socket; a TCP address is ignored on purpose, the node
  // only speaks to its local daemon.
  [[nodiscard]] static DockerClientSettings from_env();
};

// The socket path that DOCKER_HOST (or its absence) gives.
[[nodiscard]] std::string docker_socket_path(std::optional<std::string> docker_host);

class DockerClient {
 public:
  // Sends nothing; fails only when no file exists at the socket path
  // ("Socket not found: " and the path).
  [[nodiscard]] static DockerResult<DockerClient> create(DockerClientSettings settings);

  [[nodiscard]] const DockerClientSettings& settings() const;

  // GET /_ping: success for any success status, whatever the body; yields the body.
  boost::asio::awaitable<DockerResult<std::string>> ping() const;
  boost::asio::awaitable<DockerResult<DockerVersion>> version() const;
  boost::asio::awaitable<DockerResult<DockerInfo>> info() const;
  boost::asio::awaitable<DockerResult<std::vector<ContainerSummary>>> list_containers(
      ListContainersOptions options) const;
  boost::asio::awaitable<DockerResult<ContainerInspect>> inspect_container(std::string id) const;
  boost::asio::awaitable<DockerResult<std::vector<ImageSummary>>> list_images(ListImagesOptions options) const;

  // Any other Engine API call. `target` is the path below the version prefix
  // with its query, e.g. "/containers/abc/start"; path segments that come
  // from outside must be escaped with escape_path_segment. A JSON body is sent
  // with Content-Type application/json unless another type is given.
  struct Request {
    std::string method = "GET";
    std::string target;
    std::optional<std::string> body;
    std::string content_type = "application/json";
  };
  boost::asio::awaitable<DockerResult<DockerResponse>> request(Request request) const;

  struct Impl;

 private:
  explicit DockerClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The client every caller uses: settings from DOCKER_HOST. Fails with
// "docker socket unavailable: " followed by the client's error text.
[[nodiscard]] std::expected<DockerClient, std::string> connect_docker();
[[nodiscard]] std::expected<DockerClient, std::string> connect_docker(DockerClientSettings settings);

// Percent-encodes everything but RFC 3986 unreserved characters.
[[nodiscard]] std::string url_encode(std::string_view text);
inline std::string escape_path_segment(std::string_view segment) { return url_encode(segment); }
// The JSON text of a filter map, e.g. {"label":["a=b"]}.
[[nodiscard]] std::string filters_json(const DockerFilters& filters);

}  // namespace tlvn::docker
