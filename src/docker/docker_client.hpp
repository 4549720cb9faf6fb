#pragma once
// The Docker Engine API client: HTTP/1.1 over the daemon's Unix socket, every
// path under a fixed API version prefix (no negotiation with the daemon), one
// time limit per request: for a plain answer it covers the whole exchange, for
// a stream (and any call through `request`, such as a wait) only its head.
// The handle is cheap to copy and sends nothing until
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
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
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

// One item of a multiplexed log stream: the stream it belongs to (0 stdin,
// 1 stdout, 2 stderr) and its bytes. A frame longer than kMaxLogFramePiece
// arrives as several items of the same stream.
struct LogFrame {
  std::uint8_t stream = 1;
  std::string bytes;
  bool operator==(const LogFrame&) const = default;
};
inline constexpr std::size_t kMaxLogFramePiece = 1u << 20;
// The longest line of a JSON-lines stream (events, pull progress) accepted.
inline constexpr std::size_t kMaxStreamLine = 8u << 20;

// An answer whose status and headers have come (with a success status) and
// whose body is read as it arrives, for as long as the daemon sends it: no
// time limit applies any more, the caller bounds the wait. Move-only; dropping
// it closes the connection. Use one reader per stream (bytes, frames or lines).
class DockerStream {
 public:
  // An empty stream (what a moved-from one is): no status, no body.
  DockerStream();
  DockerStream(DockerStream&&) noexcept;
  DockerStream& operator=(DockerStream&&) noexcept;
  ~DockerStream();

  [[nodiscard]] std::uint16_t status() const;
  [[nodiscard]] const std::string& content_type() const;

  // The next bytes of the body as they come; nothing at the end of the body.
  boost::asio::awaitable<DockerResult<std::optional<std::string>>> read_some();
  // The next bytes of the body written to `into`, as many as one read of the
  // socket gives (up to its size); 0 at the end of the body. For readers that
  // take a stream in large blocks into buffers of their own.
  boost::asio::awaitable<DockerResult<std::size_t>> read_some(std::span<char> into);
  // The next item of a multiplexed log stream (8-byte frame headers); nothing
  // at the end. A body that ends inside a frame is a transport error.
  boost::asio::awaitable<DockerResult<std::optional<LogFrame>>> next_log_frame();
  // The next non-blank line, without its line end; nothing at the end. A last
  // line without "\n" is still delivered.
  boost::asio::awaitable<DockerResult<std::optional<std::string>>> next_line();

  struct State;
  explicit DockerStream(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// Query values of the container logs request, sent in this order.
struct ContainerLogsOptions {
  bool follow = false;
  bool stdout_stream = true;
  bool stderr_stream = true;
  std::int64_t since = 0;
  bool timestamps = false;
  std::string tail = "all";
};

// Credentials of one registry for an image pull.
struct RegistryAuth {
  std::string username;
  std::string password;  // a secret: never logged
};

// DELETE /containers/{id}.
struct RemoveContainerOptions {
  bool volumes = false;
  bool force = false;
  bool link = false;
};

// "Docker did not answer within <limit>": how a request past its time limit fails.
[[nodiscard]] std::string timed_out_text(std::chrono::milliseconds limit);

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

  // Requests whose path segments and query values come from outside (a
  // container id or name, a network name, an image reference): each is
  // percent-encoded, so a "?", "#" or "/" in it cannot change the request the
  // daemon receives. Real ids, id prefixes and names are unchanged by it.
  //
  // POST /containers/create?name=: yields the new container's id.
  boost::asio::awaitable<DockerResult<std::string>> create_container(std::string name, std::string config_json) const;
  boost::asio::awaitable<DockerResult<void>> start_container(std::string id) const;
  // `grace_seconds` is the daemon's "t" before it kills the container; a stop
  // without one leaves the grace period to the daemon (no "t" is sent).
  boost::asio::awaitable<DockerResult<void>> restart_container(std::string id, int grace_seconds) const;
  boost::asio::awaitable<DockerResult<void>> stop_container(std::string id, std::optional<int> grace_seconds) const;
  // The daemon's default signal.
  boost::asio::awaitable<DockerResult<void>> kill_container(std::string id) const;
  boost::asio::awaitable<DockerResult<void>> remove_container(std::string id, RemoveContainerOptions options) const;
  // GET /containers/{id}/logs: the log stream (multiplexed unless the
  // container has a TTY), followed for as long as the container runs when
  // `follow` is set.
  boost::asio::awaitable<DockerResult<DockerStream>> container_logs(std::string id, ContainerLogsOptions options) const;
  // GET /events with the filters: JSON lines until the daemon closes it.
  boost::asio::awaitable<DockerResult<DockerStream>> events(DockerFilters filters) const;
  // POST /images/create?fromImage=&tag=: the progress as JSON lines; with
  // credentials in X-Registry-Auth when given.
  boost::asio::awaitable<DockerResult<DockerStream>> pull_image(std::string from_image, std::string tag) const;
  boost::asio::awaitable<DockerResult<DockerStream>> pull_image(std::string from_image, std::string tag,
                                                                std::optional<RegistryAuth> auth) const;
  // GET /images/{name}/json, by reference or by id.
  boost::asio::awaitable<DockerResult<ImageInspect>> inspect_image(std::string name) const;
  // POST /images/{name}/tag?repo=&tag=
  boost::asio::awaitable<DockerResult<void>> tag_image(std::string name, std::string repo, std::string tag) const;
  // DELETE /images/{name} with the daemon's default options.
  boost::asio::awaitable<DockerResult<void>> remove_image(std::string name) const;
  // GET /networks/{name}: the network's JSON document.
  boost::asio::awaitable<DockerResult<std::string>> inspect_network(std::string name) const;
  boost::asio::awaitable<DockerResult<void>> create_network(std::string config_json) const;
  boost::asio::awaitable<DockerResult<void>> remove_network(std::string name) const;

  // Any other Engine API call. `target` is the path below the version prefix
  // with its query, e.g. "/containers/abc/start"; path segments that come
  // from outside must be escaped with escape_path_segment. A JSON body is sent
  // with Content-Type application/json unless another type is given.
  struct Request {
    std::string method = "GET";
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // values must not come from outside unchecked
    std::optional<std::string> body;
    std::string content_type = "application/json";
  };
  // The whole answer is read (at most 64 MiB); the time limit runs until the
  // answer begins, so a reply the daemon holds back (a wait) is not cut. The
  // named calls above that yield a whole answer are bounded to its end.
  boost::asio::awaitable<DockerResult<DockerResponse>> request(Request request) const;
  // The answer's body read as it arrives (see DockerStream). A refusal is
  // read whole and yielded as its error.
  boost::asio::awaitable<DockerResult<DockerStream>> stream(Request request) const;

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
// X-Registry-Auth: {"username","password"} in the padded base64url alphabet.
[[nodiscard]] std::string registry_auth_header(const RegistryAuth& auth);
// The JSON text of a filter map, e.g. {"label":["a=b"]}.
[[nodiscard]] std::string filters_json(const DockerFilters& filters);

}  // namespace tlvn::docker
